// The local model engine end to end with the real runtime: a tiny model served by the loopback
// hub emulator is downloaded, loaded and answers through the chat controller, its weights kept
// once on disk (packed; the download removed); a second engine loads the same copy with the hub
// gone, or told not to ask it; a third, with a file of the copy missing and no hub, ends `failed`
// after three attempts. Damaged packed weights are fetched again and packed anew.
#include "chat/chatviewmodel.h"
#include "chat/localmodel.h"
#include "chat/mlxllmengine.h"
#include "chattesthelpers.h"
#include "hubemulator.h"
#include "localenginetesthelpers.h"
#include "orisona/compute.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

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
              LocalModel::loader(LocalModel::Options { models, endpoint, {}, compute, 4096, {} }),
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
            // One copy of the weights: the packed form replaced the download, and the manifest
            // says so with the packed file's own size and checksum.
            const fs::path copy = models / "test-owner--Tiny-Llama-4bit" / commit;
            QVERIFY(fs::exists(copy / "model.orisona-packed"));
            QVERIFY(!fs::exists(fs::symlink_status(copy / "model.safetensors")));
            const QByteArray manifest = readAll(models / "test-owner--Tiny-Llama-4bit" / (commit + ".manifest.json"));
            QVERIFY2(manifest.contains(R"("replacedBy":{"name":"model.orisona-packed","size":)"
                         + QByteArray::number(qulonglong(fs::file_size(copy / "model.orisona-packed")))),
                manifest.constData());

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

        // The hub told not to be asked: the same copy serves, without a request.
        {
            HubEmulator hub(kRepo.toStdString(), m_root / "served", m_root / "emulator");
            qputenv("HF_HUB_OFFLINE", "1");
            QTemporaryDir data;
            App app(data.path(), models, hub.endpoint(), compute);
            QCoro::waitFor(app.engine.loadModel());
            qunsetenv("HF_HUB_OFFLINE");
            QCOMPARE(app.engine.state(), EngineState::ready());
            app.vm.setDraft(u"And peace?"_s);
            QCoro::waitFor(app.vm.send());
            QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
            QCOMPARE(QString::fromStdString(hub.log()), QString());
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

    // Packed weights that are damaged are fetched again from the hub and packed anew, within the
    // same load: cut short or replaced (the copy's manifest no longer vouches for them), or
    // damaged in place with their size and time kept (their own checksum finds it).
    void damagedPackedWeightsAreFetchedAgain_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("cut short") << u"cut"_s;
        QTest::newRow("removed") << u"removed"_s;
        QTest::newRow("zeroed in place, same size and time") << u"zeroed"_s;
    }

    void damagedPackedWeightsAreFetchedAgain()
    {
        QFETCH(QString, damage);
        const fs::path models = m_root / ("Models-" + damage.toStdString());
        auto compute = std::make_shared<orisona::ComputeContext>(2);
        HubEmulator hub(kRepo.toStdString(), m_root / "served", m_root / ("emulator-" + damage.toStdString()));
        const fs::path copy = models / "test-owner--Tiny-Llama-4bit" / hub.commit();
        const fs::path packed = copy / "model.orisona-packed";
        {
            QTemporaryDir data;
            App app(data.path(), models, hub.endpoint(), compute);
            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::ready());
        }
        QVERIFY(fs::exists(packed));
        QVERIFY(!fs::exists(copy / "model.safetensors"));
        QCOMPARE(countOf(hub.log(), "cdn GET"), 1);

        if (damage == u"cut"_s) {
            fs::resize_file(packed, fs::file_size(packed) / 2);
        } else if (damage == u"removed"_s) {
            fs::remove(packed);
        } else {
            const auto time = fs::last_write_time(packed);
            std::fstream file(packed, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(4096);
            const std::string zeros(4096, '\0');
            file.write(zeros.data(), std::streamsize(zeros.size()));
            file.close();
            fs::last_write_time(packed, time);
        }

        QTemporaryDir data;
        App app(data.path(), models, hub.endpoint(), compute);
        QCoro::waitFor(app.engine.loadModel());
        QCOMPARE(app.engine.state(), EngineState::ready());
        QVERIFY2(app.clock->pauses.isEmpty(), "served by the first attempt");
        QCOMPARE(countOf(hub.log(), "cdn GET"), 2);
        QVERIFY(fs::exists(packed));
        QVERIFY(!fs::exists(copy / "model.safetensors"));
        app.vm.setDraft(u"What is grace?"_s);
        QCoro::waitFor(app.vm.send());
        QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
    }

    // Packed weights whose time changed with their bytes kept (touch, a copy without -p, a
    // restore from a backup) are read in full and serve as they are, offline and online: not
    // removed, and the model not fetched again.
    void packedWeightsWithANewTimeServe()
    {
        const fs::path models = m_root / "Models-touched";
        auto compute = std::make_shared<orisona::ComputeContext>(2);
        HubEmulator hub(kRepo.toStdString(), m_root / "served", m_root / "emulator-touched");
        const fs::path copy = models / "test-owner--Tiny-Llama-4bit" / hub.commit();
        const fs::path packed = copy / "model.orisona-packed";
        {
            QTemporaryDir data;
            App app(data.path(), models, hub.endpoint(), compute);
            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::ready());
        }
        QVERIFY(!fs::exists(copy / "model.safetensors"));
        const auto touchedTime = fs::last_write_time(packed) + std::chrono::hours(1);
        fs::last_write_time(packed, touchedTime);
        struct stat touched {};
        QCOMPARE(::stat(packed.c_str(), &touched), 0);

        for (const std::string& endpoint : { std::string("http://127.0.0.1:9"), hub.endpoint() }) {
            QTemporaryDir data;
            App app(data.path(), models, endpoint, compute);
            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::ready());
            QVERIFY2(app.clock->pauses.isEmpty(), endpoint.c_str());
        }
        QCOMPARE(countOf(hub.log(), "cdn GET"), 1);
        struct stat now {};
        QCOMPARE(::stat(packed.c_str(), &now), 0);
        QCOMPARE(now.st_ino, touched.st_ino);
        QVERIFY(fs::last_write_time(packed) == touchedTime);
        QVERIFY(!fs::exists(copy / "model.safetensors"));
    }

    // Packed weights written by a newer version in a layout this one cannot read are the only
    // copy of the model, not damage: the load fails, and the file, the manifest and the hub's
    // copy are left alone (no download; the newer version still has its model).
    void aNewerLayoutIsLeftAlone()
    {
        const fs::path models = m_root / "Models-newer";
        auto compute = std::make_shared<orisona::ComputeContext>(2);
        HubEmulator hub(kRepo.toStdString(), m_root / "served", m_root / "emulator-newer");
        const fs::path copy = models / "test-owner--Tiny-Llama-4bit" / hub.commit();
        const fs::path packed = copy / "model.orisona-packed";
        const fs::path manifest = models / "test-owner--Tiny-Llama-4bit" / (hub.commit() + ".manifest.json");
        {
            QTemporaryDir data;
            App app(data.path(), models, hub.endpoint(), compute);
            QCoro::waitFor(app.engine.loadModel());
            QCOMPARE(app.engine.state(), EngineState::ready());
        }
        // The layout version (u32 at byte 8) of a later release that does not keep this layout
        // (u32 at byte 72: 0), written in place with its time kept.
        {
            const auto time = fs::last_write_time(packed);
            std::fstream file(packed, std::ios::in | std::ios::out | std::ios::binary);
            const char version[4] = { 99, 0, 0, 0 }, readableFrom[4] = { 0, 0, 0, 0 };
            file.seekp(8);
            file.write(version, 4);
            file.seekp(72);
            file.write(readableFrom, 4);
            file.close();
            fs::last_write_time(packed, time);
        }
        const QByteArray before = readAll(packed);
        // What the manifest records of the files (the time of the last complete download changes
        // with every online start).
        const auto filesOf = [](const QByteArray& text) { return text.mid(text.indexOf("\"files\":")); };
        const QByteArray recorded = filesOf(readAll(manifest));
        QVERIFY(recorded.contains("replacedBy"));

        QTemporaryDir data;
        App app(data.path(), models, hub.endpoint(), compute);
        QCoro::waitFor(app.engine.loadModel());
        QCOMPARE(app.engine.state(), EngineState::failed(MLXLLMEngine::loadFailedText()));
        QCOMPARE(countOf(hub.log(), "cdn GET"), 1);
        QVERIFY(readAll(packed) == before);
        QCOMPARE(filesOf(readAll(manifest)), recorded);
        QVERIFY(!fs::exists(copy / "model.safetensors"));
    }

private:
    static QByteArray readAll(const fs::path& path)
    {
        QFile file(QString::fromStdString(path.string()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static int countOf(const std::string& text, const std::string& needle)
    {
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    QTemporaryDir m_dir;
    fs::path m_model;
    fs::path m_root;
};

QTEST_GUILESS_MAIN(TestLocalEngine)
#include "tst_localengine.moc"
