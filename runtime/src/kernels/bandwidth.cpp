#include "kernels/bandwidth.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orisona::kernels {

double measureReadBandwidth(ThreadPool& pool)
{
    constexpr size_t kBytes = size_t(1) << 30;
    std::unique_ptr<uint64_t[]> buf(new uint64_t[kBytes / 8]);
    std::memset(buf.get(), 1, kBytes);
    const int64_t words = kBytes / 8;
    double best = 0.0;
    volatile uint64_t sink = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        pool.parallelFor(words, [&](int64_t b, int64_t e) {
            uint64_t s = 0;
            for (int64_t i = b; i < e; ++i)
                s += buf[i];
            sink = sink + s;
        });
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, kBytes / secs / 1e9);
    }
    return best;
}

} // namespace orisona::kernels
