// Streaming read bandwidth, measured the way decode reads weights: every thread sums its own
// contiguous share of a buffer far larger than the caches, with full-width vector loads.
#include "kernels/simdtargets.h"

#include "kernels/bandwidth.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <unistd.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each SIMD target being built, so ReadAll is
// compiled per target, while the HWY_ONCE part below is compiled a single time.
#define HWY_TARGET_INCLUDE "kernels/bandwidth.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orisona::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Returns a value that depends on every byte so the loads cannot be dropped. bytes is a
// multiple of 4 vectors; p is vector-aligned.
uint64_t ReadAll(const uint8_t* p, size_t bytes)
{
    const hn::ScalableTag<uint64_t> d;
    const size_t N = hn::Lanes(d);
    const auto* w = reinterpret_cast<const uint64_t*>(p);
    const size_t words = bytes / 8;
    // Four separate accumulators keep the loads from waiting on one chain of XORs. With 32-byte
    // vectors N is 4, so an iteration consumes 16 words, or 128 bytes; a remainder shorter than
    // that would not be read.
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    for (size_t i = 0; i + 4 * N <= words; i += 4 * N) {
        a0 = hn::Xor(a0, hn::Load(d, w + i));
        a1 = hn::Xor(a1, hn::Load(d, w + i + N));
        a2 = hn::Xor(a2, hn::Load(d, w + i + 2 * N));
        a3 = hn::Xor(a3, hn::Load(d, w + i + 3 * N));
    }
    const auto x = hn::Xor(hn::Xor(a0, a1), hn::Xor(a2, a3));
    // MaxLanes is a compile-time upper bound and N the run-time count, so only the first N entries
    // are folded below.
    HWY_ALIGN uint64_t lanes[hn::MaxLanes(d)];
    hn::Store(x, d, lanes);
    uint64_t r = 0;
    for (size_t i = 0; i < N; ++i)
        r ^= lanes[i];
    return r;
}

} // namespace HWY_NAMESPACE
} // namespace orisona::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orisona::kernels {

HWY_EXPORT(ReadAll);

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

} // namespace

// Anonymous memory aligned to 2 MiB and advised onto huge pages; untouched until used.
struct detail::FreshMemory {
    void* base = nullptr;
    size_t mapped = 0;
    uint8_t* aligned = nullptr;

    explicit FreshMemory(size_t bytes)
    {
        // The extra huge page leaves room to round the base up: a 5 MiB request becomes 6 + 2 = 8
        // MiB mapped, and at least 6 MiB remain after the aligned address.
        mapped = (bytes + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
#if defined(__linux__)
        base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED)
            throw std::bad_alloc();
#else
        base = std::malloc(mapped);
        if (!base)
            throw std::bad_alloc();
#endif
        aligned = reinterpret_cast<uint8_t*>(
            (reinterpret_cast<uintptr_t>(base) + kHugePage - 1) / kHugePage * kHugePage);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        // Only advice, so the result is ignored: if it is refused, the memory still works with
        // ordinary pages.
        madvise(aligned, mapped - kHugePage, MADV_HUGEPAGE);
#endif
    }
    ~FreshMemory()
    {
#if defined(__linux__)
        // Release needs the original base and full length, not the aligned address inside the
        // mapping.
        munmap(base, mapped);
#else
        std::free(base);
#endif
    }
    FreshMemory(const FreshMemory&) = delete;
    FreshMemory& operator=(const FreshMemory&) = delete;
};

ReadBandwidthProbe::ReadBandwidthProbe(ThreadPool& pool, size_t bytes)
    : m_pool(pool)
{
    m_slices = pool.size();
    // Whole 4 KiB pages, at least one per slice, give ReadAll the alignment and length it
    // requires. Rounding down can shrink the total: 256 MiB over 3 slices gives 89477120 bytes
    // each, 4096 short of the request.
    m_slice = std::max<size_t>(bytes / static_cast<size_t>(m_slices) / 4096 * 4096, 4096);
    m_memory = std::make_unique<detail::FreshMemory>(m_slice * static_cast<size_t>(m_slices));
    m_buffer = m_memory->aligned;
    // Each thread touches the share it will read, so the pages are its own (first touch).
    pool.parallelFor(m_slices, [&](int64_t b, int64_t e) {
        // The pages must be written: on Linux, reading untouched anonymous memory maps the shared
        // zero page, so passes would measure cache.
        for (int64_t s = b; s < e; ++s)
            std::memset(m_buffer + s * m_slice, static_cast<int>(s + 1), m_slice);
    });
}

// Defined here because unique_ptr's deleter needs the complete FreshMemory, which the header only
// declares.
ReadBandwidthProbe::~ReadBandwidthProbe() = default;

double ReadBandwidthProbe::measure(int passes)
{
    auto read = HWY_DYNAMIC_DISPATCH(ReadAll);
    double best = 0.0;
    std::atomic<uint64_t> sink { 0 };
    for (int pass = 0; pass < std::max(1, passes); ++pass) {
        const auto start = std::chrono::steady_clock::now();
        m_pool.parallelFor(m_slices, [&](int64_t b, int64_t e) {
            for (int64_t s = b; s < e; ++s)
                sink.fetch_xor(read(m_buffer + s * m_slice, m_slice), std::memory_order_relaxed);
        });
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Interference can only slow a pass, so the fastest one is kept. 268435456 bytes in 0.01 s
        // count as about 26.8 GB/s.
        best = std::max(best, static_cast<double>(bytes()) / secs / 1e9);
    }
    // Makes the result depend on sink, so the compiler cannot discard the reads; the factor
    // changes the figure by a negligible 1e-12.
    return sink.load() == 42 ? best * (1 + 1e-12) : best;
}

double measureReadBandwidth(ThreadPool& pool)
{
    ReadBandwidthProbe probe(pool, size_t(512) << 20);
    return probe.measure(5);
}

double measureFreshMemoryCost(ThreadPool& pool, size_t bytes)
{
    detail::FreshMemory memory(bytes);
    uint8_t* p = memory.aligned;
    const int64_t slices = pool.size();
    const size_t slice = bytes / static_cast<size_t>(slices) / 4096 * 4096;
    // The clock starts after the mapping exists, so only the first touch is timed.
    const auto start = std::chrono::steady_clock::now();
    pool.parallelFor(slices, [&](int64_t b, int64_t e) {
        for (int64_t s = b; s < e; ++s)
            std::memset(p + s * slice, 1, slice);
    });
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Divides by the bytes actually touched, not the request: 0.05 s for 268435456 bytes is about
    // 0.186 s per GB.
    return secs / (static_cast<double>(slice * slices) / 1e9);
}

} // namespace orisona::kernels
#endif // HWY_ONCE
