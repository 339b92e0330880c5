#include "chat/localmodel.h"
#include "chat/localmodelstatistics.h"

#include "orisona/compute.h"
#include "orisona/generator.h"
#include "orisona/hub.h"
#include "orisona/lookup.h"
#include "orisona/model.h"
#include "orisona/packedcheck.h"
#include "orisona/prefixcache.h"
#include "orisona/session.h"
#include "orisona/tokenizer.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>
#include <mutex>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

namespace {

// The published weights, which the packed weights file replaces once it is written.
const std::string kWeightsFile = "model.safetensors";

EngineLoadProgress::Phase phaseOf(orisona::HubProgress::Phase phase)
{
    switch (phase) {
    case orisona::HubProgress::Phase::Listing:
        return EngineLoadProgress::Phase::Listing;
    case orisona::HubProgress::Phase::Downloading:
        return EngineLoadProgress::Phase::Downloading;
    case orisona::HubProgress::Phase::Verifying:
        return EngineLoadProgress::Phase::Verifying;
    case orisona::HubProgress::Phase::Done:
        return EngineLoadProgress::Phase::Loading;
    }
    return EngineLoadProgress::Phase::Listing;
}

// Bytes of scratch one prompt token needs in a Session (its per-batch float buffers).
std::uint64_t scratchBytesPerToken(const orisona::ModelConfig& c)
{
    const std::uint64_t q = std::uint64_t(c.numHeads) * std::uint64_t(c.headDim);
    const std::uint64_t kv = std::uint64_t(c.numKvHeads) * std::uint64_t(c.headDim);
    return 4 * (3 * std::uint64_t(c.hiddenSize) + 2 * q + 2 * kv + 2 * std::uint64_t(c.intermediateSize)
                   + std::uint64_t(c.headDim));
}

orisona::CalendarDate calendarDate(const QDate& day)
{
    return { day.year(), day.month(), day.day() };
}

std::vector<orisona::Message> chatOf(const QList<ChatMessage>& messages)
{
    std::vector<orisona::Message> chat;
    chat.reserve(std::size_t(messages.size()));
    for (const ChatMessage& m : messages)
        chat.push_back({ ChatMessage::roleRawValue(m.role).toStdString(), m.content.toStdString() });
    return chat;
}

// One session for the model, kept across requests: each request reuses the longest common
// token prefix with what the session holds (the system prompt, earlier turns, the reply as far
// as it was computed, also when it was cancelled or cut), so a follow-up computes only its new
// tokens. A primer keeps the system prompt's prefix ready in the session and on disk: the
// prompt of the current language, profile and day (primed again by warm() once the day has
// changed). The chat calls warm() when the user shows intent (the popover opens, the first
// keystroke) and prefetch() with the draft being typed, which the primer computes in small
// pieces so that a send soon after keeps most of it.
class LocalModelContainer : public ModelContainer {
public:
    LocalModelContainer(std::shared_ptr<const orisona::Model> model, const orisona::SessionOptions& options,
        orisona::PrefixCacheStore store, std::function<QDate()> today, QString lookupText, bool lookup,
        std::shared_ptr<const orisona::VerseReferences> verseReferences)
        : m_model(model)
        , m_session(model, options)
        , m_today(std::move(today))
        , m_store(store)
        , m_primer(m_session, std::move(store))
        , m_lookup(lookup)
        , m_verseReferences(std::move(verseReferences))
    {
        // The Bible for lookup decoding, tokenized on a thread of its own: replies
        // draft from their own request until it is ready.
        if (lookup && !lookupText.isEmpty() && model->tokenizer())
            m_corpusBuilder
                = std::jthread([this, path = lookupText](std::stop_token stop) { buildCorpus(path, stop); });
    }

    void primeSystemPrompt(const QString& systemPrompt) override
    {
        const QDate day = m_today();
        std::vector<orisona::TokenId> prefix
            = orisona::systemPromptPrefix(*m_model, systemPrompt.toStdString(), calendarDate(day));
        {
            std::lock_guard lock(m_mutex);
            m_systemPrompt = systemPrompt;
            m_primedDay = day;
            m_prefixFile = m_store.fileFor(m_session.kvShape(), prefix);
        }
        m_primer.prime(std::move(prefix));
    }

    void warm() override
    {
        QString stale;
        {
            std::lock_guard lock(m_mutex);
            if (m_primedDay.isValid() && m_primedDay != m_today())
                stale = m_systemPrompt;
        }
        // A machine that slept through midnight: the date line changed.
        if (!stale.isEmpty())
            primeSystemPrompt(stale);
        m_primer.warm();
    }

    void prefetch(const QList<ChatMessage>& messages) override
    {
        const orisona::Model& model = *m_model;
        if (!model.tokenizer() || !model.chatTemplate())
            return;
        std::vector<orisona::TokenId> tokens = orisona::promptTokens(model, chatOf(messages), calendarDate(m_today()));
        // A draft that does not fit is not worth computing: the request will be refused too.
        if (tokens.size() > std::size_t(m_session.maxContextTokens()))
            return;
        m_primer.prefetch(std::move(tokens));
    }

    void waitUntilIdle() const override { m_primer.waitUntilIdle(); }

    ContainerStatistics statistics() const
    {
        ContainerStatistics s;
        {
            std::lock_guard lock(m_mutex);
            s = m_statistics;
            s.prefixFile = m_prefixFile;
        }
        const orisona::PrefixPrimer::Status status = m_primer.status();
        s.prefixTokens = status.prefixTokens;
        s.prefixReady = status.phase == orisona::PrefixPrimer::Status::Phase::Ready;
        s.prefixFromFile = status.fromFile;
        s.prefixComputedTokens = status.computedTokens;
        s.prefetchedTokens = status.prefetchedTokens;
        s.prefixNote = status.note;
        return s;
    }

    void generate(const QList<ChatMessage>& messages, const GenerationParameters& parameters,
        const std::function<bool(const std::optional<QString>& chunk)>& onEvent, std::stop_token stop) override
    {
        const std::vector<orisona::Message> chat = chatOf(messages);
        // The caller's stop, or the caller's onEvent declining the next event: either ends the
        // reply right after the token in hand.
        std::stop_source ended;
        const std::stop_callback forward(stop, [&ended] { ended.request_stop(); });
        orisona::GenerationOptions options;
        options.temperature = parameters.temperature;
        options.topP = parameters.topP;
        options.cancel = ended.get_token();
        // Lookup decoding: the same tokens as plain decoding, in fewer passes when the reply
        // quotes the Bible or repeats the conversation. What the policy learns carries over.
        options.lookup = m_lookup;
        options.draftPolicy = &m_draftPolicy;
        options.verseReferences = m_verseReferences;
        {
            std::lock_guard lock(m_mutex);
            options.lookupCorpus = m_corpus;
        }
        // No step limit here: the engine counts the events and stops the reply itself.
        options.maxSteps = 0;
        const orisona::Model& model = *m_model;
        if (!model.tokenizer() || !model.chatTemplate())
            throw orisona::ModelError("the model was loaded without its tokenizer; cannot generate text");
        // The same day as the primed prefix, so that the date line matches it.
        const std::vector<orisona::TokenId> prompt
            = orisona::promptTokens(model, chat, calendarDate(m_today()));

        // The request wins over background priming: this waits only for the piece in progress.
        const orisona::PrefixPrimer::Lease lease = m_primer.claim();
        const std::vector<orisona::TokenId> heldBefore = m_session.tokens();

        // One event per sampled token: its text, or nullopt when it completes no character yet
        // (so a reply that shows little text is still bounded by the engine's count).
        bool pending = false;
        auto deliver = [&](const std::optional<QString>& chunk) {
            if (!onEvent(chunk))
                ended.request_stop();
        };
        auto flushPending = [&] {
            if (std::exchange(pending, false))
                deliver(std::nullopt);
        };
        auto record = [&](const orisona::GenerationResult* result) {
            std::lock_guard lock(m_mutex);
            m_statistics.prompt = prompt;
            m_statistics.heldBefore = heldBefore;
            m_statistics.sampled = result ? result->tokens : std::vector<orisona::TokenId>();
            m_statistics.reusedTokens = result ? result->reusedTokens : m_session.reusedTokens();
            m_statistics.computedTokens = result ? result->computedTokens : m_session.computedTokens();
            m_statistics.totalComputedTokens = m_session.totalComputedTokens();
            m_statistics.passes = result ? result->passes : 0;
            m_statistics.draftedTokens = result ? result->draftedTokens : 0;
            m_statistics.acceptedTokens = result ? result->acceptedTokens : 0;
        };
        orisona::GenerationResult result;
        try {
            result = orisona::generateTokens(
                m_session, prompt, options,
                [&](std::string_view piece) {
                    pending = false;
                    deliver(QString::fromUtf8(piece.data(), qsizetype(piece.size())));
                },
                [&](orisona::TokenId, std::span<const float>) {
                    flushPending();
                    pending = true;
                });
        } catch (...) {
            record(nullptr);
            throw;
        }
        record(&result);
        flushPending();
        if (!ended.stop_requested())
            deliver(std::nullopt); // the completion information
    }

private:
    void buildCorpus(const QString& path, std::stop_token stop)
    {
#ifdef __linux__
        // Only on otherwise idle cores: a request that comes right after the load must not
        // share them with this (measured: the first piece ~0.5 s later without it).
        const sched_param idle {};
        sched_setscheduler(0, SCHED_IDLE, &idle);
#endif
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcEngine).noquote() << QStringLiteral("lookup decoding without the Bible: cannot read %1").arg(path);
            return;
        }
        const QByteArray json = file.readAll();
        try {
            auto corpus = orisona::LookupCorpus::fromBible(
                *m_model->tokenizer(), std::string_view(json.constData(), std::size_t(json.size())), stop);
            if (!corpus)
                return;
            qCInfo(lcEngine).noquote() << QStringLiteral("lookup decoding: %1 Bible tokens indexed in %2 s (%3 MiB)")
                                              .arg(corpus->tokenCount())
                                              .arg(corpus->buildSeconds(), 0, 'f', 2)
                                              .arg(double(corpus->memoryBytes()) / 1048576.0, 0, 'f', 1);
            std::lock_guard lock(m_mutex);
            m_corpus = std::move(corpus);
        } catch (const std::exception& e) {
            qCWarning(lcEngine).noquote() << QStringLiteral("lookup decoding without the Bible: %1").arg(QString::fromUtf8(e.what()));
        }
    }

    std::shared_ptr<const orisona::Model> m_model;
    orisona::Session m_session;
    std::function<QDate()> m_today;
    const orisona::PrefixCacheStore m_store;
    // Declared after the session it works on, so it stops before the session goes.
    orisona::PrefixPrimer m_primer;
    const bool m_lookup;
    const std::shared_ptr<const orisona::VerseReferences> m_verseReferences;
    mutable std::mutex m_mutex;
    ContainerStatistics m_statistics;
    QString m_systemPrompt;
    QDate m_primedDay;
    std::filesystem::path m_prefixFile;
    // Used by generate() only, which the engine calls on one thread at a time.
    orisona::DraftPolicy m_draftPolicy;
    std::shared_ptr<const orisona::LookupCorpus> m_corpus; // under m_mutex
    // Last: it reads the members above, so it starts after and stops (asked by its stop token)
    // before them.
    std::jthread m_corpusBuilder;
};

} // namespace

ContainerStatistics localContainerStatistics(const ModelContainer& container)
{
    if (const auto* local = dynamic_cast<const LocalModelContainer*>(&container))
        return local->statistics();
    return {};
}

namespace LocalModel {

std::filesystem::path defaultModelsFolder()
{
    const QString relative = QStringLiteral("OrisonaDesk/Models");
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty() || !QDir().mkpath(base))
        base = QStandardPaths::standardLocations(QStandardPaths::GenericCacheLocation).value(0);
    const QString folder = QDir(base).filePath(relative);
    QDir().mkpath(folder); // a failure shows as a failed download
    return std::filesystem::path(folder.toStdString());
}

std::filesystem::path packedWeightsFile(const std::filesystem::path& modelFolder)
{
    // Beside the weights, so a newer copy of the repository takes its own and the old one goes
    // with the old copy.
    return modelFolder / "model.orisona-packed";
}

std::filesystem::path prefixCacheFolder(const std::filesystem::path& modelsFolder)
{
    return modelsFolder / "prefix-cache";
}

namespace {

// Downloads what is missing of the request's model through `hub` and loads it.
std::shared_ptr<ModelContainer> load(const Options& options, orisona::HubClient& hub, const ModelLoadRequest& request)
{
    const std::filesystem::path modelsFolder = hub.options().modelsDir;
    const std::string repo = request.configuration.modelId.toStdString();
    const std::stop_token& cancel = request.stop;
    auto fetch = [&] {
        const orisona::HubSnapshot snapshot = hub.download(repo, request.revision.toStdString(),
            [&](const orisona::HubProgress& p) {
                if (request.progress)
                    request.progress({ phaseOf(p.phase), qint64(p.bytesDone), qint64(p.bytesTotal) });
            },
            cancel);
        if (snapshot.offline)
            qCInfo(lcEngine).noquote() << QStringLiteral("the model hub cannot be used (%1); using the complete copy in %2")
                                              .arg(QString::fromStdString(snapshot.offlineReason),
                                                  QString::fromStdString(snapshot.directory.string()));
        if (cancel.stop_requested())
            throw orisona::HubError(orisona::HubError::Kind::Cancelled, "the load was cancelled");
        return snapshot;
    };
    orisona::HubSnapshot snapshot = fetch();

    orisona::LoadOptions loadOptions;
    loadOptions.compute = options.compute;
    loadOptions.cancel = cancel;
    // Before the download is removed, the packed form is checked in full.
    loadOptions.verifyPackedWeights = true;
    auto loadModel = [&] {
        loadOptions.packedWeights = packedWeightsFile(snapshot.directory);
        return orisona::Model::load(snapshot.directory, loadOptions);
    };
    std::shared_ptr<const orisona::Model> model;
    try {
        model = loadModel();
    } catch (const orisona::PackedWeightsError& e) {
        // The packed weights stand in for the download and are damaged: the hub's copy of the
        // weights is fetched again and packed anew.
        qCWarning(lcEngine).noquote() << QString::fromStdString(e.what());
        hub.discardReplacement(repo, snapshot.commit, kWeightsFile, cancel);
        snapshot = fetch();
        model = loadModel();
    }
    // One copy of the weights on disk: once the packed form is written and checked, it replaces
    // the download in the copy's manifest and the download goes.
    if (const auto packed = model->packedWeights();
        packed && packed->verified && std::filesystem::exists(snapshot.directory / kWeightsFile)) {
        try {
            // What the manifest records is the file that was checked (its descriptor's fstat).
            hub.replaceFile(repo, snapshot.commit, kWeightsFile, packed->path.filename().string(), packed->checksum,
                orisona::FileStamp { packed->device, packed->inode, packed->size, packed->modified }, cancel);
        } catch (const orisona::HubError& e) {
            // The model is loaded; the download stays until a later load records the replacement.
            qCWarning(lcEngine).noquote() << QString::fromStdString(e.what());
        }
    }

    orisona::SessionOptions sessionOptions;
    sessionOptions.compute = options.compute;
    sessionOptions.maxContextTokens = options.contextTokens;
    // The per-batch scratch is what the session keeps for reuse: a batch size that fits the
    // cache limit (the KV cache is the conversation itself, not a cache of reusable buffers).
    if (request.cacheLimitBytes > 0) {
        const std::uint64_t perToken = std::max<std::uint64_t>(1, scratchBytesPerToken(model->config()));
        sessionOptions.prefillChunk = int(std::clamp<std::uint64_t>(request.cacheLimitBytes / perToken, 1, 512));
    }
    orisona::PrefixCacheStore store(prefixCacheFolder(modelsFolder), snapshot.identity);
    std::function<QDate()> today = options.today ? options.today : [] { return QDate::currentDate(); };
    return std::make_shared<LocalModelContainer>(
        model, sessionOptions, std::move(store), std::move(today), options.lookupText, options.lookup,
        options.verseReferences);
}

} // namespace

ModelLoader loader(Options options)
{
    if (!options.compute)
        options.compute = std::make_shared<orisona::ComputeContext>();
    struct Shared {
        Options options;
        std::mutex mutex;
        // Created at the first load, shared by every later one.
        std::unique_ptr<orisona::HubClient> hub;
    };
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    return [shared](const ModelLoadRequest& request) {
        std::lock_guard lock(shared->mutex);
        if (!shared->hub) {
            orisona::HubOptions hubOptions;
            hubOptions.endpoint = shared->options.endpoint;
            hubOptions.caFile = shared->options.caFile;
            hubOptions.modelsDir = shared->options.modelsFolder.empty() ? defaultModelsFolder()
                                                                        : shared->options.modelsFolder;
            // Packed weights whose time or size changed (a copy, a restore) are read in full and
            // kept when they still hold what was recorded.
            hubOptions.checkReplacement = orisona::packedWeightsChecker();
            // The conventions users of the hub already have: HF_ENDPOINT (unless an endpoint
            // is given), HF_HUB_OFFLINE, and a copy in their Hugging Face cache.
            shared->hub = std::make_unique<orisona::HubClient>(orisona::HubClient::withEnvironment(hubOptions));
        }
        return load(shared->options, *shared->hub, request);
    };
}

} // namespace LocalModel
