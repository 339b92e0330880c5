#include "chat/mlxllmengine.h"

#include "chat/callqueue.h"

#include <QCoroTimer>
#include <QDateTime>
#include <QLoggingCategory>

#include <coroutine>
#include <exception>
#include <optional>

Q_LOGGING_CATEGORY(lcEngine, "orisona.engine")

namespace {

class SteadyClock : public EngineClock {
public:
    // Qt timers run on the monotonic clock.
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(duration);
        co_await timer;
    }
};

// What a job on the worker gave: its value, or the text of what it threw.
template <class R> struct Outcome {
    std::optional<R> value;
    QString error;
};

// Awaited, runs `job` on the worker and gives its outcome. The outcome waits in the awaiting
// coroutine, not in a shared result, which would keep a loaded model alive after its engine has
// gone. The coroutine is resumed through its thread's CallQueue: after every call the job posted
// there before it ended (its load progress), and with everything the job wrote visible.
template <class R> class OnWorker {
public:
    OnWorker(WorkerThread& worker, std::function<R()> job)
        : m_worker(worker)
        , m_job(std::move(job))
    {
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        CallQueue* back = CallQueue::forCurrentThread();
        // The awaiter lives in the suspended coroutine's frame, which stays until it is resumed.
        m_worker.post([this, awaiting, back] {
            try {
                m_outcome.value = m_job();
            } catch (const std::exception& e) {
                m_outcome.error = QString::fromUtf8(e.what());
            } catch (...) {
                m_outcome.error = QStringLiteral("unknown error");
            }
            // What the job holds goes here, on the worker, before the coroutine goes on.
            m_job = nullptr;
            back->post([awaiting] { awaiting.resume(); });
        });
    }
    Outcome<R> await_resume() { return std::move(m_outcome); }

private:
    WorkerThread& m_worker;
    std::function<R()> m_job;
    Outcome<R> m_outcome;
};

} // namespace

QString MLXLLMEngine::loadFailedText()
{
    return QStringLiteral("Couldn't load the model. Check your internet connection and try again.");
}

QString MLXLLMEngine::notAvailableText()
{
    return QStringLiteral("The local model is not available.");
}

MLXLLMEngine::MLXLLMEngine(
    ModelConfiguration configuration, ModelLoader load, std::shared_ptr<EngineClock> clock, QObject* parent)
    : LLMEngine(parent)
    , m_configuration(std::move(configuration))
    , m_load(std::move(load))
    , m_clock(clock ? std::move(clock) : std::make_shared<SteadyClock>())
    , m_worker("orisona-engine")
{
    m_midnight.setSingleShot(true);
    connect(&m_midnight, &QTimer::timeout, this, &MLXLLMEngine::primeSystemPrompt);
}

MLXLLMEngine::~MLXLLMEngine()
{
    m_shutdown.request_stop();
    m_worker.finish();
}

QCoro::Task<> MLXLLMEngine::loadModel()
{
    return load(this);
}

QCoro::Task<> MLXLLMEngine::load(QPointer<MLXLLMEngine> engine)
{
    if (!engine || engine->m_container || engine->state().isLoading())
        co_return;
    engine->setState(EngineState::loading());
    engine->setLoadProgress({ EngineLoadProgress::Phase::Listing, 0, 0 });

    for (int attempt = 1;; ++attempt) {
        // Progress from the worker reaches the engine on this thread, through the queue that
        // also resumes this coroutine once the attempt ends: none arrives after that.
        CallQueue* back = CallQueue::forCurrentThread();
        ModelLoadRequest request;
        request.configuration = engine->m_configuration;
        request.revision = revision;
        // The cache limit is given to each attempt that passed the guards.
        request.cacheLimitBytes = cacheLimitBytes;
        request.progress = [back, engine](const EngineLoadProgress& progress) {
            back->post([engine, progress] {
                if (engine)
                    engine->setLoadProgress(progress);
            });
        };
        request.stop = engine->m_shutdown.get_token();
        std::function<std::shared_ptr<ModelContainer>()> attemptLoad = [load = engine->m_load, request] {
            if (request.stop.stop_requested())
                throw std::runtime_error("the engine has gone");
            return load(request);
        };
        // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries
        // twice (the captured shared_ptr lost a reference per attempt).
        OnWorker<std::shared_ptr<ModelContainer>> loaded(engine->m_worker, std::move(attemptLoad));
        auto outcome = co_await loaded;
        if (!engine)
            co_return;
        if (outcome.value && *outcome.value) {
            engine->m_container = *outcome.value;
            Q_EMIT engine->containerChanged();
            engine->setLoadProgress({ EngineLoadProgress::Phase::Done, engine->loadProgress().bytesTotal(),
                engine->loadProgress().bytesTotal() });
            engine->setState(EngineState::ready());
            engine->primeSystemPrompt();
            co_return;
        }
        const QString cause = outcome.error.isEmpty() ? QStringLiteral("the runtime returned no model") : outcome.error;
        qCWarning(lcEngine).noquote() << QStringLiteral("loading %1 failed (attempt %2 of %3): %4")
                                             .arg(engine->m_configuration.modelId)
                                             .arg(attempt)
                                             .arg(loadAttempts)
                                             .arg(cause);
        if (attempt >= loadAttempts) {
            engine->setLoadProgress({ EngineLoadProgress::Phase::Done, engine->loadProgress().bytesDone(),
                engine->loadProgress().bytesTotal() });
            engine->setState(EngineState::failed(loadFailedText()));
            co_return;
        }
        std::shared_ptr<EngineClock> clock = engine->m_clock;
        co_await clock->sleep(std::chrono::seconds(2 * attempt));
        // Loaded by another caller meanwhile: nothing left to do, and the state is theirs.
        if (!engine || engine->m_container)
            co_return;
    }
}

void MLXLLMEngine::setSystemPrompt(const QString& systemPrompt)
{
    if (systemPrompt == m_systemPrompt)
        return;
    m_systemPrompt = systemPrompt;
    primeSystemPrompt();
}

void MLXLLMEngine::primeSystemPrompt()
{
    if (!m_container || m_systemPrompt.isEmpty())
        return;
    // Again just after the next midnight: the date line of the template changes then.
    const QDateTime now = QDateTime::currentDateTime();
    m_midnight.start(std::chrono::milliseconds(
        std::max<qint64>(1000, now.msecsTo(now.date().addDays(1).startOfDay()) + 1000)));
    // Returns at once (tokenizing the prompt takes milliseconds); the priming runs on the
    // container's background thread and yields to any request.
    try {
        m_container->primeSystemPrompt(m_systemPrompt);
    } catch (const std::exception& e) {
        qCWarning(lcEngine).noquote() << "the system prompt cannot be prepared:" << e.what();
    }
}

void MLXLLMEngine::cancel()
{
    LLMEngine::cancel();
    // `generating` is settled; the cancelled reply's end must leave the state to whoever is next.
    m_stateOwner.reset();
}

void MLXLLMEngine::warmUp()
{
    if (m_container)
        m_container->warm();
}

void MLXLLMEngine::prepareRequest(const QList<ChatMessage>& messages)
{
    if (!m_container || !state().isReady())
        return;
    // Queued before any request sent after it, which then supersedes it. Only the newest draft
    // is tokenized: one the worker has not reached yet when the next arrives is skipped.
    const std::uint64_t draft = ++m_latestDraft;
    m_worker.post([container = m_container.get(), messages, draft, latest = &m_latestDraft,
                       shutdown = m_shutdown.get_token()] {
        if (latest->load() != draft || shutdown.stop_requested())
            return;
        try {
            container->prefetch(messages);
        } catch (const std::exception& e) {
            qCWarning(lcEngine).noquote() << "the draft cannot be prepared:" << e.what();
        }
    });
}

GenerationStream MLXLLMEngine::generate(const QList<ChatMessage>& messages)
{
    auto [stream, writer] = GenerationStream::create();
    auto task = std::make_shared<GenerationTask>();
    setGenerationTask(task);
    run(this, messages, task, writer);
    return stream;
}

QCoro::Task<> MLXLLMEngine::run(QPointer<MLXLLMEngine> engine, QList<ChatMessage> messages,
    std::shared_ptr<GenerationTask> task, StreamWriter writer)
{
    co_await engine_await::NextTurn();
    if (!engine) {
        writer.finish();
        co_return;
    }
    if (!engine->m_container)
        co_await load(engine);
    if (!engine) {
        writer.finish();
        co_return;
    }
    if (!engine->m_container) {
        const EngineState state = engine->state();
        task->markFinished();
        writer.fail(EngineError::notReady(state.isFailed() ? state.message() : notAvailableText()));
        co_return;
    }
    // Cancelled before the reply started: cancel() has already settled the state.
    if (task->isCancelled()) {
        task->markFinished();
        writer.finish();
        co_return;
    }

    engine->setState(EngineState::generating());
    // This reply owns `generating` until its end, or until cancel() or a later reply takes it.
    engine->m_stateOwner = task;
    GenerationParameters parameters;
    parameters.temperature = engine->m_configuration.temperature;
    const int limit = engine->m_configuration.maxOutputTokens;
    // The engine waits for its worker before it goes, so the job may use its container.
    ModelContainer* container = engine->m_container.get();
    // The reply's one stop token: cancel() requests stop on it, and so does the engine going
    // (linked here, while the reply runs). The runtime checks it, also while it computes the
    // prompt.
    const std::stop_callback onShutdown(engine->m_shutdown.get_token(), [task] { task->requestStop(); });
    const std::stop_token stop = task->stopToken();
    std::function<bool()> produce = [container, messages, parameters, limit, stop, writer] {
            if (stop.stop_requested())
                return true;
            int events = 0;
            container->generate(
                messages, parameters,
                [&](const std::optional<QString>& chunk) {
                    if (stop.stop_requested())
                        return false;
                    if (chunk)
                        writer.write(*chunk);
                    return ++events < limit;
                },
                stop);
            return true;
        };
    OnWorker<bool> reply(engine->m_worker, std::move(produce));
    auto outcome = co_await reply;
    task->markFinished();
    if (!engine) {
        writer.finish();
        co_return;
    }
    // Only the state this reply set is its to end: a cancelled reply's end comes after cancel()
    // made the engine `ready`, possibly while a later reply is `generating`.
    if (engine->m_stateOwner == task) {
        engine->m_stateOwner.reset();
        if (engine->state().isGenerating())
            engine->setState(EngineState::ready());
    }
    if (!outcome.value) {
        qCWarning(lcEngine).noquote() << "generation failed:" << outcome.error;
        writer.fail(EngineError::runtimeFailure(outcome.error));
    } else {
        writer.finish();
    }
}
