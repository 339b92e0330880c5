/*
 * Checks how a profile, a language and a chat history become the list of messages sent to the
 * model. A profile summary goes into the system prompt, the prompt's estimated cost comes off the
 * context budget, and the history is then taken from the newest message backwards for as long as
 * it fits. The helpers make messages and contexts of exact token cost, so that the budget cases
 * can be worked out in whole numbers. They lean on the estimate that has its own test here, so a
 * change to it can break the budget tests as well.
 */
#include "chat/conversationcontext.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The directory macro must expand to a string literal, because it is joined with "/" at compile
// time. The text is decoded as UTF-8 and otherwise left untouched, so a line feed at the end of a
// golden file counts as a difference.
QString golden(const QString& name)
{
    QFile file(QStringLiteral(ORISONA_CHAT_GOLDEN_DIR "/") + name);
    // A missing file aborts the whole run through qFatal; QVERIFY is no choice here, since it
    // returns without a value and this function must return a QString.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing golden file %s", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

// A message costing exactly `tokens` estimated tokens.
ChatMessage messageOfCost(ChatMessage::Role role, int tokens, QChar fill)
{
    // The estimate is a quarter of the characters, rounded up, so 10 tokens become 40 characters.
    // The cost is exact from 1 token upwards; 0 would give an empty text, which is still estimated
    // at 1.
    return ChatMessage(role, QString(tokens * 4, fill), false);
}

// A context whose history budget, after the system prompt, is exactly `budget` tokens.
ConversationContext contextWithBudget(int budget)
{
    // Measured for English and without a profile, so a caller has to pass std::nullopt as the
    // summary to buildMessages; a profile block would make the prompt dearer and eat into the
    // budget.
    const int promptCost = ConversationContext::estimateTokens(
        ConversationContext::systemPrompt(AppLanguage::english, std::nullopt));
    ModelConfiguration configuration = ModelConfiguration::application();
    configuration.maxOutputTokens = 512;
    // The context takes off the output reserve and the prompt again: with a budget of 30, 512 +
    // promptCost + 30 - 512 - promptCost leaves 30. The floor of 256 does not interfere, because
    // the prompt alone costs more than that.
    configuration.maxContextTokens = 512 + promptCost + budget;
    return { configuration, AppLanguage::english };
}

} // namespace

// QTest runs the private slots one by one; a slot whose name ends in _data fills the table for the
// slot of the same name, which then runs once per row. No member is shared, so the tests do not
// depend on their order.
class TestConversationContext : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void profileSummary_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("about");
        QTest::addColumn<QString>("summary"); // a null string: no summary
        QTest::newRow("nothing") << ""
                                 << "" << QString();
        QTest::newRow("only blanks") << "  \n"
                                     << "\t \n " << QString();
        QTest::newRow("name") << "  Ana \n"
                              << ""
                              << "Their name is Ana.";
        QTest::newRow("name and about") << "Ana"
                                        << " I teach Sunday school.\n"
                                        << "Their name is Ana. I teach Sunday school.";
        QTest::newRow("blank name, about") << "   "
                                           << "A nurse on night shifts."
                                           << "A nurse on night shifts.";
        QTest::newRow("Turkish name") << u"Şükrü"_s << "" << u"Their name is Şükrü."_s;
    }
    void profileSummary()
    {
        QFETCH(QString, name);
        QFETCH(QString, about);
        QFETCH(QString, summary);
        const std::optional<QString> actual = ConversationContext::profileSummary(name, about);
        // isNull, not isEmpty, marks the rows without a summary: a summary that came back present
        // but empty would fail here instead of passing as absent.
        QCOMPARE(actual.has_value(), !summary.isNull());
        if (actual)
            QCOMPARE(*actual, summary);
    }

    void systemPromptGolden_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("about");
        QTest::addColumn<QString>("goldenFile");
        QTest::newRow("english with a profile") << AppLanguage(AppLanguage::english) << "Ana"
                                                << "I teach Sunday school."
                                                << "systemprompt_english_profile.txt";
        QTest::newRow("turkish without a profile") << AppLanguage(AppLanguage::turkish) << ""
                                                   << ""
                                                   << "systemprompt_turkish.txt";
    }
    void systemPromptGolden()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, name);
        QFETCH(QString, about);
        QFETCH(QString, goldenFile);
        const QString prompt
            = ConversationContext::systemPrompt(language, ConversationContext::profileSummary(name, about));
        QCOMPARE(prompt, golden(goldenFile));
    }

    void systemPromptPerLanguage_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("englishName");
        QTest::addColumn<QString>("citation");
        QTest::newRow("english") << AppLanguage(AppLanguage::english) << "English"
                                 << "(KJV)";
        QTest::newRow("spanish") << AppLanguage(AppLanguage::spanish) << "Spanish"
                                 << "(RVR1960)";
        QTest::newRow("portuguese") << AppLanguage(AppLanguage::portuguese) << "Portuguese"
                                    << "(NVI)";
        QTest::newRow("french") << AppLanguage(AppLanguage::french) << "French"
                                << "(LSG)";
        QTest::newRow("italian") << AppLanguage(AppLanguage::italian) << "Italian"
                                 << "(CEI)";
        QTest::newRow("german") << AppLanguage(AppLanguage::german) << "German"
                                << "(LUT)";
        QTest::newRow("turkish") << AppLanguage(AppLanguage::turkish) << "Turkish" << u"(YÇ)"_s;
    }
    void systemPromptPerLanguage()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, englishName);
        QFETCH(QString, citation);
        const QString prompt = ConversationContext::systemPrompt(language, std::nullopt);
        // Each fragment includes the words around the inserted value, so the name or citation must
        // sit in its proper sentence and not just somewhere in the prompt.
        QVERIFY(prompt.contains("- Always respond in " + englishName + ". If the user"));
        QVERIFY(prompt.contains("When unsure, default to " + englishName + ".\n\nSCRIPTURE"));
        QVERIFY(prompt.contains(u"e.g. \"John 3:16 "_s + citation + "\".\n- Quote"));
        QVERIFY(prompt.endsWith(u"beneath your reply."_s));
    }

    void profileBlockAppearsOnlyWithASummary_data()
    {
        QTest::addColumn<bool>("hasSummary");
        QTest::addColumn<QString>("summary");
        QTest::newRow("absent") << false << QString();
        // An optional that holds an empty string is a case of its own: it must not produce a
        // heading with nothing beneath it.
        QTest::newRow("empty") << true << QString();
        QTest::newRow("about text only") << true << "A nurse on night shifts.";
    }
    void profileBlockAppearsOnlyWithASummary()
    {
        QFETCH(bool, hasSummary);
        QFETCH(QString, summary);
        const std::optional<QString> given = hasSummary ? std::optional(summary) : std::nullopt;
        // The prompt without a summary serves as the baseline: the block may only be appended,
        // after two line feeds and with eight spaces before its lines, and must leave the text
        // before it unchanged.
        const QString plain = ConversationContext::systemPrompt(AppLanguage::german, std::nullopt);
        const QString prompt = ConversationContext::systemPrompt(AppLanguage::german, given);
        if (summary.isEmpty()) {
            QCOMPARE(prompt, plain);
        } else {
            // The address-by-name instruction is part of the block even without a name.
            QCOMPARE(prompt,
                plain + "\n\n        ABOUT THIS PERSON:\n        " + summary
                    + "\n        Address them warmly by name when it feels natural, and keep what you know "
                      "about them in mind. Never overuse their name.");
        }
    }

    void estimateTokens_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tokens");
        // The least cost is 1, even for no text at all; above that, 5 characters give 5 / 4,
        // rounded up to 2.
        QTest::newRow("empty") << "" << 1;
        QTest::newRow("one") << "a" << 1;
        QTest::newRow("four") << "abcd" << 1;
        QTest::newRow("five") << "abcde" << 2;
        QTest::newRow("eight") << "abcdefgh" << 2;
        // Five user-perceived characters, each of several code points.
        QTest::newRow("graphemes") << u"👍🏽👍🏽e\u0301e\u0301👨‍👩‍👧"_s << 2;
        // Four visible characters, but 8 code points and 12 UTF-16 units: counting either of those
        // would give 2 or 3 tokens instead of 1.
        QTest::newRow("four graphemes") << u"👍🏽👍🏽e\u0301e\u0301"_s << 1;
        QTest::newRow("line feeds count") << "\n\n\n\n\n" << 2;
    }
    void estimateTokens()
    {
        QFETCH(QString, text);
        QFETCH(int, tokens);
        QCOMPARE(ConversationContext::estimateTokens(text), tokens);
    }

    void emptyHistoryGivesTheSystemMessageAlone()
    {
        const ConversationContext context { ModelConfiguration::application(), AppLanguage::french };
        const QList<ChatMessage> request = context.buildMessages({}, u"Their name is Zoé."_s);
        QCOMPARE(request.size(), 1);
        QCOMPARE(request.first().role, ChatMessage::system);
        QVERIFY(!request.first().isStreaming);
        QCOMPARE(request.first().content,
            ConversationContext::systemPrompt(AppLanguage::french, u"Their name is Zoé."_s));
    }

    // Ten messages of 10 tokens each, oldest first, alternating user and assistant.
    void budgetWalk_data()
    {
        QTest::addColumn<int>("budget");
        QTest::addColumn<int>("taken");
        // A message that uses up the budget exactly still fits: 10 + 10 + 10 = 30. With 29 the
        // third would overdraw, so two go.
        QTest::newRow("fits three exactly") << 30 << 3;
        QTest::newRow("one short of three") << 29 << 2;
        QTest::newRow("fits everything") << 1000 << 10;
        QTest::newRow("fits nothing: newest still sent") << 0 << 1;
        QTest::newRow("newest alone is over budget") << 5 << 1;
    }
    void budgetWalk()
    {
        QFETCH(int, budget);
        QFETCH(int, taken);
        QList<ChatMessage> history;
        // Each message gets its own letter, 'a' for the oldest to 'j' for the newest, so the
        // comparison below notices a wrong choice or order even though all cost the same.
        for (int i = 0; i < 10; ++i)
            history << messageOfCost(i % 2 ? ChatMessage::assistant : ChatMessage::user, 10, QChar('a' + i));

        const QList<ChatMessage> request = contextWithBudget(budget).buildMessages(history, std::nullopt);
        QCOMPARE(request.size(), 1 + taken);
        QCOMPARE(request.first().role, ChatMessage::system);
        // The newest `taken` messages, oldest of them first, unchanged.
        QCOMPARE(request.mid(1), history.mid(history.size() - taken));
    }

    void budgetCountsMessagesOfDifferentSizes()
    {
        // Costs oldest → newest: 50, 5, 20, 1. A budget of 30 takes 1 + 20 + 5 = 26; the 50 would
        // overdraw.
        const QList<ChatMessage> history { messageOfCost(ChatMessage::user, 50, 'a'),
            messageOfCost(ChatMessage::assistant, 5, 'b'), messageOfCost(ChatMessage::user, 20, 'c'),
            ChatMessage(ChatMessage::assistant, u"ok"_s) };
        const QList<ChatMessage> request = contextWithBudget(30).buildMessages(history, std::nullopt);
        QCOMPARE(request.mid(1), history.mid(1));
    }

    void oversizedSingleMessageIsStillSent()
    {
        const ConversationContext context { ModelConfiguration::application(), AppLanguage::english };
        // 20000 characters are estimated at 5000 tokens, more than the whole context of 2048; the
        // newest message goes out whole, neither dropped nor cut.
        const ChatMessage huge(ChatMessage::user, QString(20000, 'x'));
        const QList<ChatMessage> request = context.buildMessages({ huge }, std::nullopt);
        QCOMPARE(request.size(), 2);
        QCOMPARE(request.at(1), huge);
    }

    void systemMessagesInHistoryAreNeverForwarded()
    {
        const ChatMessage oldSystem(ChatMessage::system, u"You are someone else."_s);
        const ChatMessage question(ChatMessage::user, u"What is grace?"_s);
        const ChatMessage answer(ChatMessage::assistant, u"Grace is…"_s);
        const ChatMessage followUp(ChatMessage::user, u"And mercy?"_s);
        const ConversationContext context { ModelConfiguration::application(), AppLanguage::english };
        const QList<ChatMessage> request
            = context.buildMessages({ oldSystem, question, answer, followUp }, std::nullopt);
        QCOMPARE(request.size(), 4);
        QCOMPARE(
            request.at(0).content, ConversationContext::systemPrompt(AppLanguage::english, std::nullopt));
        QCOMPARE(request.mid(1), (QList<ChatMessage> { question, answer, followUp }));
    }

    void systemMessageCostDoesNotCountAgainstTheBudget()
    {
        // A skipped system message is free: with room for exactly two messages, both are taken
        // although a huge system message sits between them.
        const QList<ChatMessage> history { messageOfCost(ChatMessage::user, 10, 'a'),
            messageOfCost(ChatMessage::system, 500, 's'), messageOfCost(ChatMessage::assistant, 10, 'b') };
        // If the 500 tokens were charged, the walk would run out after the newest message and the
        // oldest would be missing.
        const QList<ChatMessage> request = contextWithBudget(20).buildMessages(history, std::nullopt);
        QCOMPARE(request.mid(1), (QList<ChatMessage> { history.at(0), history.at(2) }));
    }

    void smallContextsKeepAFloorOf256()
    {
        // max(100 - 512, 256) = 256 before the prompt's cost; the prompt alone costs more, so only
        // the newest message goes.
        ModelConfiguration configuration = ModelConfiguration::application();
        configuration.maxContextTokens = 100;
        const ConversationContext context { configuration, AppLanguage::english };
        const QList<ChatMessage> history { ChatMessage(ChatMessage::user, u"a"_s),
            ChatMessage(ChatMessage::assistant, u"b"_s) };
        QCOMPARE(context.buildMessages(history, std::nullopt).mid(1), history.mid(1));
    }

    void applicationConfiguration()
    {
        // Other cases rest on these values, such as the oversized message on 2048 and the floor on
        // 512, so changing one here means checking them too.
        const ModelConfiguration configuration = ModelConfiguration::application();
        QCOMPARE(configuration.modelId, u"mlx-community/Llama-3.2-3B-Instruct-4bit"_s);
        QCOMPARE(configuration.displayName, u"Llama 3.2 3B Instruct (4-bit)"_s);
        QCOMPARE(configuration.maxContextTokens, 2048);
        QCOMPARE(configuration.maxOutputTokens, 512);
        QCOMPARE(configuration.temperature, 0.6f);
        ModelConfiguration other = configuration;
        QVERIFY(other == configuration);
        other.temperature = 0.7f;
        QVERIFY(!(other == configuration));
    }
};

// The moc file is included because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestConversationContext)
#include "tst_conversationcontext.moc"
