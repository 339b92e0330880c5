/*
 * Fetches a model from the hub, loads it and wraps it in a container that streams replies to chat
 * messages. load() goes from snapshot to model to session, because each step needs the result of
 * the one before. The container keeps a single session for its whole life, and generate() renders
 * the messages to text, encodes them and runs the tokens through that session. The mutex covers
 * only the creation of the hub client and the cache limit, so downloads and model loads run
 * outside it.
 */
#include "chat/localmodelruntime.h"

#include "orisona/compute.h"
#include "orisona/generator.h"
#include "orisona/hub.h"
#include "orisona/model.h"
#include "orisona/session.h"
#include "orisona/tokenizer.h"

#include <QDir>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcEngine)

namespace {

// The end of the download maps to Loading, since load() still has to read the model after it.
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
    // Reached only by a value outside the enumerators above.
    return EngineLoadProgress::Phase::Listing;
}

// Bytes of scratch one prompt token needs in a Session (its per-batch float buffers).
std::uint64_t scratchBytesPerToken(const orisona::ModelConfig& c)
{
    // Widened to 64 bits before multiplying, so large configurations cannot overflow int.
    const std::uint64_t q = std::uint64_t(c.numHeads) * std::uint64_t(c.headDim);
    const std::uint64_t kv = std::uint64_t(c.numKvHeads) * std::uint64_t(c.headDim);
    // With 4 heads of 256, 1 key/value head, hidden size 1152 and intermediate size 6912: q is
    // 1024, kv is 256, the sum is 20096 floats, and at 4 bytes each that makes 80384 bytes per
    // token.
    return 4 * (3 * std::uint64_t(c.hiddenSize) + 2 * q + 2 * kv + 2 * std::uint64_t(c.intermediateSize)
                   + std::uint64_t(c.headDim));
}

class LocalModelContainer : public ModelContainer {
public:
    // The model is copied into m_model, not moved, because the initialisers after it still read
    // the parameter.
    LocalModelContainer(std::shared_ptr<const orisona::Model> model, const orisona::SessionOptions& options)
        : m_model(model)
        , m_session(model, options)
        , m_warmer(model)
    {
    }

    // Throws before any event when the tokenizer or chat template is absent. The stop flag works
    // both ways: the caller sets it to end the reply, and it is set here when onEvent returns
    // false. Nothing here clears it, so it must be false again before the next request.
    void generate(const QList<ChatMessage>& messages, const GenerationParameters& parameters,
        const std::function<bool(const std::optional<QString>& chunk)>& onEvent, std::atomic<bool>& stop) override
    {
        std::vector<orisona::Message> chat;
        chat.reserve(std::size_t(messages.size()));
        for (const ChatMessage& m : messages)
            chat.push_back({ ChatMessage::roleRawValue(m.role).toStdString(), m.content.toStdString() });
        orisona::GenerationOptions options;
        options.temperature = parameters.temperature;
        options.topP = parameters.topP;
        options.cancel = &stop;
        // No step limit here: the engine counts the events and stops the reply itself.
        options.maxSteps = 0;
        const orisona::Model& model = *m_model;
        if (!model.tokenizer() || !model.chatTemplate())
            throw orisona::ModelError("the model was loaded without its tokenizer; cannot generate text");
        orisona::RenderOptions render;
        render.addGenerationPrompt = true;
        render.bosToken = model.bosToken();
        // The template is given the BOS token and writes the special tokens itself, so encode()
        // must not add them a second time.
        const std::vector<orisona::TokenId> prompt
            = model.tokenizer()->encode(model.chatTemplate()->render(chat, render), /*addSpecialTokens=*/false);

        // One event per sampled token: its text, or nullopt when it completes no character yet
        // (so a reply that shows little text is still bounded by the engine's count).
        bool pending = false;
        auto deliver = [&](const std::optional<QString>& chunk) {
            if (!onEvent(chunk))
                stop.store(true);
        };
        auto flushPending = [&] {
            // The flag is cleared before the event goes out, so one token is never reported twice.
            if (std::exchange(pending, false))
                deliver(std::nullopt);
        };
        // Example: token A completes no character and token B completes one. A sets pending; B's
        // token callback first sends nullopt for A and sets pending again; B's piece then clears
        // it and sends the text. That makes two events for two tokens.
        orisona::generateTokens(
            m_session, prompt, options,
            [&](std::string_view piece) {
                pending = false;
                deliver(QString::fromUtf8(piece.data(), qsizetype(piece.size())));
            },
            [&](orisona::TokenId, std::span<const float>) {
                flushPending();
                pending = true;
            });
        // A final token without text has no successor to flush it, so it is reported here. If
        // onEvent declines that event, the completion event is skipped too.
        flushPending();
        if (!stop.load())
            deliver(std::nullopt); // the completion information
    }

private:
    std::shared_ptr<const orisona::Model> m_model;
    orisona::Session m_session;
    // Keeps the weights resident while the app idles between questions.
    orisona::WeightWarmer m_warmer;
};

} // namespace

LocalModelRuntime::LocalModelRuntime(Options options)
    : m_options(std::move(options))
{
    // Filled in once here, so every load shares the same compute context.
    if (!m_options.compute)
        m_options.compute = std::make_shared<orisona::ComputeContext>();
}

LocalModelRuntime::~LocalModelRuntime() = default;

std::filesystem::path LocalModelRuntime::defaultModelsFolder()
{
    const QString relative = QStringLiteral("OrisonaDesk/Models");
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // mkpath also succeeds for a folder that already exists, so the cache location is used only
    // when the data folder is unknown or cannot be created.
    if (base.isEmpty() || !QDir().mkpath(base))
        base = QStandardPaths::standardLocations(QStandardPaths::GenericCacheLocation).value(0);
    const QString folder = QDir(base).filePath(relative);
    QDir().mkpath(folder); // a failure shows as a failed download
    return std::filesystem::path(folder.toStdString());
}

std::filesystem::path LocalModelRuntime::packedWeightsFile(const std::filesystem::path& modelFolder)
{
    // Beside the weights, so a newer copy of the repository takes its own and the old one goes
    // with the old copy.
    return modelFolder / "model.orisona-packed";
}

// Takes effect at the next load; a container already made keeps its batch size. Zero leaves the
// session's default.
void LocalModelRuntime::setCacheLimit(std::uint64_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_cacheLimit = bytes;
}

std::shared_ptr<ModelContainer> LocalModelRuntime::load(const ModelConfiguration& configuration,
    const QString& revision, const ProgressCallback& progress, const std::atomic<bool>& cancel)
{
    orisona::HubClient* hub = nullptr;
    std::uint64_t cacheLimit = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_hub) {
            orisona::HubOptions hubOptions;
            hubOptions.endpoint = m_options.endpoint;
            hubOptions.caFile = m_options.caFile;
            hubOptions.modelsDir
                = m_options.modelsFolder.empty() ? defaultModelsFolder() : m_options.modelsFolder;
            m_hub = std::make_unique<orisona::HubClient>(hubOptions);
        }
        // The client is created once and then kept, so the pointer stays usable after the lock is
        // released.
        hub = m_hub.get();
        cacheLimit = m_cacheLimit;
    }
    const std::string repo = configuration.modelId.toStdString();
    const orisona::HubSnapshot snapshot = hub->download(repo, revision.toStdString(),
        [&](const orisona::HubProgress& p) {
            if (progress)
                progress({ phaseOf(p.phase), qint64(p.bytesDone), qint64(p.bytesTotal) });
        },
        &cancel);
    if (snapshot.offline)
        qCInfo(lcEngine).noquote() << QStringLiteral("the model hub cannot be used (%1); using the complete copy in %2")
                                          .arg(QString::fromStdString(snapshot.offlineReason),
                                              QString::fromStdString(snapshot.directory.string()));
    // The load options below carry no cancel flag, so this is the last point where a cancel takes
    // effect.
    if (cancel.load())
        throw orisona::HubError(orisona::HubError::Kind::Cancelled, "the load was cancelled");

    orisona::LoadOptions loadOptions;
    loadOptions.compute = m_options.compute;
    loadOptions.packedWeights = packedWeightsFile(snapshot.directory);
    std::shared_ptr<const orisona::Model> model = orisona::Model::load(snapshot.directory, loadOptions);

    orisona::SessionOptions sessionOptions;
    sessionOptions.compute = m_options.compute;
    sessionOptions.maxContextTokens = m_options.contextTokens;
    // The per-batch scratch is what the session keeps for reuse: a batch size that fits the
    // cache limit (the KV cache is the conversation itself, not a cache of reusable buffers).
    if (cacheLimit > 0) {
        // At least 1, so the division below cannot be by zero.
        const std::uint64_t perToken = std::max<std::uint64_t>(1, scratchBytesPerToken(model->config()));
        // At 80384 bytes per token, a 20 MiB limit gives 260 tokens and 64 MiB gives 834, cut to
        // 512. A limit smaller than one token's scratch still gives 1.
        sessionOptions.prefillChunk = int(std::clamp<std::uint64_t>(cacheLimit / perToken, 1, 512));
    }
    return std::make_shared<LocalModelContainer>(model, sessionOptions);
}
