#pragma once
// The compute threads of a process: one pool shared by every model load and every Session, so
// two pools never spin against each other. The thread count never exceeds the cores this
// process may run on.
//
// Thread contract: any number of threads may use one ComputeContext; their kernel jobs take
// turns on the pool (one job at a time), which is what a machine's cores allow anyway.
#include <memory>

namespace orisona {

namespace kernels {
class ThreadPool;
}

class ComputeContext {
public:
    // threads: total participants including the caller; 0 = every available core. A larger
    // request is capped at availableCores() (requested() keeps what was asked).
    explicit ComputeContext(int threads = 0);
    ~ComputeContext();
    ComputeContext(const ComputeContext&) = delete;
    ComputeContext& operator=(const ComputeContext&) = delete;

    int threads() const;
    int requested() const { return m_requested; }
    // The cores this process may run on (its CPU affinity), at least 1.
    static int availableCores();

    kernels::ThreadPool& pool() const { return *m_pool; }

private:
    int m_requested = 0;
    std::unique_ptr<kernels::ThreadPool> m_pool;
};

} // namespace orisona
