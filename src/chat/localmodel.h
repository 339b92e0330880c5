#pragma once

#include "chat/engineloadprogress.h"
#include "chat/modelconfiguration.h"
#include "model/chatmessage.h"

#include <QDate>
#include <QList>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace orisona {
class ComputeContext;
class VerseReferences;
}

// What the local model engine works with: a loaded model, and the function that loads one. The
// engine calls both on its worker thread, one call at a time; errors are thrown as
// std::exception whose what() names the cause (file, HTTP status, failed check).

// The sampling settings of one reply.
struct GenerationParameters {
    float temperature = 0.6f;
    float topP = 1.0f; // 1: no nucleus cut
    std::optional<float> repetitionPenalty; // none: no penalty
    int repetitionContextSize = 20;
};

// A loaded model: weights, tokenizer and chat template, used exclusively by one call at a time.
// The preparation calls below may come from any thread and return at once; their work runs in
// the background and yields to generate(). LocalModel::loader() makes the app's; the engine's
// tests give their own.
class ModelContainer {
public:
    virtual ~ModelContainer() = default;

    // Prepares (computes or reads from disk) the beginning every request with this system
    // prompt shares today, so that a request computes only what follows it.
    virtual void primeSystemPrompt(const QString& systemPrompt) { Q_UNUSED(systemPrompt); }
    // Brings the weights and the prepared prefix back into memory: the user is about to ask.
    // Prepares the system prompt again first when the day has changed since.
    virtual void warm() { }
    // The request that sending the draft being typed would make: computed in the background
    // (yielding to generate()), so that at the send only what changed since is left to compute.
    // Speculative: a request reuses only what it shares with it.
    virtual void prefetch(const QList<ChatMessage>& messages) { Q_UNUSED(messages); }
    // Returns once no background preparation is running or pending.
    virtual void waitUntilIdle() const { }

    // Applies the model's chat template to `messages` and generates the reply. Calls `onEvent`
    // for every generation event in order: a text chunk, or nullopt for an event of another kind
    // (the completion information). Stops when the reply ends, when onEvent returns false, or
    // soon after stop is requested on `stop` (from any thread; also while the prompt is computed).
    virtual void generate(const QList<ChatMessage>& messages, const GenerationParameters& parameters,
        const std::function<bool(const std::optional<QString>& chunk)>& onEvent, std::stop_token stop)
        = 0;
};

// One attempt to load the configured model.
struct ModelLoadRequest {
    ModelConfiguration configuration; // modelId is the hub repository
    QString revision;
    // What the model may keep for reuse between calls (scratch buffers); 0: no bound.
    std::uint64_t cacheLimitBytes = 0;
    // Progress of the download and the load, from the calling thread.
    std::function<void(const EngineLoadProgress&)> progress;
    // The load gives up soon after stop is requested on it.
    std::stop_token stop;
};

// Downloads what is missing of the request's model and loads it; throws when it cannot.
using ModelLoader = std::function<std::shared_ptr<ModelContainer>(const ModelLoadRequest&)>;

// The model of this project's runtime (runtime/): the hub client downloads into the models
// folder, Model::load maps the copy's packed weights file (writing it from model.safetensors at
// the first load, after which it replaces the download in the copy's manifest and the download
// is removed; damaged, it is discarded and the weights are fetched again), and one Session on the
// process's compute threads, kept with its prefix primer across requests, generates. No Qt
// beyond the strings it is handed.
namespace LocalModel {

struct Options {
    // Where models are kept; empty = defaultModelsFolder(), computed at the first load.
    std::filesystem::path modelsFolder;
    // Empty = HF_ENDPOINT when set, else the endpoint this build was configured with.
    std::string endpoint;
    // Certificate authorities to trust instead of the system's (tests).
    std::filesystem::path caFile;
    // The process's compute threads; null = a context of every available core.
    std::shared_ptr<orisona::ComputeContext> compute;
    // KV cache capacity of the session in tokens (prompt plus reply).
    int contextTokens = 4096;
    // The day the chat template's date line shows; empty = the local calendar day.
    std::function<QDate()> today;
    // A Bible in the app's JSON layout (a file or resource path) whose text lookup decoding
    // drafts from, indexed after each load on a thread of its own; empty = none.
    QString lookupText = QStringLiteral(":/orisona/resources/bible_en_kjv.json");
    // Lookup decoding (the same replies in fewer passes); off only to compare with it.
    bool lookup = true;
    // Reads the verse references replies write, in the language of `lookupText`: a quotation
    // that follows one is drafted from the cited verse. Null: quotations are found by their words.
    std::shared_ptr<const orisona::VerseReferences> verseReferences = {};
};

// The loader of the local model. Its hub client is created at the first load and shared by
// every later one; its loads run one at a time.
ModelLoader loader(Options options);

// "OrisonaDesk/Models" under the user's application data folder (created), or under the cache
// folder when that cannot be created.
std::filesystem::path defaultModelsFolder();
// The packed weights file kept beside a copy's files.
std::filesystem::path packedWeightsFile(const std::filesystem::path& modelFolder);
// Where the system prompts' KV caches are kept: a folder of their own in the models folder.
std::filesystem::path prefixCacheFolder(const std::filesystem::path& modelsFolder);

} // namespace LocalModel
