#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

// Calls handed from any thread to one thread's event loop, run there in the order they were
// posted. A call, and whatever its poster wrote before posting it, reaches that thread through a
// std::mutex, which ThreadSanitizer sees (Qt's own queues hand over under locks it does not see);
// the wake-up that Qt delivers carries nothing.
class CallQueue : public QObject {
    Q_OBJECT

public:
    // The queue of the calling thread: made at its first use there, kept until the thread ends.
    static CallQueue* forCurrentThread();

    ~CallQueue() override;

    // From any thread. Calls still queued when the thread ends are dropped unrun.
    void post(std::function<void()> call);

private:
    CallQueue() = default;
    // Runs the first call queued; the rest, each in its own wake-up.
    Q_INVOKABLE void runPosted();

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_calls;
    // A wake-up is on its way: later posts need none of their own.
    bool m_wakePosted = false;
};
