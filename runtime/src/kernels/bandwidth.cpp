// Streaming read bandwidth, measured the way decode reads weights: every thread sums its own
// contiguous share of a buffer far larger than the caches, with full-width vector loads.
#include "kernels/simdtargets.h"

#include "kernels/bandwidth.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#undef HWY_TARGET_INCLUDE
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
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    for (size_t i = 0; i + 4 * N <= words; i += 4 * N) {
        a0 = hn::Xor(a0, hn::Load(d, w + i));
        a1 = hn::Xor(a1, hn::Load(d, w + i + N));
        a2 = hn::Xor(a2, hn::Load(d, w + i + 2 * N));
        a3 = hn::Xor(a3, hn::Load(d, w + i + 3 * N));
    }
    const auto x = hn::Xor(hn::Xor(a0, a1), hn::Xor(a2, a3));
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

double measureReadBandwidth(ThreadPool& pool)
{
    constexpr size_t kBytes = size_t(512) << 20;
    constexpr size_t kAlign = size_t(2) << 20;
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(
        static_cast<uint8_t*>(std::aligned_alloc(kAlign, kBytes)), &std::free);
    if (!buf)
        throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    madvise(buf.get(), kBytes, MADV_HUGEPAGE);
#endif
    // Each thread touches the share it will read, so the pages are its own (first touch).
    const int64_t slices = pool.size();
    const size_t slice = kBytes / slices / 4096 * 4096;
    pool.parallelFor(slices, [&](int64_t b, int64_t e) {
        for (int64_t s = b; s < e; ++s)
            std::memset(buf.get() + s * slice, static_cast<int>(s + 1), slice);
    });
    auto read = HWY_DYNAMIC_DISPATCH(ReadAll);
    double best = 0.0;
    std::atomic<uint64_t> sink { 0 };
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        pool.parallelFor(slices, [&](int64_t b, int64_t e) {
            for (int64_t s = b; s < e; ++s)
                sink.fetch_xor(read(buf.get() + s * slice, slice), std::memory_order_relaxed);
        });
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, static_cast<double>(slice * slices) / secs / 1e9);
    }
    return sink.load() == 42 ? best * (1 + 1e-12) : best;
}

} // namespace orisona::kernels
#endif // HWY_ONCE
