#include "kernels/threadpool.h"

#include <algorithm>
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
constexpr auto kSpinTime = std::chrono::microseconds(200);

} // namespace

ThreadPool::ThreadPool(int threads)
{
    if (threads <= 0)
        threads = static_cast<int>(std::thread::hardware_concurrency());
    m_size = std::clamp(threads, 1, 0xFFFF); // chunk counts live in 16 bits of the claim word
    m_workers.reserve(m_size - 1);
    for (int i = 1; i < m_size; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    // wakeWorkers() changes the wake counter, so every worker wakes and sees m_stop, even one
    // that started after the last job and went straight to sleep.
    m_stop.store(true);
    wakeWorkers();
    for (auto& t : m_workers)
        t.join();
}

void ThreadPool::runChunks(uint32_t generation) noexcept
{
    // Decisions use only the claim word: job fields are read after a successful claim, and the
    // caller rewrites them only once every claimed chunk has been reported done.
    uint64_t claim = m_claim.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<uint32_t>(claim >> 32) != generation)
            return;
        const int64_t chunks = static_cast<int64_t>((claim >> 16) & 0xFFFF);
        const int64_t chunk = static_cast<int64_t>(claim & 0xFFFF);
        if (chunk >= chunks)
            return;
        if (!m_claim.compare_exchange_weak(
                claim, claim + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        const int64_t begin = m_count * chunk / chunks;
        const int64_t end = m_count * (chunk + 1) / chunks;
        t_insideJob = true;
        try {
            m_call(m_ctx, begin, end);
        } catch (...) {
            if (!m_hasError.exchange(true, std::memory_order_acq_rel))
                m_error = std::current_exception();
        }
        t_insideJob = false;
        m_done.fetch_add(1, std::memory_order_acq_rel);
        claim = m_claim.load(std::memory_order_acquire);
    }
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
    m_chunks = count < m_size ? count : m_size;
    m_error = nullptr;
    m_hasError.store(false, std::memory_order_relaxed);
    m_done.store(0, std::memory_order_relaxed);
    const uint32_t generation = static_cast<uint32_t>(m_claim.load(std::memory_order_relaxed) >> 32) + 1;
    m_claim.store((static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(m_chunks) << 16),
        std::memory_order_release);
    wakeWorkers();

    runChunks(generation);
    for (uint32_t spins = 0; m_done.load(std::memory_order_acquire) != m_chunks; ++spins) {
        if (spins < 4096)
            cpuRelax();
        else
            std::this_thread::yield(); // a claimed chunk's thread was preempted: let it run
    }
    if (m_hasError.load(std::memory_order_acquire))
        std::rethrow_exception(m_error);
}

void ThreadPool::wakeWorkers()
{
    // Sequentially consistent with the sleeper's count-then-check: either this sees the sleeper
    // counted, or the sleeper sees the new m_wake before it waits.
    m_wake.fetch_add(1);
    if (m_sleepers.load() > 0) {
        std::lock_guard lock(m_sleepMutex);
        m_sleep.notify_all();
    }
}

void ThreadPool::workerLoop()
{
    // m_wake is 0 until the first job; a worker that starts late then still sees every bump,
    // including the one that stops it.
    uint32_t seen = 0;
    for (;;) {
        uint32_t wake = m_wake.load(std::memory_order_acquire);
        if (wake == seen) {
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t spins = 1; wake == seen; ++spins) {
                cpuRelax();
                wake = m_wake.load(std::memory_order_acquire);
                if ((spins & 63) == 0 && wake == seen
                    && std::chrono::steady_clock::now() - start > kSpinTime) {
                    std::unique_lock lock(m_sleepMutex);
                    m_sleepers.fetch_add(1);
                    m_sleep.wait(lock, [&] { return m_wake.load() != seen; });
                    m_sleepers.fetch_sub(1);
                    wake = m_wake.load();
                }
            }
        }
        seen = wake;
        if (m_stop.load(std::memory_order_acquire))
            return;
        runChunks(static_cast<uint32_t>(m_claim.load(std::memory_order_acquire) >> 32));
    }
}

} // namespace orisona::kernels
