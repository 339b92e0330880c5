#pragma once
// A small persistent thread pool for the compute kernels.
//
// Thread contract: one parallelFor runs at a time per pool (concurrent callers are serialised);
// the calling thread takes part as participant 0. A parallelFor issued from inside a running
// job (nested) runs inline on the calling thread. The pool is meant for short, frequent jobs
// (decode issues a few hundred per token): idle workers spin for a short while before they
// sleep, so back-to-back jobs start without a system call.
#include <atomic>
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

    // Splits [0, count) into size() contiguous chunks (static chunking, chunk i to participant i)
    // and calls fn(begin, end) for every non-empty chunk; returns when all are done. An exception
    // thrown by fn is rethrown here (the first one, after every chunk has finished).
    template <class F>
    void parallelFor(int64_t count, F&& fn)
    {
        using Fn = std::remove_reference_t<F>;
        run(count,
            [](void* ctx, int64_t begin, int64_t end) { (*static_cast<Fn*>(ctx))(begin, end); },
            const_cast<void*>(static_cast<const void*>(&fn)));
    }

    // Calls fn(participant) once on each of size() participants (0 = the caller).
    template <class F>
    void forEachThread(F&& fn)
    {
        parallelFor(m_size, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i)
                fn(static_cast<int>(i));
        });
    }

private:
    using Trampoline = void (*)(void* ctx, int64_t begin, int64_t end);

    void run(int64_t count, Trampoline call, void* ctx);
    void workerLoop(int participant);
    void runChunk(int participant) noexcept;

    int m_size = 1;
    std::vector<std::thread> m_workers;
    std::mutex m_callMutex;

    // The job being run; written by the caller before m_generation is bumped (release), read by
    // workers after they observe the new generation (acquire).
    Trampoline m_call = nullptr;
    void* m_ctx = nullptr;
    int64_t m_count = 0;
    std::exception_ptr m_error;
    std::atomic<bool> m_hasError{false};

    alignas(64) std::atomic<uint64_t> m_generation{0};
    alignas(64) std::atomic<int> m_pending{0};
    alignas(64) std::atomic<bool> m_stop{false};
};

} // namespace orisona::kernels
