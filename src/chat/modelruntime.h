#pragma once

#include "chat/engineloadprogress.h"
#include "chat/modelconfiguration.h"
#include "model/chatmessage.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

// What the local model engine needs from a language-model runtime. Every call runs on the
// engine's worker thread, one at a time; errors are thrown as std::exception whose what() names
// the cause (file, HTTP status, failed check).

// The sampling settings of one reply.
struct GenerationParameters {
    float temperature = 0.6f;
    float topP = 1.0f; // 1: no nucleus cut
    std::optional<float> repetitionPenalty; // none: no penalty
    int repetitionContextSize = 20;
};

// A loaded model: weights, tokenizer and chat template, used exclusively by one call at a time.
// The preparation calls below may come from any thread and return at once; their work runs in
// the background and yields to generate().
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

class ModelRuntime {
public:
    using ProgressCallback = std::function<void(const EngineLoadProgress&)>;
    virtual ~ModelRuntime() = default;

    // Bounds the memory the runtime keeps for reuse between calls (scratch buffers, arenas).
    virtual void setCacheLimit(std::uint64_t bytes) = 0;
    // Downloads what is missing of `configuration.modelId` at `revision` and loads it. Reports
    // progress through `progress` (any thread); gives up soon after stop is requested on `cancel`.
    virtual std::shared_ptr<ModelContainer> load(const ModelConfiguration& configuration, const QString& revision,
        const ProgressCallback& progress, std::stop_token cancel)
        = 0;
};
