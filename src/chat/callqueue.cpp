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
    std::deque<std::function<void()>> calls;
    {
        std::lock_guard lock(m_mutex);
        calls.swap(m_calls);
        m_wakePosted = false;
    }
    for (std::function<void()>& call : calls) {
        call();
        call = nullptr; // what it holds goes before the next one runs
    }
}
