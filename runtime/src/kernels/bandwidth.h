#pragma once
#include "kernels/threadpool.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orisona::kernels {

namespace detail {
struct FreshMemory;
}

// Sustained read bandwidth in GB/s (1e9 bytes/s): every participant of the pool streams its
// share of a buffer much larger than the caches. The buffer is allocated and touched once, so
// repeated measurements (e.g. interleaved with work being timed) cost only the reads.
class ReadBandwidthProbe {
public:
    explicit ReadBandwidthProbe(ThreadPool& pool, size_t bytes = size_t(256) << 20);
    ~ReadBandwidthProbe();
    ReadBandwidthProbe(const ReadBandwidthProbe&) = delete;
    ReadBandwidthProbe& operator=(const ReadBandwidthProbe&) = delete;

    // The best of `passes` full reads, in GB/s.
    double measure(int passes = 3);
    size_t bytes() const { return m_slice * static_cast<size_t>(m_slices); }

private:
    ThreadPool& m_pool;
    std::unique_ptr<detail::FreshMemory> m_memory;
    uint8_t* m_buffer = nullptr;
    size_t m_slice = 0;
    int64_t m_slices = 0;
};

// One measurement over a 512 MiB buffer, the best of five passes (about a second).
double measureReadBandwidth(ThreadPool& pool);

// Seconds per GB (1e9 bytes) to bring fresh anonymous memory into use: the page faults and the
// kernel's zeroing on first touch, in 2 MiB pages where the system allows, from every thread of
// the pool. Any copy of the weights into memory of its own pays this once at load; on virtual
// machines whose host reclaims freed guest memory it can dominate the load time.
double measureFreshMemoryCost(ThreadPool& pool, size_t bytes = size_t(256) << 20);

} // namespace orisona::kernels
