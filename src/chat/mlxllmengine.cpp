#include "chat/mlxllmengine.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLoggingCategory>
#include <QMetaObject>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

Q_LOGGING_CATEGORY(lcEngine, "orisona.engine")

namespace {

class SteadyClock : public EngineClock {
public:
    // Qt timers run on the monotonic clock.
    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        GenerationTask timerOnly;
        co_await timerOnly.pause(duration);
    }
};

} // namespace

// One thread running jobs in the order they were posted. Jobs still queued when it is destroyed
// are not run; their `abandon` is called instead (after the thread has ended).
class MLXLLMEngine::Worker {
public:
    struct Job {
        std::function<void()> run;
        std::function<void()> abandon;
    };

    Worker()
        : m_thread([this] { loop(); })
    {
    }
    ~Worker()
    {
        std::deque<Job> left;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            left.swap(m_jobs);
        }
        m_wake.notify_all();
        m_thread.join();
        for (Job& job : left)
            job.abandon();
    }

    void post(Job job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }

    // Awaitable: runs `fn` on the worker and resumes the awaiting coroutine on the main thread
    // with its result, or with the text of what it threw.
    template <class R> class Call {
    public:
        struct Outcome {
            std::optional<R> value;
            QString error;
        };
        Call(Worker* worker, std::function<R()> fn)
            : m_worker(worker)
            , m_fn(std::move(fn))
            , m_outcome(std::make_shared<Outcome>())
        {
        }
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> awaiting)
        {
            auto resume = [awaiting] {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
            };
            m_worker->post({ [fn = std::move(m_fn), outcome = m_outcome, resume] {
                                try {
                                    outcome->value = fn();
                                } catch (const std::exception& e) {
                                    outcome->error = QString::fromUtf8(e.what());
                                } catch (...) {
                                    outcome->error = QStringLiteral("unknown error");
                                }
                                resume();
                            },
                [outcome = m_outcome, resume] {
                    outcome->error = QStringLiteral("the engine has gone");
                    resume();
                } });
        }
        Outcome await_resume() { return std::move(*m_outcome); }

    private:
        Worker* m_worker;
        std::function<R()> m_fn;
        std::shared_ptr<Outcome> m_outcome;
    };

private:
    void loop()
    {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
                if (m_stop)
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job.run();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

QString MLXLLMEngine::loadFailedText()
{
    return QStringLiteral("Couldn't load the model. Check your internet connection and try again.");
}

QString MLXLLMEngine::notAvailableText()
{
    return QStringLiteral("The local model is not available.");
}

MLXLLMEngine::MLXLLMEngine(ModelConfiguration configuration, std::shared_ptr<ModelRuntime> runtime,
    std::shared_ptr<EngineClock> clock, QObject* parent)
    : LLMEngine(parent)
    , m_configuration(std::move(configuration))
    , m_runtime(std::move(runtime))
    , m_clock(clock ? std::move(clock) : std::make_shared<SteadyClock>())
    , m_worker(std::make_unique<Worker>())
{
    m_midnight.setSingleShot(true);
    connect(&m_midnight, &QTimer::timeout, this, &MLXLLMEngine::primeSystemPrompt);
}

MLXLLMEngine::~MLXLLMEngine()
{
    m_shutdown.request_stop();
    m_worker.reset();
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
        std::shared_ptr<ModelRuntime> runtime = engine->m_runtime;
        const ModelConfiguration configuration = engine->m_configuration;
        const std::stop_token shutdown = engine->m_shutdown.get_token();
        // Progress from the worker reaches the engine on the main thread; the engine outlives
        // every job of its worker, so the pointer is valid whenever the job posts.
        MLXLLMEngine* target = engine.data();
        // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries
        // twice (the captured shared_ptr lost a reference per attempt).
        std::function<std::shared_ptr<ModelContainer>()> attemptLoad = [runtime, configuration, shutdown, target] {
                // The cache limit is set before each attempt that passed the guards.
                runtime->setCacheLimit(cacheLimitBytes);
                return runtime->load(configuration, revision,
                    [target](const EngineLoadProgress& progress) {
                        QMetaObject::invokeMethod(
                            target, [target, progress] { target->setLoadProgress(progress); }, Qt::QueuedConnection);
                    },
                    shutdown);
            };
        Worker::Call<std::shared_ptr<ModelContainer>> call(engine->m_worker.get(), std::move(attemptLoad));
        auto outcome = co_await call;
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
    m_worker->post({ [container = m_container, messages, draft, latest = &m_latestDraft] {
                        if (latest->load() != draft)
                            return;
                        try {
                            container->prefetch(messages);
                        } catch (const std::exception& e) {
                            qCWarning(lcEngine).noquote() << "the draft cannot be prepared:" << e.what();
                        }
                    },
        [] { } });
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
    GenerationParameters parameters;
    parameters.temperature = engine->m_configuration.temperature;
    const int limit = engine->m_configuration.maxOutputTokens;
    std::shared_ptr<ModelContainer> container = engine->m_container;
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
    Worker::Call<bool> call(engine->m_worker.get(), std::move(produce));
    auto outcome = co_await call;
    task->markFinished();
    if (!engine) {
        writer.finish();
        co_return;
    }
    if (engine->state().isGenerating())
        engine->setState(EngineState::ready());
    if (!outcome.value) {
        qCWarning(lcEngine).noquote() << "generation failed:" << outcome.error;
        writer.fail(EngineError::runtimeFailure(outcome.error));
    } else {
        writer.finish();
    }
}
