#pragma once

#include "chat/llmengine.h"
#include "chat/modelconfiguration.h"
#include "chat/localmodel.h"
#include "chat/workerthread.h"

#include <QCoroTask>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

// Waits between load attempts. The default one waits on the monotonic clock (a Qt timer); tests
// give their own so the pauses cost no real time.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration) = 0;
};

// The local model engine: downloads the model from the hub on first use, loads it once and keeps
// it, and turns each request into a stream of text pieces. The engine owns the loaded model (its
// session and primer with it) and does all model work on one worker thread of its own, in order; state changes and the stream's ends happen on the main
// thread. A load makes three attempts, pausing 2 s and then 4 s after a failed one; after the
// third it waits in `failed` until the next loadModel(). Each failed attempt is logged with its
// cause (category "orisona.engine"); the user sees only the two texts below.
// The container keeps one session across requests (each reuses the longest common token prefix)
// and, once loaded, prepares the system prompt set through setSystemPrompt in the background;
// warmUp() pages the model back in when a question is about to come.
class MLXLLMEngine : public LLMEngine {
    Q_OBJECT
    Q_PROPERTY(bool hasContainer READ hasContainer NOTIFY containerChanged)

public:
    static constexpr int loadAttempts = 3;
    // What the runtime may keep for reuse between calls.
    static constexpr std::uint64_t cacheLimitBytes = 268435456; // 256 MiB
    static inline const QString revision = QStringLiteral("main");
    // Payload of `failed` after the third failed attempt.
    static QString loadFailedText();
    // Why a request ends when no model is loaded and the engine is not `failed`.
    static QString notAvailableText();

    // `load` makes the model, on the engine's worker thread (LocalModel::loader() for the app);
    // `clock` times the pauses between attempts (null: the monotonic clock).
    MLXLLMEngine(ModelConfiguration configuration, ModelLoader load, std::shared_ptr<EngineClock> clock = {},
        QObject* parent = nullptr);
    // Requests stop on the load and every reply, and waits for the worker thread (a model read
    // from disk cannot be interrupted and is waited for). Work still queued then does nothing;
    // every stream ends normally.
    ~MLXLLMEngine() override;

    const ModelConfiguration& configuration() const { return m_configuration; }
    // Set once a load succeeds; never cleared.
    std::shared_ptr<ModelContainer> container() const { return m_container; }
    bool hasContainer() const { return m_container != nullptr; }

    QCoro::Task<> loadModel() override;
    GenerationStream generate(const QList<ChatMessage>& messages) override;
    // Once loaded, the container prepares this prompt in the background (again on a new day).
    void setSystemPrompt(const QString& systemPrompt) override;
    // Starts the container's warm pass (weights and the prepared prefix).
    void warmUp() override;
    // Hands the draft's request to the container on the worker thread (tokenizing it there);
    // ignored until a model is loaded and while a reply runs.
    void prepareRequest(const QList<ChatMessage>& messages) override;
    void cancel() override;

Q_SIGNALS:
    void containerChanged();

private:
    // Coroutines hold the engine weakly; they never touch it after it is gone.
    static QCoro::Task<> load(QPointer<MLXLLMEngine> engine);
    // Hands the system prompt to the container (which prepares it in the background).
    void primeSystemPrompt();
    static QCoro::Task<> run(QPointer<MLXLLMEngine> engine, QList<ChatMessage> messages,
        std::shared_ptr<GenerationTask> task, StreamWriter writer);

    ModelConfiguration m_configuration;
    ModelLoader m_load;
    std::shared_ptr<EngineClock> m_clock;
    std::shared_ptr<ModelContainer> m_container;
    // The reply whose start made the state `generating`; none once cancel() or its end settled it.
    std::shared_ptr<GenerationTask> m_stateOwner;
    // Stop is requested on it when the engine goes: a running load gives up, and every reply
    // (linked to it) stops.
    std::stop_source m_shutdown;
    // Numbers the drafts handed to the worker, which reads it.
    std::atomic<std::uint64_t> m_latestDraft { 0 };
    // The worker: one thread of the engine's own, running its jobs in the order they were queued.
    WorkerThread m_worker;
    QString m_systemPrompt;
    // Re-primes after midnight: the template's date line changes daily.
    QTimer m_midnight;
};
