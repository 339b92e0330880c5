#include "kernels/threadpool.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace orisona::kernels {
namespace {

// Set while a thread runs a chunk, so that a nested parallelFor runs inline instead of deadlocking.
thread_local bool t_insideJob = false;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long an idle worker keeps polling for the next job before it sleeps. Decode issues a job
// every few tens of microseconds, so this keeps workers awake through a whole token.
constexpr auto kSpinTime = std::chrono::microseconds(300);

} // namespace

ThreadPool::ThreadPool(int threads)
{
    if (threads <= 0)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    m_size = threads > 0 ? threads : 1;
    m_workers.reserve(m_size - 1);
    for (int i = 1; i < m_size; ++i)
        m_workers.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    m_stop.store(true, std::memory_order_release);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    m_generation.notify_all();
    for (auto& t : m_workers)
        t.join();
}

void ThreadPool::runChunk(int participant) noexcept
{
    const int64_t begin = m_count * participant / m_size;
    const int64_t end = m_count * (participant + 1) / m_size;
    if (begin >= end)
        return;
    t_insideJob = true;
    try {
        m_call(m_ctx, begin, end);
    } catch (...) {
        if (!m_hasError.exchange(true, std::memory_order_acq_rel))
            m_error = std::current_exception();
    }
    t_insideJob = false;
}

void ThreadPool::run(int64_t count, Trampoline call, void* ctx)
{
    if (count <= 0)
        return;
    if (m_size == 1 || count == 1 || t_insideJob) {
        call(ctx, 0, count);
        return;
    }
    std::lock_guard lock(m_callMutex);
    m_call = call;
    m_ctx = ctx;
    m_count = count;
    m_error = nullptr;
    m_hasError.store(false, std::memory_order_relaxed);
    m_pending.store(m_size - 1, std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    m_generation.notify_all();

    runChunk(0);

    for (uint32_t spins = 0; m_pending.load(std::memory_order_acquire) != 0; ++spins) {
        if (spins < (1u << 14))
            cpuRelax();
        else
            std::this_thread::yield(); // a worker was preempted: let it run
    }
    if (m_hasError.load(std::memory_order_acquire))
        std::rethrow_exception(m_error);
}

void ThreadPool::workerLoop(int participant)
{
    uint64_t seen = 0;
    for (;;) {
        uint64_t gen = m_generation.load(std::memory_order_acquire);
        if (gen == seen) {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t spins = 1; gen == seen; ++spins) {
                cpuRelax();
                gen = m_generation.load(std::memory_order_acquire);
                if ((spins & 63) == 0 && std::chrono::steady_clock::now() - start > kSpinTime) {
                    m_generation.wait(seen, std::memory_order_acquire);
                    gen = m_generation.load(std::memory_order_acquire);
                }
            }
        }
        seen = gen;
        if (m_stop.load(std::memory_order_acquire))
            return;
        runChunk(participant);
        m_pending.fetch_sub(1, std::memory_order_acq_rel);
    }
}

} // namespace orisona::kernels
