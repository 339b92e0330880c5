#include "chat/generationtask.h"

GenerationTask::GenerationTask(QObject* parent)
    : QObject(parent)
{
}

void GenerationTask::cancel()
{
    if (!m_stop.request_stop())
        return;
    Q_EMIT cancelled();
}

void GenerationTask::markFinished()
{
    m_finished.store(true, std::memory_order_release);
}

void GenerationTask::PauseAwaiter::await_suspend(std::coroutine_handle<> awaiting)
{
    m_timer = std::make_unique<QTimer>();
    QTimer* timer = m_timer.get();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [awaiting] { awaiting.resume(); });
    // Cancellation only shortens the timer, so the pause still ends from the event loop and the
    // code after it never runs inside the caller of cancel().
    if (m_task)
        QObject::connect(m_task, &GenerationTask::cancelled, timer, [timer] { timer->start(0); });
    timer->start(std::max(m_duration, std::chrono::milliseconds(0)));
}
