#include "chat/chatviewmodel.h"
#include "chat/modelloadpolicy.h"
#include "chattesthelpers.h"
#include "fakeengines.h"
#include "fakesynthesizer.h"
#include "model/conversationstore.h"
#include "model/profilestore.h"
#include "services/speechservice.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kLoadFailed = u"Couldn't load the model."_s;

// The policy over a controller whose engine counts its loads and reaches a staged outcome.
struct Harness {
    explicit Harness(LLMEngine* engineInUse)
        : settings(dir.filePath(u"defaults.ini"_s), QSettings::IniFormat)
        , store(dir.path())
        , profile(&settings)
        , speech(std::unique_ptr<SpeechSynthesizer>(new FakeSynthesizer))
        , chat(engineInUse, { ModelConfiguration::application(), AppLanguage::english }, &store, &profile,
              &speech)
        , loads(&chat)
    {
    }
    Harness()
        : Harness(&engine)
    {
    }

    QTemporaryDir dir;
    QSettings settings;
    StagedEngine engine;
    ConversationStore store;
    ProfileStore profile;
    SpeechService speech;
    ChatViewModel chat;
    ModelLoadPolicy loads;
};

// Runs one trigger by its name: "load" (launch, reconnection), "shown" (the popover was shown) or
// "retry" (the error banner's button, through the controller).
void trigger(Harness& h, const QString& name)
{
    if (name == u"load")
        h.loads.load();
    else if (name == u"shown")
        h.loads.popoverShown();
    else if (name == u"retry")
        h.chat.retryModelLoad();
    else
        QFAIL(qPrintable(u"unknown trigger "_s + name));
}

} // namespace

class TestModelLoadPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Which triggers reach the engine's loadModel: every launch, reconnection and retry; the
    // popover only at its first showing, so that showing it again after a failed load does not
    // start a new cycle of attempts.
    void triggersThatLoad_data()
    {
        QTest::addColumn<QStringList>("triggers");
        QTest::addColumn<EngineState>("outcome");
        QTest::addColumn<int>("loads");
        QTest::newRow("launch") << QStringList { u"load"_s } << EngineState::ready() << 1;
        QTest::newRow("launch, then reconnection")
            << QStringList { u"load"_s, u"load"_s } << EngineState::ready() << 2;
        QTest::newRow("popover shown three times")
            << QStringList { u"shown"_s, u"shown"_s, u"shown"_s } << EngineState::ready() << 1;
        QTest::newRow("failed, popover shown again")
            << QStringList { u"load"_s, u"shown"_s, u"shown"_s } << EngineState::failed(kLoadFailed) << 2;
        QTest::newRow("retry twice") << QStringList { u"retry"_s, u"retry"_s }
                                     << EngineState::failed(kLoadFailed) << 2;
        QTest::newRow("launch, first showing, retry")
            << QStringList { u"load"_s, u"shown"_s, u"retry"_s } << EngineState::ready() << 3;
    }
    void triggersThatLoad()
    {
        QFETCH(QStringList, triggers);
        QFETCH(EngineState, outcome);
        QFETCH(int, loads);
        Harness h;
        h.engine.loadOutcome = outcome;
        for (const QString& name : triggers)
            trigger(h, name);
        QCOMPARE(h.engine.loads, loads);
        QCOMPARE(h.chat.engineState(), outcome);
    }

    // A load's outcome reaches the controller's engineState with no step of its own.
    void theControllerShowsTheOutcome()
    {
        Harness h;
        h.engine.loadOutcome = EngineState::ready();
        QVERIFY(h.chat.engineState().isIdle());
        h.loads.load();
        QTRY_VERIFY(h.chat.engineState().isReady());
        QCOMPARE(h.engine.loads, 1);

        Harness withoutEngine(nullptr);
        for (const QString& name : { u"load"_s, u"shown"_s, u"retry"_s })
            trigger(withoutEngine, name); // harmless
        QVERIFY(withoutEngine.chat.engineState().isIdle());
    }
};

QTEST_GUILESS_MAIN(TestModelLoadPolicy)
#include "tst_modelloadpolicy.moc"
