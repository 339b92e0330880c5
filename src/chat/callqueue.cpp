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
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        m_wakePosted = false;
        count = m_calls.size();
    }
    // Taken one at a time, so the order holds even when a call runs a nested event loop that
    // runs this again.
    for (; count > 0; --count) {
        std::function<void()> call;
        {
            std::lock_guard lock(m_mutex);
            if (m_calls.empty())
                return;
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        call();
    }
}
