#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// One thread of its own that runs the jobs given to it, one at a time in the order given. A job
// and what its giver wrote before giving it reach the thread through a std::mutex, which
// ThreadSanitizer sees (the jobs of a QThreadPool are handed over under locks it does not see).
class WorkerThread {
public:
    explicit WorkerThread(const char* name);
    // finish().
    ~WorkerThread();

    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // From any thread. A job given after finish() is dropped unrun.
    void post(std::function<void()> job);
    // Runs every job still queued, then ends the thread and waits for it. From the thread that
    // made the worker; later calls do nothing.
    void finish();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_closing = false;
    // Last: it starts once the members above exist.
    std::thread m_thread;
};
