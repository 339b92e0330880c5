/*
 * Runs queued closures on a single dedicated thread: post() appends under the mutex and wakes
 * run(), which takes jobs from the front until finish() has set the closing flag and the queue is
 * empty.
 */
#include "chat/workerthread.h"

#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

WorkerThread::WorkerThread(const char* name)
    : m_thread([this] { run(); })
{
#ifdef __linux__
    // Shown by top and the debugger; at most 15 characters.
    pthread_setname_np(m_thread.native_handle(), name);
#else
    (void)name;
#endif
}

WorkerThread::~WorkerThread()
{
    finish();
}

void WorkerThread::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closing)
            return;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void WorkerThread::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void WorkerThread::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
            if (m_jobs.empty())
                return; // closing, and nothing left
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // The lock is released by now, so a job may itself call post() without deadlocking on the
        // non-recursive mutex.
        job();
    }
}
