#include "chat/chatviewmodel.h"
#include "chat/mockllmengine.h"
#include "chattesthelpers.h"
#include "fakeengines.h"
#include "fakesynthesizer.h"
#include "model/conversationstore.h"
#include "model/profilestore.h"
#include "services/speechservice.h"

#include <QAbstractItemModelTester>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kNotAvailable = u"The local model is not available."_s;

// The controller with a fake engine (or a scripted one), real stores in a temporary folder, a
// fake synthesizer and a clock that advances one second per reading.
struct Harness {
    explicit Harness(LLMEngine* engineInUse = nullptr, AppLanguage language = AppLanguage::english)
        : settings(dir.filePath(u"defaults.ini"_s), QSettings::IniFormat)
        , store(dir.path())
        , profile(&settings)
        , speech(std::unique_ptr<SpeechSynthesizer>(synthesizer = new FakeSynthesizer))
        , vm(engineInUse ? engineInUse : &engine, { ModelConfiguration::application(), language },
              &store, &profile, &speech,
              [this] { return Timestamp::fromSecondsSinceReferenceDate(now += 1); })
        , modelTester(vm.messageModel(), QAbstractItemModelTester::FailureReportingMode::QtTest)
    {
    }

    // Starts send() with this draft.
    QCoro::Task<> send(const QString& draft)
    {
        vm.setDraft(draft);
        return vm.send();
    }

    QTemporaryDir dir;
    QSettings settings;
    FakeEngine engine;
    ConversationStore store;
    ProfileStore profile;
    FakeSynthesizer* synthesizer = nullptr;
    SpeechService speech;
    double now = 1000;
    ChatViewModel vm;
    // Checks every change of the list model for consistency.
    QAbstractItemModelTester modelTester;
};

QStringList contents(const QList<ChatMessage>& messages)
{
    QStringList list;
    for (const ChatMessage& message : messages)
        list << ChatMessage::roleRawValue(message.role) + ':' + message.content
                + (message.isStreaming ? "…" : "");
    return list;
}

Conversation savedConversation(const QString& question, const QString& answer, double at)
{
    return Conversation(QUuid::createUuid(), question, Timestamp::fromSecondsSinceReferenceDate(at),
        Timestamp::fromSecondsSinceReferenceDate(at),
        { ChatMessage(ChatMessage::user, question), ChatMessage(ChatMessage::assistant, answer) });
}

} // namespace

class TestChatViewModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initialState()
    {
        Harness h;
        QVERIFY(h.vm.messages().isEmpty());
        QCOMPARE(h.vm.engineState(), EngineState::idle());
        QVERIFY(!h.vm.errorBanner());
        QCOMPARE(h.vm.draft(), QString());
        QVERIFY(!h.vm.currentID() && !h.vm.currentCreatedAt());
        QVERIFY(h.vm.canSend());
        QVERIFY(!h.vm.canSendDraft());
        QVERIFY(h.engine.requests.isEmpty());
    }

    // The engine prepares exactly the system prompt the next request begins with (again after a
    // profile edit), and is warmed when a question starts being typed.
    void preparesTheEngineForTheNextRequest()
    {
        Harness h;
        QCOMPARE(h.engine.systemPrompts, QStringList { ConversationContext::systemPrompt(AppLanguage::english, std::nullopt) });
        h.profile.setName(u"Ruth"_s);
        h.profile.setAbout(u"She loves the Psalms."_s);
        h.engine.script = FakeEngine::Script { { u"Peace."_s }, std::nullopt };
        QCOMPARE(h.engine.warmUps, 0);
        QCoro::waitFor(h.send(u"What is grace?"_s));
        QCOMPARE(h.engine.requests.size(), 1);
        QCOMPARE(h.engine.systemPrompts.last(), h.engine.requests.first().first().content);
        QVERIFY(h.engine.systemPrompts.last().contains(u"Their name is Ruth. She loves the Psalms."_s));

        struct Step {
            QString draft;
            int warmUps;
        };
        const Step steps[] = { { u"A"_s, 2 }, { u"An"_s, 2 }, { QString(), 2 }, { u"  "_s, 3 }, { u"And"_s, 3 } };
        for (const Step& step : steps) {
            h.vm.setDraft(step.draft);
            QCOMPARE(h.engine.warmUps, step.warmUps);
        }
    }

    // While a question is typed the engine is handed the request its sending would make (the
    // latest draft, trimmed, after the chat so far), throttled while typing goes on; nothing
    // for a blank draft, after the send, or while a reply runs.
    void handsTheEngineTheDraftsRequest()
    {
        Harness h;
        h.profile.setName(u"Ruth"_s);
        h.engine.script = FakeEngine::Script { { u"Peace."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"What is grace?"_s));
        h.engine.prepared.clear();

        h.vm.setDraft(u"   "_s);
        QTest::qWait(int(2 * ChatViewModel::draftPrefetchInterval.count()));
        QVERIFY(h.engine.prepared.isEmpty());

        for (const QString& draft : { u"And"_s, u"And what"_s, u"And what is mercy? "_s })
            h.vm.setDraft(draft);
        QTRY_COMPARE(h.engine.prepared.size(), 1);
        h.vm.setDraft(u"And what is mercy?\n"_s);
        QTRY_COMPARE(h.engine.prepared.size(), 2);
        QCoro::waitFor(h.vm.send());
        QCOMPARE(h.engine.requests.size(), 2);
        QCOMPARE(contents(h.engine.prepared.first()), contents(h.engine.requests.last()));
        QCOMPARE(contents(h.engine.prepared.last()), contents(h.engine.requests.last()));
        QTest::qWait(int(2 * ChatViewModel::draftPrefetchInterval.count()));
        QCOMPARE(h.engine.prepared.size(), 2);

        // A reply running: the draft of the next question waits for the send.
        h.engine.script.reset();
        QCoro::Task<> running = h.send(u"Tell me of hope."_s);
        h.engine.setEngineState(EngineState::generating());
        QVERIFY(!h.vm.canSend());
        h.vm.setDraft(u"And of love"_s);
        QTest::qWait(int(2 * ChatViewModel::draftPrefetchInterval.count()));
        QCOMPARE(h.engine.prepared.size(), 2);
        h.engine.setEngineState(EngineState::ready());
        h.engine.writer.finish();
        QCoro::waitFor(std::move(running));
    }

    void sendAppendsStreamsAndSaves()
    {
        Harness h;
        h.profile.setName(u"Ana"_s);
        h.engine.script = FakeEngine::Script { { u"Grace "_s, u"is "_s, u"a gift."_s }, std::nullopt };
        QSignalSpy rowsGrew(h.vm.messageModel(), &QAbstractItemModel::dataChanged);
        QSignalSpy resets(h.vm.messageModel(), &QAbstractItemModel::modelReset);
        QSignalSpy states(&h.vm, &ChatViewModel::engineStateChanged);
        // The end of the reply is announced once, with its words, when the chat shows it finished.
        QStringList finished;
        connect(&h.vm, &ChatViewModel::replyFinished, &h.vm, [&](const QString& text) {
            finished << text + (h.vm.messages().last().isStreaming ? u" (streaming)"_s : QString());
        });

        QCoro::waitFor(h.send(u"  \n What is grace?\n "_s));
        QCOMPARE(finished, QStringList { u"Grace is a gift."_s });

        QCOMPARE(contents(h.vm.messages()),
            (QStringList { u"user:What is grace?"_s, u"assistant:Grace is a gift."_s }));
        QCOMPARE(h.vm.draft(), QString());
        QVERIFY(!h.vm.errorBanner());
        QCOMPARE(h.vm.engineState(), EngineState::ready());
        QCOMPARE(states.count(), 2); // followed the engine: generating, then ready

        // The request: the system prompt with the profile, then the user's message.
        QCOMPARE(h.engine.requests.size(), 1);
        const QList<ChatMessage> request = h.engine.requests.first();
        QCOMPARE(request.size(), 2);
        QCOMPARE(request.at(0).content,
            ConversationContext::systemPrompt(AppLanguage::english, u"Their name is Ana."_s));
        QCOMPARE(request.at(1), h.vm.messages().at(0));

        // Every change was one row's dataChanged (three pieces and the end), all for row 1.
        QCOMPARE(resets.count(), 0);
        QCOMPARE(rowsGrew.count(), 4);
        for (const QList<QVariant>& change : rowsGrew) {
            QCOMPARE(change.at(0).toModelIndex().row(), 1);
            QCOMPARE(change.at(1).toModelIndex().row(), 1);
        }
        QCOMPARE(h.vm.messageModel()->data(h.vm.messageModel()->index(1), ChatMessageListModel::ContentRole),
            QVariant(u"Grace is a gift."_s));

        // Saved under a new id, titled after the question.
        QCOMPARE(h.store.conversations().size(), 1);
        const Conversation saved = h.store.conversations().first();
        QVERIFY(h.vm.currentID());
        QCOMPARE(saved.id, *h.vm.currentID());
        QCOMPARE(saved.title, u"What is grace?"_s);
        QCOMPARE(saved.messages, h.vm.messages());
        QCOMPARE(saved.createdAt, *h.vm.currentCreatedAt());
    }

    void replyIsStreamingOnlyWhileItRuns()
    {
        Harness h;
        QCoro::Task<> sending = h.send(u"Hello"_s);
        QCOMPARE(contents(h.vm.messages()), (QStringList { u"user:Hello"_s, u"assistant:…"_s }));
        h.engine.writer.write(u"Peace "_s);
        QTRY_COMPARE(contents(h.vm.messages()), (QStringList { u"user:Hello"_s, u"assistant:Peace …"_s }));
        h.engine.writer.finish();
        QCoro::waitFor(sending);
        QCOMPARE(contents(h.vm.messages()), (QStringList { u"user:Hello"_s, u"assistant:Peace "_s }));
    }

    void nothingIsSent_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<EngineState>("state");
        QTest::newRow("empty draft") << "" << EngineState::ready();
        QTest::newRow("spaces and line feeds") << " \n\n  \t" << EngineState::ready();
        QTest::newRow("while loading") << "Pray with me" << EngineState::loading();
        QTest::newRow("while generating") << "Pray with me" << EngineState::generating();
    }
    void nothingIsSent()
    {
        QFETCH(QString, draft);
        QFETCH(EngineState, state);
        Harness h;
        h.engine.setEngineState(state);
        h.vm.setDraft(draft);
        QSignalSpy messages(&h.vm, &ChatViewModel::messagesChanged);
        QSignalSpy drafts(&h.vm, &ChatViewModel::draftChanged);
        QCoro::Task<> sending = h.vm.send();
        QVERIFY(sending.isReady());
        QCOMPARE(h.vm.draft(), draft);
        QVERIFY(h.vm.messages().isEmpty());
        QCOMPARE(messages.count(), 0);
        QCOMPARE(drafts.count(), 0);
        QVERIFY(h.engine.requests.isEmpty());
    }

    // Failures and empty replies: the user message stays, an empty reply disappears, the chat is
    // saved.
    void requestOutcomes_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QString>("error"); // null: a normal end
        QTest::addColumn<QStringList>("chat");
        QTest::newRow("no text at all") << QStringList() << QString() << QStringList { u"user:Hi"_s };
        QTest::newRow("error before any text")
            << QStringList() << kNotAvailable << QStringList { u"user:Hi"_s };
        QTest::newRow("error after some text") << QStringList { u"Be "_s, u"still"_s } << u"Out of memory"_s
                                               << QStringList { u"user:Hi"_s, u"assistant:Be still"_s };
        QTest::newRow("white space is text")
            << QStringList { u" "_s } << QString() << QStringList { u"user:Hi"_s, u"assistant: "_s };
    }
    void requestOutcomes()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QString, error);
        QFETCH(QStringList, chat);
        Harness h;
        h.engine.script = FakeEngine::Script { pieces,
            error.isNull() ? std::nullopt : std::optional(EngineError::runtimeFailure(error)) };
        QSignalSpy finished(&h.vm, &ChatViewModel::replyFinished);
        QCoro::waitFor(h.send(u"Hi"_s));
        QCOMPARE(contents(h.vm.messages()), chat);
        QCOMPARE(h.vm.messageModel()->rowCount(), chat.size());
        // A reply that keeps text is announced, even one cut short; an empty one is not.
        QCOMPARE(finished.count(), pieces.isEmpty() ? 0 : 1);
        if (!pieces.isEmpty())
            QCOMPARE(finished.first().first().toString(), pieces.join(QString()));
        QCOMPARE(h.vm.errorBannerText(), error.isNull() ? QString() : error);
        QCOMPARE(h.vm.hasErrorBanner(), !error.isNull());
        QCOMPARE(h.store.conversations().size(), 1);
        QCOMPARE(contents(h.store.conversations().first().messages), chat);
    }

    // The controller shows the engine's state as it changes: during a load started elsewhere
    // (start-up) it reads `loading`, so a question is not sent into a load that cannot answer it.
    void followsTheEngineDuringALoad()
    {
        Harness h;
        QSignalSpy states(&h.vm, &ChatViewModel::engineStateChanged);
        QSignalSpy canSend(&h.vm, &ChatViewModel::canSendChanged);
        h.engine.setEngineState(EngineState::loading());
        QCOMPARE(h.vm.engineState(), EngineState::loading());
        QVERIFY(!h.vm.canSend());
        QCOMPARE(states.count(), 1);
        QCOMPARE(canSend.count(), 1);
        h.vm.setDraft(u"Are you there?"_s);
        QCoro::Task<> refused = h.vm.send();
        QVERIFY(refused.isReady());
        QCOMPARE(h.vm.draft(), u"Are you there?"_s);
        QVERIFY(h.vm.messages().isEmpty());
        QVERIFY(h.engine.requests.isEmpty());

        h.engine.setEngineState(EngineState::failed(u"Couldn't load the model."_s));
        QCOMPARE(h.vm.engineState(), EngineState::failed(u"Couldn't load the model."_s));
        QVERIFY(h.vm.canSend());
        h.engine.setEngineState(EngineState::ready());
        QCOMPARE(h.vm.engineState(), EngineState::ready());
        QCOMPARE(states.count(), 3);
    }

    // A request the engine cannot answer: the banner shows its text, the user message is saved,
    // and the next send clears the banner.
    void engineErrorThenNextSendClearsTheBanner()
    {
        Harness h;
        h.engine.script = FakeEngine::Script { {}, EngineError::notReady(kNotAvailable) };
        QCoro::waitFor(h.send(u"Are you there?"_s));
        QCOMPARE(h.vm.errorBanner(), std::optional(kNotAvailable));
        QCOMPARE(contents(h.vm.messages()), (QStringList { u"user:Are you there?"_s }));
        QCOMPARE(h.store.conversations().size(), 1);

        h.engine.script = FakeEngine::Script { { u"Yes."_s }, std::nullopt };
        QSignalSpy banner(&h.vm, &ChatViewModel::errorBannerChanged);
        QCoro::waitFor(h.send(u"Now?"_s));
        QVERIFY(!h.vm.errorBanner());
        QCOMPARE(banner.count(), 1);
    }

    // Auto-speak reads a reply in the conversation's language (fixed at start-up), not in the
    // system language of the moment (English in these tests).
    void autoSpeakUsesTheConversationLanguage_data()
    {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("voice");
        QTest::newRow("french") << int(AppLanguage::french) << AppLanguage(AppLanguage::french).speechVoiceLanguage();
        QTest::newRow("turkish") << int(AppLanguage::turkish) << AppLanguage(AppLanguage::turkish).speechVoiceLanguage();
    }
    void autoSpeakUsesTheConversationLanguage()
    {
        QFETCH(int, language);
        QFETCH(QString, voice);
        QCOMPARE(AppLanguage::current(), AppLanguage(AppLanguage::english));
        Harness h(nullptr, AppLanguage(AppLanguage::Value(language)));
        h.profile.setAutoSpeak(true);
        h.engine.script = FakeEngine::Script { { u"Paix."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"Bonjour"_s));
        QTRY_COMPARE(h.synthesizer->spoken, QStringList { voice + u": Paix."_s });
    }

    void stopKeepsSavesAndSpeaksThePartialReply()
    {
        Harness h;
        h.profile.setAutoSpeak(true);
        QCoro::Task<> sending = h.send(u"Comfort me"_s);
        h.engine.setEngineState(EngineState::generating());
        h.engine.writer.write(u"The Lord "_s);
        h.engine.writer.write(u"is near"_s);
        QTRY_COMPARE(h.vm.messages().last().content, u"The Lord is near"_s);
        QCOMPARE(h.vm.engineState(), EngineState::generating());
        QVERIFY(!h.vm.canSend());

        h.vm.stopGenerating();
        QCOMPARE(h.engine.cancels, 1);
        QCOMPARE(h.vm.engineState(), EngineState::ready()); // at once
        QCoro::waitFor(sending);

        const ChatMessage reply = h.vm.messages().last();
        QCOMPARE(reply.content, u"The Lord is near"_s);
        QVERIFY(!reply.isStreaming);
        QCOMPARE(h.store.conversations().first().messages.last(), reply);
        QCOMPARE(h.synthesizer->spoken, QStringList { u"en-US: The Lord is near"_s });
        QCOMPARE(h.speech.speakingMessageID(), reply.id);
    }

    void autoSpeakOffSpeaksNothing()
    {
        Harness h;
        h.engine.script = FakeEngine::Script { { u"Amen."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"Hi"_s));
        QVERIFY(h.synthesizer->spoken.isEmpty());
    }

    void laterSavesKeepIdAndCreationTime()
    {
        Harness h;
        h.engine.script = FakeEngine::Script { { u"First."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"One"_s));
        const Conversation first = h.store.conversations().first();
        h.engine.script = FakeEngine::Script { { u"Second."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"Two"_s));
        QCOMPARE(h.store.conversations().size(), 1);
        const Conversation second = h.store.conversations().first();
        QCOMPARE(second.id, first.id);
        QCOMPARE(second.createdAt, first.createdAt);
        QVERIFY(second.updatedAt > first.updatedAt);
        QCOMPARE(second.title, u"One"_s);
        QCOMPARE(second.messages.size(), 4);
        // The second request carried the whole history.
        QCOMPARE(contents(h.engine.requests.last().mid(1)),
            (QStringList { u"user:One"_s, u"assistant:First."_s, u"user:Two"_s }));
    }

    void openedConversationContinuesUnderItsId()
    {
        Harness h;
        const Conversation older = savedConversation(u"Who was Ruth?"_s, u"A Moabite."_s, 10);
        const Conversation newer = savedConversation(u"Psalm 23?"_s, u"The shepherd psalm."_s, 20);
        h.store.upsert(older);
        h.store.upsert(newer);
        h.vm.openConversation(older);
        QCOMPARE(h.vm.messages(), older.messages);
        QCOMPARE(h.vm.currentID(), std::optional(older.id));
        QCOMPARE(h.vm.currentCreatedAt(), std::optional(older.createdAt));

        h.engine.script = FakeEngine::Script { { u"Naomi's daughter-in-law."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"And her family?"_s));
        QCOMPARE(h.store.conversations().size(), 2);
        const Conversation top = h.store.conversations().first();
        QCOMPARE(top.id, older.id);
        QCOMPARE(top.createdAt, older.createdAt);
        QCOMPARE(top.messages.size(), 4);
    }

    // A chat left while its reply streams (for a new or another conversation, or by quitting,
    // which destroys the controller) keeps the question and the answer so far, the reply saved
    // marked as cut short; what the cancelled request delivers afterwards changes nothing. Opened
    // again, the reply is shown finished, and a later save keeps the mark.
    void leavingAStreamingReplyKeepsItCutShort_data()
    {
        QTest::addColumn<QString>("leave");
        QTest::newRow("new conversation") << "new";
        QTest::newRow("open another") << "open";
        QTest::newRow("quit") << "quit";
    }
    void leavingAStreamingReplyKeepsItCutShort()
    {
        QFETCH(QString, leave);
        Harness h;
        const Conversation other = savedConversation(u"Other"_s, u"No"_s, 10);
        h.store.upsert(other);
        auto controller = [&h] {
            return std::make_unique<ChatViewModel>(&h.engine,
                ConversationContext { ModelConfiguration::application(), AppLanguage::english }, &h.store,
                &h.profile, &h.speech);
        };
        auto vm = controller();
        vm->setDraft(u"What is grace?"_s);
        QCoro::Task<> sending = vm->send();
        h.engine.writer.write(u"Grace is "_s);
        QTRY_COMPARE(vm->messages().last().content, u"Grace is "_s);
        const StreamWriter cut = h.engine.writer;

        if (leave == "new")
            vm->newConversation();
        else if (leave == "open")
            vm->openConversation(other);
        else
            vm.reset();
        QCOMPARE(h.store.conversations().size(), 2);
        const Conversation saved = h.store.conversations().first();
        QCOMPARE(contents(saved.messages), (QStringList { u"user:What is grace?"_s, u"assistant:Grace is …"_s }));
        QCOMPARE(saved.title, u"What is grace?"_s);
        if (vm) {
            QCOMPARE(vm->messages(), leave == "new" ? QList<ChatMessage>() : other.messages);
            QCOMPARE(h.engine.cancels, 1);
        }
        cut.write(u"a gift."_s);
        cut.finish();
        QCoro::waitFor(sending);
        vm.reset(); // nothing streams any more: nothing is saved again
        QCOMPARE(h.store.conversations().first(), saved);

        // The next launch opens it: finished on screen, still marked when the chat goes on.
        vm = controller();
        vm->openConversation(saved);
        QCOMPARE(contents(vm->messages()), (QStringList { u"user:What is grace?"_s, u"assistant:Grace is "_s }));
        h.engine.script = FakeEngine::Script { { u"Amen."_s }, std::nullopt };
        vm->setDraft(u"Go on"_s);
        QCoro::waitFor(vm->send());
        QCOMPARE(h.store.conversations().size(), 2);
        QCOMPARE(h.store.conversations().first().id, saved.id);
        QCOMPARE(contents(h.store.conversations().first().messages),
            (QStringList { u"user:What is grace?"_s, u"assistant:Grace is …"_s, u"user:Go on"_s, u"assistant:Amen."_s }));
    }

    // A caller may hand the controller the store's own record (the console's /open does, between
    // replies). Leaving a streaming reply saves the chat into that store first, which replaces the
    // store's list: the chat opened must still be the one asked for (the other chat, or the
    // streaming one itself opened again). Read after it was freed, this fails under AddressSanitizer.
    void openingTheStoresOwnRecordWhileAReplyStreams_data()
    {
        QTest::addColumn<bool>("sameChat");
        QTest::newRow("another chat") << false;
        QTest::newRow("the streaming chat again") << true;
    }
    void openingTheStoresOwnRecordWhileAReplyStreams()
    {
        QFETCH(bool, sameChat);
        Harness h;
        const Conversation other = savedConversation(u"Other"_s, u"No"_s, 10);
        h.store.upsert(other);
        h.engine.script = FakeEngine::Script { { u"First."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"First"_s));
        h.engine.script.reset();
        const QUuid streaming = *h.vm.currentID();

        QCoro::Task<> sending = h.send(u"Second"_s);
        h.engine.writer.write(u"Half"_s);
        QTRY_COMPARE(h.vm.messages().last().content, u"Half"_s);
        const QUuid wanted = sameChat ? streaming : other.id;
        const QList<Conversation>& listed = h.store.conversations();
        const auto row = std::find_if(listed.begin(), listed.end(), [&](const Conversation& c) { return c.id == wanted; });
        QVERIFY(row != listed.end());
        h.vm.openConversation(*row);

        QCOMPARE(h.vm.currentID(), std::optional<QUuid>(wanted));
        if (sameChat)
            QCOMPARE(contents(h.vm.messages()),
                (QStringList { u"user:First"_s, u"assistant:First."_s, u"user:Second"_s, u"assistant:Half"_s }));
        else
            QCOMPARE(h.vm.messages(), other.messages);
        h.engine.writer.finish();
        QCoro::waitFor(sending);
    }

    void openAndNewClearTheBannerButKeepTheDraft()
    {
        Harness h;
        h.engine.script = FakeEngine::Script { {}, EngineError::notReady(kNotAvailable) };
        QCoro::waitFor(h.send(u"Hi"_s));
        QVERIFY(h.vm.errorBanner());
        h.vm.setDraft(u"half-typed"_s);
        h.vm.newConversation();
        QVERIFY(!h.vm.errorBanner());
        QVERIFY(h.vm.messages().isEmpty());
        QVERIFY(!h.vm.currentID() && !h.vm.currentCreatedAt());
        QCOMPARE(h.vm.draft(), u"half-typed"_s);
        QCOMPARE(h.engine.cancels, 1);

        QCoro::waitFor(h.send(u"Again"_s));
        QVERIFY(h.vm.errorBanner());
        h.vm.openConversation(savedConversation(u"Q"_s, u"A"_s, 5));
        QVERIFY(!h.vm.errorBanner());
        QCOMPARE(h.engine.cancels, 2);
    }

    void deleteConversation_data()
    {
        QTest::addColumn<bool>("deleteCurrent");
        QTest::newRow("the one on screen") << true;
        QTest::newRow("another one") << false;
    }
    void deleteConversation()
    {
        QFETCH(bool, deleteCurrent);
        Harness h;
        const Conversation shown = savedConversation(u"Shown"_s, u"Yes"_s, 10);
        const Conversation other = savedConversation(u"Other"_s, u"No"_s, 20);
        h.store.upsert(shown);
        h.store.upsert(other);
        h.vm.openConversation(shown);

        h.vm.deleteConversation(deleteCurrent ? shown.id : other.id);
        QCOMPARE(h.store.conversations().size(), 1);
        QCOMPARE(h.store.conversations().first().id, deleteCurrent ? other.id : shown.id);
        if (deleteCurrent) {
            QVERIFY(h.vm.messages().isEmpty());
            QVERIFY(!h.vm.currentID());
        } else {
            QCOMPARE(h.vm.messages(), shown.messages);
            QCOMPARE(h.vm.currentID(), std::optional(shown.id));
        }
    }

    void systemMessagesAreNeverShown()
    {
        Harness h;
        Conversation odd = savedConversation(u"Q"_s, u"A"_s, 5);
        odd.messages.insert(1, ChatMessage(ChatMessage::system, u"hidden"_s));
        h.vm.openConversation(odd);
        QCOMPARE(h.vm.messages().size(), 3);
        QCOMPARE(contents(h.vm.visibleMessages()), (QStringList { u"user:Q"_s, u"assistant:A"_s }));
        QCOMPARE(h.vm.messageModel()->rowCount(), 2);
        QCOMPARE(h.vm.messageModel()->data(h.vm.messageModel()->index(1), ChatMessageListModel::ContentRole),
            QVariant(u"A"_s));

        // A request continues it without forwarding the old system message, and the save drops it.
        h.engine.script = FakeEngine::Script { { u"B"_s }, std::nullopt };
        QCoro::waitFor(h.send(u"More"_s));
        QCOMPARE(h.engine.requests.first().size(), 4);
        QCOMPARE(h.engine.requests.first().at(1).content, u"Q"_s);
        QCOMPARE(contents(h.store.conversations().first().messages),
            (QStringList { u"user:Q"_s, u"assistant:A"_s, u"user:More"_s, u"assistant:B"_s }));
        QCOMPARE(h.vm.messageModel()->rowCount(), 4);
    }

    void saveWithNothingToSaveDoesNothing()
    {
        Harness h;
        h.vm.saveConversation();
        QVERIFY(h.store.conversations().isEmpty());
        QVERIFY(!h.vm.currentID());
    }

    // Pieces already buffered and the completion of a request whose chat was replaced must not
    // touch the new chat.
    void replacedChatReceivesNothing_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::newRow("new conversation") << "new";
        QTest::newRow("open conversation") << "open";
        QTest::newRow("delete the current one") << "delete";
    }
    void replacedChatReceivesNothing()
    {
        QFETCH(QString, replacement);
        Harness h;
        const Conversation opened = savedConversation(u"Old question"_s, u"Old answer"_s, 10);
        h.store.upsert(opened);
        // A first request saves the chat, so "delete" has a current id.
        h.engine.script = FakeEngine::Script { { u"First."_s }, std::nullopt };
        QCoro::waitFor(h.send(u"First"_s));
        h.engine.script.reset();
        const QList<Conversation> storedBefore = h.store.conversations();

        QCoro::Task<> sending = h.send(u"Second"_s);
        h.engine.writer.write(u"stale "_s);
        h.engine.writer.write(u"pieces"_s);
        // Replace the chat before the controller has read the buffered pieces.
        if (replacement == "new")
            h.vm.newConversation();
        else if (replacement == "open")
            h.vm.openConversation(opened);
        else
            h.vm.deleteConversation(*h.vm.currentID());
        const QList<ChatMessage> shown = h.vm.messages();
        QSignalSpy changes(&h.vm, &ChatViewModel::messagesChanged);
        QSignalSpy banner(&h.vm, &ChatViewModel::errorBannerChanged);
        QSignalSpy finished(&h.vm, &ChatViewModel::replyFinished);
        QCoro::waitFor(sending);

        QCOMPARE(h.vm.messages(), shown);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(finished.count(), 0);
        QCOMPARE(banner.count(), 0);
        QVERIFY(h.synthesizer->spoken.isEmpty());
        if (replacement == "delete") {
            QCOMPARE(h.store.conversations(), QList<Conversation> { opened });
        } else {
            // Left while its reply streamed: the question was saved with the chat (the reply had
            // no text on screen yet), under the chat's id.
            QCOMPARE(h.store.conversations().size(), storedBefore.size());
            const Conversation left = h.store.conversations().first();
            QCOMPARE(left.id, storedBefore.first().id);
            QCOMPARE(contents(left.messages),
                (QStringList { u"user:First"_s, u"assistant:First."_s, u"user:Second"_s }));
        }
    }

    // Two requests sent before the first piece of either (the copied state is not yet
    // `generating`): each reply gets its own pieces, even after the other's empty reply is removed
    // from in front of it, and a save in between stores no message as streaming.
    void overlappingRequestsKeepTheirOwnReplies()
    {
        Harness h;
        QCoro::Task<> first = h.send(u"One"_s);
        QCoro::Task<> second = h.send(u"Two"_s);
        QCOMPARE(h.engine.writers.size(), 2);
        QCOMPARE(contents(h.vm.messages()),
            (QStringList { u"user:One"_s, u"assistant:…"_s, u"user:Two"_s, u"assistant:…"_s }));

        h.engine.writers[1].write(u"Two's "_s);
        QTRY_COMPARE(h.vm.messages().at(3).content, u"Two's "_s);
        h.engine.writers[0].finish(); // an empty reply: removed from the middle of the chat
        QCoro::waitFor(first);
        QCOMPARE(contents(h.vm.messages()),
            (QStringList { u"user:One"_s, u"user:Two"_s, u"assistant:Two's …"_s }));
        for (const ChatMessage& message : h.store.conversations().first().messages)
            QVERIFY(!message.isStreaming);

        h.engine.writers[1].write(u"answer"_s);
        h.engine.writers[1].finish();
        QCoro::waitFor(second);
        QCOMPARE(contents(h.vm.messages()),
            (QStringList { u"user:One"_s, u"user:Two"_s, u"assistant:Two's answer"_s }));
        QCOMPARE(h.store.conversations().size(), 1);
        QCOMPARE(h.store.conversations().first().messages, h.vm.messages());
    }

    // The request outlives a controller destroyed while its reply streams, and touches nothing:
    // what was answered before is saved by the controller as it goes, cut short.
    void controllerDestroyedMidReply()
    {
        Harness h;
        auto vm = std::make_unique<ChatViewModel>(&h.engine,
            ConversationContext {ModelConfiguration::application(), AppLanguage::english}, &h.store, &h.profile,
            &h.speech);
        vm->setDraft(u"Hello"_s);
        QCoro::Task<> sending = vm->send();
        h.engine.writer.write(u"Peace"_s);
        QTRY_COMPARE(vm->messages().last().content, u"Peace"_s);
        vm.reset();
        QCOMPARE(h.store.conversations().size(), 1);
        const Conversation saved = h.store.conversations().first();
        h.engine.writer.write(u" be with you"_s);
        h.engine.writer.finish();
        QCoro::waitFor(sending);
        QCOMPARE(h.store.conversations(), QList<Conversation> { saved });
        QCOMPARE(contents(saved.messages), (QStringList { u"user:Hello"_s, u"assistant:Peace…"_s }));
    }

    void notificationsOnlyOnChange()
    {
        Harness h;
        QSignalSpy drafts(&h.vm, &ChatViewModel::draftChanged);
        QSignalSpy canSendDraft(&h.vm, &ChatViewModel::canSendDraftChanged);
        QSignalSpy canSend(&h.vm, &ChatViewModel::canSendChanged);
        QSignalSpy states(&h.vm, &ChatViewModel::engineStateChanged);
        QSignalSpy messages(&h.vm, &ChatViewModel::messagesChanged);
        QSignalSpy ids(&h.vm, &ChatViewModel::currentIDChanged);

        h.vm.setDraft(u"a"_s);
        h.vm.setDraft(u"a"_s);
        h.vm.setDraft(u"ab"_s);
        QCOMPARE(drafts.count(), 2);
        QCOMPARE(canSendDraft.count(), 1);
        h.vm.setDraft(u"  \n"_s);
        QCOMPARE(canSendDraft.count(), 2);
        QVERIFY(!h.vm.canSendDraft());

        QCOMPARE(states.count(), 0);
        h.engine.setEngineState(EngineState::ready());
        h.engine.setEngineState(EngineState::ready()); // no change
        QCOMPARE(states.count(), 1);
        QCOMPARE(canSend.count(), 0); // idle and ready both allow sending
        h.engine.setEngineState(EngineState::loading());
        QCOMPARE(canSend.count(), 1);
        QVERIFY(!h.vm.canSend());
        h.engine.setEngineState(EngineState::failed(u"Couldn't load the model."_s));
        QCOMPARE(states.count(), 3);
        QCOMPARE(canSend.count(), 2);
        QVERIFY(h.vm.canSend()); // sending while failed is allowed

        h.vm.newConversation(); // already empty and unsaved
        QCOMPARE(messages.count(), 0);
        QCOMPARE(ids.count(), 0);
    }

    // The real scripted engine behind the controller: a whole reply, then a chat replaced halfway
    // through a reply.
    void withTheScriptedEngine()
    {
        MockLLMEngine engine(10ms, 0ms);
        Harness h(&engine);
        QCoro::waitFor(h.send(u"I feel anxious tonight"_s));
        QCOMPARE(h.vm.messages().size(), 2);
        QCOMPARE(h.vm.messages().last().content, MockLLMEngine::comfortReply() + ' ');
        QCOMPARE(h.vm.engineState(), EngineState::ready());
        QCOMPARE(h.store.conversations().size(), 1);
        const QUuid firstChat = *h.vm.currentID();

        h.vm.newConversation();
        engine.setTokenDelay(20ms);
        QCoro::Task<> sending = h.send(u"Tell me about Ruth"_s);
        QTRY_VERIFY(h.vm.messages().last().content.size() > 10);
        QCOMPARE(h.vm.engineState(), EngineState::generating());
        const Conversation opened = h.store.conversations().first();
        const QString partial = h.vm.messages().last().content;
        h.vm.openConversation(opened);
        QCoro::waitFor(sending);
        QCOMPARE(h.vm.messages(), opened.messages);
        QCOMPARE(h.vm.currentID(), std::optional(firstChat));
        QCOMPARE(h.vm.engineState(), EngineState::ready());
        // The chat left mid-reply was kept: its question and the reply so far, cut short.
        QCOMPARE(h.store.conversations().size(), 2);
        const Conversation left = h.store.conversations().first();
        QCOMPARE(left.messages.size(), 2);
        QCOMPARE(left.messages.first().content, u"Tell me about Ruth"_s);
        QVERIFY(left.messages.last().isStreaming);
        QVERIFY(MockLLMEngine::replyFor({ ChatMessage(ChatMessage::user, u"Tell me about Ruth"_s) })
                    .startsWith(left.messages.last().content.trimmed()));
        QCOMPARE(contents(left.messages), (QStringList { u"user:Tell me about Ruth"_s, "assistant:" + partial + "…" }));

        // The chat goes on normally afterwards.
        engine.setTokenDelay(0ms);
        QCoro::waitFor(h.send(u"Thank you"_s));
        QCOMPARE(h.vm.messages().size(), 4);
        QCOMPARE(h.vm.messages().last().content, MockLLMEngine::generalReply() + ' ');
        QCOMPARE(h.store.conversations().first().messages.size(), 4);
    }

    void scriptedEngineStoppedHalfway()
    {
        MockLLMEngine engine(0ms, 20ms);
        Harness h(&engine);
        QCoro::Task<> sending = h.send(u"Hello"_s);
        QTRY_VERIFY(h.vm.messages().last().content.count(' ') >= 3);
        h.vm.stopGenerating();
        QCOMPARE(h.vm.engineState(), EngineState::ready());
        QCoro::waitFor(sending);
        const QString partial = h.vm.messages().last().content;
        QVERIFY(MockLLMEngine::generalReply().startsWith(partial));
        QVERIFY(partial.size() < MockLLMEngine::generalReply().size());
        QCOMPARE(h.store.conversations().first().messages.last().content, partial);
    }
};

QTEST_GUILESS_MAIN(TestChatViewModel)
#include "tst_chatviewmodel.moc"
