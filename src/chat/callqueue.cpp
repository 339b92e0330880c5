#include "chat/callqueue.h"

#include <memory>
#include <utility>

CallQueue* CallQueue::forCurrentThread()
{
    thread_local std::unique_ptr<CallQueue> queue;
    if (!queue)
        queue.reset(new CallQueue);
    return queue.get();
}

CallQueue::~CallQueue() = default;

void CallQueue::post(std::function<void()> call)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        wake = !std::exchange(m_wakePosted, true);
    }
    // By name: no object of this code travels inside Qt's event, only the wake-up.
    if (wake)
        QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection);
}

void CallQueue::runPosted()
{
    // One call per wake-up, the next one's wake-up posted before it runs: a call that waits in a
    // nested event loop (a dialog, a wait for a signal) still has the calls behind it run there,
    // as Qt's own queued calls would be, and each call is taken from the front, so the order holds
    // however deeply the loops nest.
    std::function<void()> call;
    bool more = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_calls.empty()) {
            m_wakePosted = false;
            return;
        }
        call = std::move(m_calls.front());
        m_calls.pop_front();
        more = !m_calls.empty();
        m_wakePosted = more;
    }
    if (more)
        QMetaObject::invokeMethod(this, "runPosted", Qt::QueuedConnection);
    call();
}
