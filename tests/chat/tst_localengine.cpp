// The local model engine end to end with the real runtime: a tiny model served by the loopback
// hub emulator is downloaded, loaded and answers through the chat controller; a second engine
// loads the same copy with the hub gone; a third, with a file of the copy missing and no hub,
// ends `failed` after three attempts.
#include "chat/chatviewmodel.h"
#include "chat/localmodelruntime.h"
#include "chat/mlxllmengine.h"
#include "chattesthelpers.h"
#include "hubemulator.h"
#include "localenginetesthelpers.h"
#include "orisona/compute.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace Qt::StringLiterals;
namespace fs = std::filesystem;
using orisona::testing_support::HubEmulator;

namespace {

const QString kRepo = u"test-owner/Tiny-Llama-4bit"_s;

ModelConfiguration tinyConfiguration()
{
    ModelConfiguration c = ModelConfiguration::application();
    c.modelId = kRepo;
    c.maxOutputTokens = 24;
    return c;
}

// An engine on the real runtime, a controller and stores in `dir`.
struct App {
    App(const QString& dir, const fs::path& models, const std::string& endpoint,
        std::shared_ptr<orisona::ComputeContext> compute)
        : clock(std::make_shared<FakeClock>())
        , engine(tinyConfiguration(),
              std::make_shared<LocalModelRuntime>(LocalModelRuntime::Options { models, endpoint, {}, compute, 4096, {} }),
              clock)
        , settings(dir + u"/defaults.ini"_s, QSettings::IniFormat)
        , store(dir)
        , profile(&settings)
        , speech(std::make_unique<FakeSynthesizer>())
        , vm(&engine, { tinyConfiguration(), AppLanguage::english }, &store, &profile, &speech)
    {
    }
    std::shared_ptr<FakeClock> clock;
    MLXLLMEngine engine;
    QSettings settings;
    ConversationStore store;
    ProfileStore profile;
    SpeechService speech;
    ChatViewModel vm;
};

} // namespace

class TestLocalEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const std::optional<fs::path> model = tinyModelFolder();
        QVERIFY2(model, "the tiny model was not made (run through ctest, with python3-numpy installed)");
        m_model = *model;
        QVERIFY(m_dir.isValid());
        m_root = fs::path(m_dir.path().toStdString());
        stageForServing(m_model, m_root / "served");
    }

    void downloadsLoadsAnswersThenWorksOfflineAndFailsWithoutAFile()
    {
        const fs::path models = m_root / "Models";
        auto compute = std::make_shared<orisona::ComputeContext>(2);
        std::string commit;
        {
            HubEmulator hub(kRepo.toStdString(), m_root / "served", m_root / "emulator");
            commit = hub.commit();
            QTemporaryDir data;
            App app(data.path(), models, hub.endpoint(), compute);
            QList<EngineState> seen;
            connect(&app.vm, &ChatViewModel::engineStateChanged, this, [&] { seen << app.vm.engineState(); });
            QList<EngineLoadProgress> progress;
            connect(&app.engine, &LLMEngine::loadProgressChanged, this,
                [&] { progress << app.engine.loadProgress(); });

            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::ready());
            // The controller followed the load as it ran.
            QCOMPARE(seen.value(0), EngineState::loading());
            QCOMPARE(app.vm.engineState(), EngineState::ready());
            bool sawBytes = false;
            for (const auto& p : progress)
                sawBytes |= p.phase() == EngineLoadProgress::Phase::Downloading && p.bytesTotal() > 0;
            QVERIFY(sawBytes);
            QCOMPARE(progress.last().phase(), EngineLoadProgress::Phase::Done);
            QVERIFY(fs::exists(models / "test-owner--Tiny-Llama-4bit" / commit / "model.safetensors"));

            int grew = 0;
            connect(app.vm.messageModel(), &QAbstractItemModel::dataChanged, this, [&] { ++grew; });
            app.vm.setDraft(u"What is grace?"_s);
            QCoro::waitFor(app.vm.send());
            QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
            QCOMPARE(app.vm.engineState(), EngineState::ready());
            QVERIFY(grew >= 1);
            QCOMPARE(app.store.conversations().size(), 1);
            QCOMPARE(app.store.conversations().first().messages.first().content, u"What is grace?"_s);
            app.engine.container(); // kept
        }

        // The hub gone: the same copy loads from disk.
        {
            QTemporaryDir data;
            App app(data.path(), models, "http://127.0.0.1:9", compute);
            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::ready());
            QVERIFY(app.clock->pauses.isEmpty());
            app.vm.setDraft(u"And mercy?"_s);
            QCoro::waitFor(app.vm.send());
            QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
            QCOMPARE(app.store.conversations().size(), 1);
        }

        // A file of the copy missing and no hub: three attempts, then the failure text; a
        // request then ends with that text too.
        fs::remove(models / "test-owner--Tiny-Llama-4bit" / commit / "tokenizer.json");
        {
            QTemporaryDir data;
            App app(data.path(), models, "http://127.0.0.1:9", compute);
            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::failed(MLXLLMEngine::loadFailedText()));
            QCOMPARE(app.clock->pauses, (QList<std::chrono::milliseconds> { std::chrono::seconds(2), std::chrono::seconds(4) }));
            QCOMPARE(app.vm.engineState(), EngineState::failed(MLXLLMEngine::loadFailedText()));
            app.vm.setDraft(u"Hello?"_s);
            QCoro::waitFor(app.vm.send());
            QCOMPARE(app.vm.errorBannerText(), MLXLLMEngine::loadFailedText());
        }
    }

private:
    QTemporaryDir m_dir;
    fs::path m_model;
    fs::path m_root;
};

QTEST_GUILESS_MAIN(TestLocalEngine)
#include "tst_localengine.moc"
