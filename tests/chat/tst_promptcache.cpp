// The local model engine keeps its session between requests and the system prompt's KV cache
// on disk: a follow-up turn computes only its new tokens (after a reply cut at the limit or
// stopped by the user too) and samples what a from-scratch run samples; the cache file follows
// the day, the profile, the language and the model's files, and a damaged one is replaced.
// A tiny model made at test time is downloaded once from the loopback hub emulator.
#include "chat/chatviewmodel.h"
#include "chat/localmodel.h"
#include "chat/localmodelstatistics.h"
#include "chat/mlxllmengine.h"
#include "chattesthelpers.h"
#include "hubemulator.h"
#include "localenginetesthelpers.h"
#include "orisona/compute.h"
#include "orisona/generator.h"
#include "orisona/hub.h"
#include "orisona/model.h"
#include "orisona/session.h"

#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace Qt::StringLiterals;
namespace fs = std::filesystem;
using orisona::testing_support::HubEmulator;
using Tokens = std::vector<std::int32_t>;

namespace {

const QString kRepo = u"test-owner/Tiny-Llama-4bit"_s;

ModelConfiguration tinyConfiguration(int replyLimit = 12)
{
    ModelConfiguration c = ModelConfiguration::application();
    c.modelId = kRepo;
    c.maxOutputTokens = replyLimit;
    c.temperature = 0.0f; // greedy: a run from scratch must sample the same ids
    return c;
}

// An engine on the real runtime reading the copy in `models` (no hub: the copy is complete),
// with its controller; the calendar day is the test's.
struct App {
    App(const QString& dir, const fs::path& models, std::shared_ptr<orisona::ComputeContext> compute,
        QDate day, AppLanguage language = AppLanguage::english, int replyLimit = 12)
        : day(day)
        , engine(tinyConfiguration(replyLimit),
              LocalModel::loader(LocalModel::Options {
                  models, "http://127.0.0.1:9", {}, compute, 4096, [this] { return this->day; } }),
              std::make_shared<FakeClock>())
        , settings(dir + u"/defaults.ini"_s, QSettings::IniFormat)
        , store(dir)
        , profile(&settings)
        , speech(std::make_unique<FakeSynthesizer>())
        , vm(&engine, { tinyConfiguration(replyLimit), language }, &store, &profile, &speech)
    {
    }

    // Loads the model and waits for the system prompt's priming; null on failure.
    ModelContainer* loadAndSettle()
    {
        QCoro::waitFor(engine.loadModel());
        if (!engine.container())
            return nullptr;
        engine.container()->waitUntilIdle();
        return engine.container().get();
    }
    ContainerStatistics statistics() const { return localContainerStatistics(*engine.container()); }

    QDate day;
    MLXLLMEngine engine;
    QSettings settings;
    ConversationStore store;
    ProfileStore profile;
    SpeechService speech;
    ChatViewModel vm;
};

std::size_t commonPrefix(const Tokens& a, const Tokens& b)
{
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

QByteArray readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

void writeFile(const fs::path& path, const QByteArray& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
}

} // namespace

class TestPromptCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const std::optional<fs::path> model = tinyModelFolder();
        QVERIFY2(model, "the tiny model was not made (run through ctest, with python3-numpy installed)");
        m_model = *model;
        QVERIFY(m_dir.isValid());
        m_root = fs::path(m_dir.path().toStdString());
        m_models = m_root / "Models";
        m_compute = std::make_shared<orisona::ComputeContext>(2);
        stageForServing(m_model, m_root / "served");
        // One download; every engine below loads the complete copy with the hub gone.
        HubEmulator hub(kRepo.toStdString(), m_root / "served", m_root / "emulator");
        m_commit = hub.commit();
        orisona::HubOptions options;
        options.endpoint = hub.endpoint();
        options.modelsDir = m_models;
        orisona::HubClient(options).download(kRepo.toStdString(), "main");
        m_manifest = m_models / "test-owner--Tiny-Llama-4bit" / (m_commit + ".manifest.json");
        QVERIFY(fs::exists(m_manifest));
    }

    void init()
    {
        // Every case starts without cache files.
        fs::remove_all(LocalModel::prefixCacheFolder(m_models));
    }

    // A second turn computes only what the first did not leave in the session, whether the
    // first reply was cut at the reply limit or stopped by the user, and samples exactly what a
    // session that computes the whole prompt samples.
    void followUpComputesOnlyItsNewTokens_data()
    {
        QTest::addColumn<bool>("stopEarly");
        QTest::newRow("reply cut at the limit") << false;
        QTest::newRow("reply stopped by the user") << true;
    }
    void followUpComputesOnlyItsNewTokens()
    {
        QFETCH(bool, stopEarly);
        // A reply the user stops may run long: the stop comes long before its limit.
        const int limit = stopEarly ? 400 : 12;
        QTemporaryDir data;
        App app(data.path(), m_models, m_compute, QDate(2026, 3, 5), AppLanguage::english, limit);
        app.profile.setName(u"Ruth"_s);
        app.profile.setAbout(u"She reads the Psalms every morning."_s);
        QVERIFY(app.loadAndSettle());
        const ContainerStatistics primed = app.statistics();
        QVERIFY2(primed.prefixReady, primed.prefixNote.c_str());
        QVERIFY(primed.prefixTokens > 100);

        // The first question computes only what follows the primed system prompt.
        if (stopEarly) {
            connect(app.vm.messageModel(), &QAbstractItemModel::dataChanged, &app.vm,
                [&] { app.vm.stopGenerating(); }, Qt::SingleShotConnection);
        }
        app.vm.setDraft(u"What is grace?"_s);
        QCoro::waitFor(app.vm.send());
        QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
        const ContainerStatistics first = app.statistics();
        QVERIFY(first.reusedTokens >= primed.prefixTokens);
        QCOMPARE(first.computedTokens, int(first.prompt.size()) - first.reusedTokens);
        QVERIFY(!first.sampled.empty());
        if (stopEarly)
            QVERIFY(int(first.sampled.size()) < limit);
        else
            QCOMPARE(int(first.sampled.size()), limit);

        app.vm.setDraft(u"And what is mercy?"_s);
        QCoro::waitFor(app.vm.send());
        QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
        const ContainerStatistics second = app.statistics();
        // The session held the first prompt and the reply as far as it was computed (the last
        // sampled id never went through the model).
        Tokens held = first.prompt;
        held.insert(held.end(), first.sampled.begin(), first.sampled.end() - 1);
        QCOMPARE(second.heldBefore, held);
        // The whole first request was reused; only the rest was computed.
        const std::size_t common = commonPrefix(second.prompt, held);
        QVERIFY(common >= first.prompt.size());
        QCOMPARE(second.reusedTokens, int(common));
        QCOMPARE(second.computedTokens, int(second.prompt.size() - common));
        QVERIFY(second.computedTokens <= int(second.prompt.size() - first.prompt.size()));
        // Every sampled id but the last went through the layers once, beside the drafts that
        // lookup decoding checked and dropped.
        QCOMPARE(second.passes + second.acceptedTokens, int(second.sampled.size()) - 1);
        QCOMPARE(second.totalComputedTokens - first.totalComputedTokens,
            std::int64_t(second.computedTokens) + std::int64_t(second.sampled.size()) - 1
                + std::int64_t(second.draftedTokens - second.acceptedTokens));

        // What the model saw is unchanged: a fresh session samples the same ids greedily.
        const auto model = loadCopy();
        orisona::Session fresh(model);
        orisona::GenerationOptions greedy;
        greedy.maxSteps = int(second.sampled.size());
        const auto scratch = orisona::generateTokens(fresh, second.prompt, greedy, {});
        QCOMPARE(scratch.computedTokens, int(second.prompt.size()));
        QCOMPARE(scratch.tokens, second.sampled);
    }

    // A question is computed while it is typed: the send computes only the last prompt token
    // again (its logits are not kept) and samples what a session computing the whole prompt
    // samples.
    void typedQuestionIsComputedBeforeTheSend()
    {
        QTemporaryDir data;
        App app(data.path(), m_models, m_compute, QDate(2026, 3, 5));
        QVERIFY(app.loadAndSettle());
        auto typeAndSettle = [&](const QString& draft) {
            const int before = app.statistics().prefetchedTokens;
            app.vm.setDraft(draft);
            QTRY_VERIFY(app.statistics().prefetchedTokens > before);
            app.engine.container()->waitUntilIdle();
        };
        typeAndSettle(u"What is"_s);
        typeAndSettle(u"What is grace?"_s);
        QCoro::waitFor(app.vm.send());
        QVERIFY2(!app.vm.hasErrorBanner(), qPrintable(app.vm.errorBannerText()));
        const ContainerStatistics sent = app.statistics();
        QCOMPARE(sent.computedTokens, 1);
        QCOMPARE(sent.reusedTokens, int(sent.prompt.size()) - 1);

        const auto model = loadCopy();
        orisona::Session fresh(model);
        orisona::GenerationOptions greedy;
        greedy.maxSteps = int(sent.sampled.size());
        QCOMPARE(orisona::generateTokens(fresh, sent.prompt, greedy, {}).tokens, sent.sampled);
    }

    // The system prompt's cache file is keyed by the day, the profile, the language and the
    // model's files: each change primes (and writes) another file.
    void prefixFileFollowsDayProfileLanguageAndModel()
    {
        const QDate day(2026, 3, 5);
        const QByteArray manifest = readFile(m_manifest);
        fs::path base;
        {
            QTemporaryDir data;
            App app(data.path(), m_models, m_compute, day);
            QVERIFY(app.loadAndSettle());
            const ContainerStatistics s = app.statistics();
            QVERIFY2(s.prefixReady && !s.prefixFromFile, s.prefixNote.c_str());
            QCOMPARE(s.prefixComputedTokens, s.prefixTokens);
            base = s.prefixFile;
            QVERIFY(fs::exists(base));
        }

        struct Case {
            const char* what;
            std::function<void(App&)> change; // run once the model is loaded and primed
            QDate day;
            AppLanguage language;
            bool editManifest;
        };
        const Case cases[] = {
            { "next day (seen at the warm-up)", [](App& app) {
                 app.day = app.day.addDays(1);
                 app.engine.warmUp();
             },
                day, AppLanguage::english, false },
            { "profile edited", [](App& app) { app.profile.setAbout(u"She likes the Psalms."_s); }, day,
                AppLanguage::english, false },
            { "other language", {}, day, AppLanguage::french, false },
            { "other model files", {}, day, AppLanguage::english, true },
        };
        for (const Case& c : cases) {
            if (c.editManifest) {
                // Another hash for one file: the same commit, other weights.
                QByteArray edited = manifest;
                const qsizetype at = edited.indexOf("\"sha256\":\"") + 10;
                QVERIFY(at > 10);
                edited[at] = edited[at] == 'a' ? 'b' : 'a';
                writeFile(m_manifest, edited);
            }
            QTemporaryDir data;
            App app(data.path(), m_models, m_compute, c.day, c.language);
            ModelContainer* container = app.loadAndSettle();
            if (c.editManifest)
                writeFile(m_manifest, manifest);
            QVERIFY2(container, c.what);
            if (c.change) {
                QCOMPARE(app.statistics().prefixFile, base);
                c.change(app);
                container->waitUntilIdle();
            }
            const ContainerStatistics s = app.statistics();
            QVERIFY2(s.prefixFile != base, c.what);
            QVERIFY2(s.prefixReady && !s.prefixFromFile, c.what);
            QVERIFY2(fs::exists(s.prefixFile), c.what);
            if (c.change) // only what changed was computed
                QVERIFY2(s.prefixComputedTokens < s.prefixTokens, c.what);
        }

        // Only the few most recently used files stay (the first one has gone by now), and a
        // launch with an unchanged setup loads its file instead of computing it.
        int files = 0;
        for (const auto& entry : fs::directory_iterator(LocalModel::prefixCacheFolder(m_models)))
            files += entry.path().extension() == ".orisona-kv";
        QVERIFY(files >= 1 && files <= 3);
        QVERIFY(!fs::exists(base));
        QTemporaryDir data;
        App app(data.path(), m_models, m_compute, day, AppLanguage::french);
        QVERIFY(app.loadAndSettle());
        const ContainerStatistics again = app.statistics();
        QVERIFY2(again.prefixReady && again.prefixFromFile, again.prefixNote.c_str());
        QCOMPARE(again.prefixComputedTokens, 0);
    }

    // A cache file that was damaged, cut short or written for another prompt is not trusted:
    // the prefix is computed, the file replaced, and the next launch loads it.
    void damagedPrefixFileIsIgnoredAndReplaced_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("a flipped byte") << u"flip"_s;
        QTest::newRow("truncated") << u"truncate"_s;
        QTest::newRow("empty") << u"empty"_s;
        QTest::newRow("another prompt's file") << u"foreign"_s;
    }
    void damagedPrefixFileIsIgnoredAndReplaced()
    {
        QFETCH(QString, damage);
        const QDate day(2026, 3, 5);
        fs::path file;
        QByteArray good;
        QByteArray foreign;
        {
            QTemporaryDir data;
            App app(data.path(), m_models, m_compute, day);
            app.profile.setName(u"Ruth"_s);
            QVERIFY(app.loadAndSettle());
            const fs::path other = app.statistics().prefixFile;
            foreign = readFile(other);
            app.profile.setName(u"Naomi"_s);
            app.engine.container()->waitUntilIdle();
            file = app.statistics().prefixFile;
            QVERIFY(file != other);
            good = readFile(file);
        }
        QVERIFY(good.size() > 1000 && !foreign.isEmpty());
        QByteArray bad = good;
        if (damage == u"flip")
            bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 0x10);
        else if (damage == u"truncate")
            bad.truncate(bad.size() - 7);
        else if (damage == u"empty")
            bad.clear();
        else
            bad = foreign;
        writeFile(file, bad);

        for (bool replaced : { false, true }) {
            QTemporaryDir data;
            App app(data.path(), m_models, m_compute, day);
            app.profile.setName(u"Naomi"_s);
            QVERIFY(app.loadAndSettle());
            const ContainerStatistics s = app.statistics();
            QCOMPARE(s.prefixFile, file);
            QVERIFY2(s.prefixReady, s.prefixNote.c_str());
            QCOMPARE(s.prefixFromFile, replaced);
            if (!replaced) {
                QVERIFY2(!s.prefixNote.empty(), "a refused file is reported with its reason");
                QCOMPARE(s.prefixComputedTokens, s.prefixTokens);
            }
        }
    }

private:
    // The copy the app loaded, as it keeps it: the packed weights in place of model.safetensors.
    std::shared_ptr<const orisona::Model> loadCopy() const
    {
        const fs::path copy = m_models / "test-owner--Tiny-Llama-4bit" / m_commit;
        orisona::LoadOptions options;
        options.packedWeights = LocalModel::packedWeightsFile(copy);
        return orisona::Model::load(copy, options);
    }

    QTemporaryDir m_dir;
    fs::path m_model;
    fs::path m_root;
    fs::path m_models;
    fs::path m_manifest;
    std::string m_commit;
    std::shared_ptr<orisona::ComputeContext> m_compute;
};

QTEST_GUILESS_MAIN(TestPromptCache)
#include "tst_promptcache.moc"
