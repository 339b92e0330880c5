#include "orisona/compute.h"

#include "kernels/quantized.h"
#include "kernels/threadpool.h"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace orisona {

int ComputeContext::availableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

ComputeContext::ComputeContext(int threads)
    : m_requested(threads)
    // Never more threads than cores: extra threads only spin against each other, and an absurd
    // request must not exhaust the process table.
    , m_pool(std::make_unique<kernels::ThreadPool>(
          threads <= 0 || threads > availableCores() ? availableCores() : threads))
{
}

ComputeContext::~ComputeContext() = default;

std::vector<std::string> ComputeContext::kernelClasses()
{
    std::vector<std::string> names;
    for (const auto& c : kernels::kernelClasses())
        names.push_back(c.name);
    return names;
}

void ComputeContext::useKernelClass(const std::string& name)
{
    kernels::useKernelClass(std::string_view(name));
}

std::string ComputeContext::kernelClass()
{
    return kernels::activeKernelClass();
}

int ComputeContext::threads() const
{
    return m_pool->size();
}

} // namespace orisona
