// Speed of the quantized kernels on the Llama 3.2 3B shapes (group 64, 4 bits), with the whole
// model's decode and prefill rates they imply.
// Usage: kernels-bench [threads] [prefill tokens] [--cpu] [--kernels CLASS]
#include "kernels/quantized.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <time.h>
#include <vector>

using namespace orisona::kernels;
using Clock = std::chrono::steady_clock;

namespace {

struct Shape {
    const char* name;
    int64_t rows, cols;
    int perLayer; // matrices of this shape per layer (0: the head, once per token)
};

constexpr int kLayers = 28;
constexpr Shape kShapes[] = {
    { "q/o 3072x3072", 3072, 3072, 2 },
    { "k/v 1024x3072", 1024, 3072, 2 },
    { "gate/up 8192x3072", 8192, 3072, 2 },
    { "down 3072x8192", 3072, 8192, 1 },
    { "head 128256x3072", 128256, 3072, 0 },
};

// On a shared machine wall time includes time other processes took from us; with --cpu the
// process CPU time is used instead (meaningful with one thread: it excludes preemption).
bool g_cpuTime = false;

double now()
{
    if (g_cpuTime) {
        timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec * 1e-9;
    }
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

QuantizedMatrix randomMatrix(int64_t rows, int64_t cols, ThreadPool& pool, double* repackSeconds)
{
    const auto sizes = QuantizedMatrix::mlxSizes(rows, cols, 64, 4);
    std::vector<std::byte> words(sizes.words), scales(sizes.scales), biases(sizes.biases);
    std::mt19937_64 rng(rows * 31 + cols);
    for (size_t i = 0; i + 8 <= words.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(words.data() + i, &v, 8);
    }
    // Small f16 scales and biases (sign and magnitude mixed).
    for (size_t i = 0; i + 2 <= scales.size(); i += 2) {
        const uint16_t s = static_cast<uint16_t>(0x1C00 + (rng() & 0x3FF) + ((rng() & 1) << 15));
        const uint16_t b = static_cast<uint16_t>(0x2000 + (rng() & 0x3FF) + ((rng() & 1) << 15));
        std::memcpy(scales.data() + i, &s, 2);
        std::memcpy(biases.data() + i, &b, 2);
    }
    const double start = now();
    QuantizedMatrix m
        = QuantizedMatrix::fromMlx(words.data(), scales.data(), biases.data(), rows, cols, 64, 4, &pool);
    *repackSeconds = now() - start;
    return m;
}

// Median of runs of fn, in seconds.
template <class F> double timeIt(int runs, F&& fn)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const double start = now();
        fn();
        t.push_back(now() - start);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // --kernels CLASS (anywhere) selects a kernel class other than the CPU's best.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--kernels" && i + 1 < argc) {
            try {
                useKernelClass(std::string_view(argv[++i]));
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 2;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    const int n = static_cast<int>(args.size());
    const int threads = n > 1 ? std::atoi(args[1]) : 2;
    const int64_t prefill = n > 2 ? std::atoll(args[2]) : 512;
    g_cpuTime = n > 3 && std::string_view(args[3]) == "--cpu";
    ThreadPool pool(threads);
    std::printf("threads %d, kernels %s\n", pool.size(), activeKernelClass().c_str());
    const double bw = measureReadBandwidth(pool);
    std::printf("read bandwidth %.1f GB/s\n\n", bw);

    std::printf("%-18s %9s %9s %9s %8s %8s %9s %10s\n", "shape", "MB", "repack", "matvec", "GB/s", "hotGB/s",
        "matmul", "GMAC/s");
    double decodeSeconds = 0, prefillSeconds = 0, modelBytes = 0, repackTotal = 0, repackBytes = 0;
    std::mt19937 rng(1);
    std::normal_distribution<float> normal;
    for (const Shape& s : kShapes) {
        // Enough copies to stream from memory rather than from the caches, as decode does.
        const double bytes = static_cast<double>(s.rows) * s.cols * 0.5625;
        const int copies = std::max(1, static_cast<int>(256e6 / bytes));
        std::vector<QuantizedMatrix> ms;
        double repack = 0;
        for (int c = 0; c < copies; ++c) {
            double r;
            ms.push_back(randomMatrix(s.rows, s.cols, pool, &r));
            repack += r;
        }
        std::vector<float> x(prefill * s.cols), y(prefill * s.rows);
        for (auto& v : x)
            v = normal(rng);
        int next = 0;
        const double mv = timeIt(std::max(20, 2 * copies), [&] {
            matvec(ms[next], x.data(), y.data(), pool);
            next = (next + 1) % copies;
        });
        // The same matrix again and again: from the caches when it fits, i.e. the kernel's own speed.
        const double hot = timeIt(50, [&] { matvec(ms[0], x.data(), y.data(), pool); });
        double mm = 0;
        if (s.perLayer > 0)
            mm = timeIt(3, [&] { matmul(ms[0], x.data(), prefill, y.data(), pool); });
        const double stored = static_cast<double>(ms[0].storageBytes());
        const double macs = static_cast<double>(s.rows) * s.cols * prefill;
        std::printf("%-18s %9.1f %7.1fms %7.0fus %8.1f %8.1f %7.1fms %10.1f\n", s.name, stored / 1e6,
            1e3 * repack / copies, 1e6 * mv, stored / mv / 1e9, stored / hot / 1e9, 1e3 * mm,
            mm > 0 ? macs / mm / 1e9 : 0.0);
        const int count = s.perLayer ? s.perLayer * kLayers : 1;
        decodeSeconds += count * mv;
        prefillSeconds += count * mm;
        modelBytes += count * stored;
        repackTotal += count * repack / copies;
        repackBytes += count * stored;
    }
    std::printf("\nwhole model (matrices only): %.2f GB per token\n", modelBytes / 1e9);
    std::printf("decode: %.1f ms/token = %.1f tok/s; bandwidth bound %.1f tok/s (%.0f%%)\n",
        1e3 * decodeSeconds, 1 / decodeSeconds, bw * 1e9 / modelBytes,
        100 * (1 / decodeSeconds) / (bw * 1e9 / modelBytes));
    std::printf("prefill %lld tokens: %.2f s = %.1f tok/s (layers only; the head runs once)\n",
        static_cast<long long>(prefill), prefillSeconds, prefill / prefillSeconds);
    std::printf("repack: %.2f s for %.2f GB (%.1f GB/s)\n", repackTotal, repackBytes / 1e9,
        repackBytes / repackTotal / 1e9);
    return 0;
}
