#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <stop_token>

// Handle of one running generation, kept by its engine as `generationTask`. Cancelling it is a
// request: it requests stop on the reply's stop source, whose token the generation checks (from
// any thread) before each piece and hands to the runtime; a pause() in progress ends early. The object lives on the thread that created it (the main
// thread); cancel() and pause() are called there.
class GenerationTask : public QObject {
    Q_OBJECT

public:
    explicit GenerationTask(QObject* parent = nullptr);

    bool isCancelled() const { return m_stop.stop_requested(); }
    // The reply's one stop token: stop is requested by cancel() and by whatever else the engine
    // links to the reply (its own destruction).
    std::stop_token stopToken() const { return m_stop.get_token(); }
    // Requests stop without the `cancelled` signal (safe from any thread).
    void requestStop() { m_stop.request_stop(); }
    bool isFinished() const { return m_finished.load(std::memory_order_acquire); }

    void cancel();
    void markFinished();

    class PauseAwaiter;
    // Awaitable: resumes after `duration`, or on the next event-loop turn after cancel(); at once
    // when already cancelled. Always resumes from the event loop, never inside cancel().
    PauseAwaiter pause(std::chrono::milliseconds duration);

Q_SIGNALS:
    void cancelled();

private:
    std::stop_source m_stop;
    std::atomic<bool> m_finished = false;
};

class GenerationTask::PauseAwaiter {
public:
    PauseAwaiter(GenerationTask* task, std::chrono::milliseconds duration)
        : m_task(task)
        , m_duration(duration)
    {
    }

    bool await_ready() const { return !m_task || m_task->isCancelled(); }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const { }

private:
    QPointer<GenerationTask> m_task;
    std::chrono::milliseconds m_duration;
    // Owned by the awaiter, so a pause whose coroutine frame is gone can never fire.
    std::unique_ptr<QTimer> m_timer;
};

inline GenerationTask::PauseAwaiter GenerationTask::pause(std::chrono::milliseconds duration)
{
    return PauseAwaiter(this, duration);
}
