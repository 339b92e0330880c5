#pragma once
// The compute threads of a process: one pool shared by every model load and every Session, so
// two pools never spin against each other. The thread count never exceeds the cores this
// process may run on.
//
// Thread contract: any number of threads may use one ComputeContext; their kernel jobs take
// turns on the pool (one job at a time), which is what a machine's cores allow anyway.
#include <memory>
#include <string>
#include <vector>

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

    // The kernels' instruction-set classes this CPU runs, best first: "avx512-vnni", "avx512",
    // "avx2-vnni", "avx2", "sse4" on x86, "neon-dotprod", "neon" on ARM, and "scalar". Every class computes the
    // same results; the best one is used unless another is selected.
    static std::vector<std::string> kernelClasses();
    // Makes every kernel of the process use the named class from now on (benchmarks measure
    // each class on one machine this way). Throws std::invalid_argument, naming the classes this
    // CPU runs, for a class it cannot run. Not while a model is computing.
    static void useKernelClass(const std::string& name);
    // The class the kernels use now.
    static std::string kernelClass();

    kernels::ThreadPool& pool() const { return *m_pool; }

private:
    int m_requested = 0;
    std::unique_ptr<kernels::ThreadPool> m_pool;
};

} // namespace orisona
