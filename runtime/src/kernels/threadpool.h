#pragma once
// A small persistent thread pool for the compute kernels.
//
// Thread contract: one parallelFor runs at a time per pool (concurrent callers are serialised);
// the calling thread takes part. A parallelFor issued from inside a running job (nested) runs
// inline on the calling thread. The pool is meant for short, frequent jobs (decode issues a few
// hundred per token): idle workers poll for a short while before they sleep, so back-to-back
// jobs start without a system call. Chunks are claimed, not assigned: when a worker is slow to
// wake (a busy machine), the caller runs its chunk instead of waiting for it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orisona::kernels {

class ThreadPool {
public:
    // threads: total participants including the caller; 0 = hardware concurrency.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const { return m_size; }

    // Splits [0, count) into min(count, size()) contiguous chunks of near-equal length (static
    // chunking) and calls fn(begin, end) once per chunk, on whichever thread claims it; returns
    // when all are done. An exception thrown by fn is rethrown here after every chunk finished.
    template <class F> void parallelFor(int64_t count, F&& fn)
    {
        using Fn = std::remove_reference_t<F>;
        run(
            count, [](void* ctx, int64_t begin, int64_t end) { (*static_cast<Fn*>(ctx))(begin, end); },
            const_cast<void*>(static_cast<const void*>(&fn)));
    }

private:
    using Trampoline = void (*)(void* ctx, int64_t begin, int64_t end);

    void run(int64_t count, Trampoline call, void* ctx);
    void workerLoop();
    void wakeWorkers();
    // Claims and runs chunks of job `generation` until none is left.
    void runChunks(uint32_t generation) noexcept;

    int m_size = 1;
    std::vector<std::thread> m_workers;
    std::mutex m_callMutex;

    // The job: written by the caller before it publishes the job in m_claim (release); a
    // participant reads it only after claiming a chunk of that job (acquire), and the caller
    // does not start another job until every claimed chunk has been reported done.
    Trampoline m_call = nullptr;
    void* m_ctx = nullptr;
    int64_t m_count = 0;
    int64_t m_chunks = 0;
    std::exception_ptr m_error;
    std::atomic<bool> m_hasError { false };

    // Bits 63..32: job generation; 31..16: the job's chunk count; 15..0: next chunk to claim.
    alignas(64) std::atomic<uint64_t> m_claim { 0 };
    alignas(64) std::atomic<int64_t> m_done { 0 };
    // Bumped once per job (and at shutdown). Workers that polled long enough sleep on m_sleep
    // and count themselves in m_sleepers, so a job only takes the lock when someone sleeps.
    alignas(64) std::atomic<uint32_t> m_wake { 0 };
    std::atomic<int> m_sleepers { 0 };
    std::atomic<bool> m_stop { false };
    std::mutex m_sleepMutex;
    std::condition_variable m_sleep;
};

} // namespace orisona::kernels
