#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>

// Handle of one running generation, kept by its engine as `generationTask`. Cancelling it is a
// request: the generation loop polls isCancelled() (from any thread) before each piece, and a
// pause() in progress ends early. The object lives on the thread that created it (the main
// thread); cancel() and pause() are called there.
class GenerationTask : public QObject {
    Q_OBJECT

public:
    explicit GenerationTask(QObject* parent = nullptr);

    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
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
    std::atomic<bool> m_cancelled = false;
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
