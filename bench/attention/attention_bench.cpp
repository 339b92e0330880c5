// CPU time of a prompt's causal attention on the Llama 3.2 3B shape (24 query heads, 8 KV heads
// of 128, f16 cache), one thread, one layer, scaled to the model's 28 layers: every token alone
// (dotRowsF16, softmax, weightedSumRowsF16 per token and KV head, as decoding does) against
// blocks of 16 tokens (attendCausalF16, as a prompt runs). The prompt runs in the session's
// chunks of 512 tokens. Rounds alternate the two ways, so both see the same load; the outputs
// must agree to float rounding.
// Usage: attention-bench [rounds] [lengths...]     (default: 3 rounds of 512 1024 2048)
#include "kernels/vectorops.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <time.h>

using namespace orisona::kernels;

namespace {

// 512 is a multiple of 16, so each full chunk splits into 32 whole blocks and only the prompt's
// last block can be shorter.
constexpr int64_t kHeads = 24, kKvHeads = 8, kHeadDim = 128, kLayers = 28, kChunk = 512, kBlock = 16;
// Three query heads share each KV head (24 / 8), and one token's queries, like its outputs, take
// 24 * 128 = 3072 floats.
constexpr int64_t kGroup = kHeads / kKvHeads, kQWidth = kHeads * kHeadDim;

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Queries are laid out token by token, but the caches KV head by KV head, so one head's rows for
// consecutive tokens are adjacent and the kernels can step through them by kHeadDim.
struct Prompt {
    int64_t length;
    std::vector<float> q; // [length][kQWidth]
    std::vector<uint16_t> keys, values; // [kKvHeads][length][kHeadDim]
};

Prompt makePrompt(int64_t length)
{
    Prompt p { length, {}, {}, {} };
    // Seeding with the length gives every round of that length the same data, so rounds differ in
    // timing alone.
    std::mt19937 rng { static_cast<uint32_t>(length) };
    std::normal_distribution<float> normal(0.0f, 1.0f);
    p.q.resize(size_t(length * kQWidth));
    for (auto& x : p.q)
        x = normal(rng);
    std::vector<float> row(size_t(length * kKvHeads * kHeadDim));
    for (auto* cache : { &p.keys, &p.values }) {
        for (auto& x : row)
            x = normal(rng);
        cache->resize(row.size());
        f32ToF16(row.data(), cache->data(), int64_t(row.size()));
    }
    return p;
}

// About 0.088. The dot product of two unit-normal rows of 128 has a deviation near 11.3; scaling
// brings it back to about 1, so softmax doesn't put nearly all weight on a few rows.
const float kScale = 1.0f / std::sqrt(float(kHeadDim));

void perToken(const Prompt& p, float* out)
{
    // Sized for the last token, which scores every row; earlier tokens use only the front of it.
    std::vector<float> scores(size_t(kGroup * p.length));
    for (int64_t t = 0; t < p.length; ++t)
        for (int64_t kv = 0; kv < kKvHeads; ++kv) {
            // Causal: token t attends to rows 0 to t, itself included, so the first token has a
            // single row.
            const int64_t count = t + 1;
            const uint16_t* keys = p.keys.data() + kv * p.length * kHeadDim;
            const uint16_t* values = p.values.data() + kv * p.length * kHeadDim;
            // The offset serves both the queries and the output. For t = 2, kv = 1 it is 2 * 3072
            // + 1 * 3 * 128 = 6528.
            const int64_t at = t * kQWidth + kv * kGroup * kHeadDim;
            dotRowsF16(
                p.q.data() + at, kGroup, keys, kHeadDim, count, kHeadDim, kScale, scores.data(), count);
            // The heads' scores lie packed, count apart, and each head is normalized on its own so
            // that its weights sum to 1.
            for (int64_t h = 0; h < kGroup; ++h)
                softmax(scores.data() + h * count, count);
            weightedSumRowsF16(scores.data(), kGroup, count, values, kHeadDim, count, kHeadDim, out + at);
        }
}

void blocked(const Prompt& p, float* out)
{
    // One buffer, sized for a full block at the prompt's full length, serves every call.
    std::vector<float> scratch(size_t(attentionScratchFloats(kGroup, kBlock, p.length, kHeadDim)));
    // Within a chunk, one KV head runs all its blocks before the next head starts. Each call
    // writes only its own tokens and heads, so this order doesn't affect the result.
    for (int64_t start = 0; start < p.length; start += kChunk)
        for (int64_t kv = 0; kv < kKvHeads; ++kv)
            for (int64_t t0 = start; t0 < std::min(p.length, start + kChunk); t0 += kBlock) {
                // With length 1000, the block at t0 = 992 gets min(16, 8, 32) = 8 tokens.
                const int64_t tokens = std::min({ kBlock, p.length - t0, start + kChunk - t0 });
                const int64_t at = t0 * kQWidth + kv * kGroup * kHeadDim;
                // The stride is kQWidth because the other KV heads' queries and outputs lie
                // between one token's group and the next token's.
                attendCausalF16(p.q.data() + at, kQWidth, kGroup, tokens, t0,
                    p.keys.data() + kv * p.length * kHeadDim, p.values.data() + kv * p.length * kHeadDim,
                    kHeadDim, kHeadDim, kScale, out + at, kQWidth, scratch.data());
            }
}

} // namespace

int main(int argc, char** argv)
{
    // Text that isn't a number parses as 0 and is raised to 1, as are the lengths below.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int64_t> lengths;
    for (int i = 2; i < argc; ++i)
        lengths.push_back(std::max(1, std::atoi(argv[i])));
    if (lengths.empty())
        lengths = { 512, 1024, 2048 };

    double load[3] = {};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = -1;
        std::fclose(f);
    }
    std::printf("load average at start: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf(
        "round  tokens  per-token s/prompt  blocked s/prompt  ratio   (CPU time, 28 layers, 1 thread)\n");
    int failures = 0;
    for (int round = 1; round <= rounds; ++round)
        for (int64_t length : lengths) {
            const Prompt p = makePrompt(length);
            // Zero-filling both outputs before the clock starts keeps the first touch of their
            // pages out of either timing.
            std::vector<float> a(p.q.size()), b(p.q.size());
            double t0 = cpuSeconds();
            perToken(p, a.data());
            const double single = (cpuSeconds() - t0) * kLayers;
            t0 = cpuSeconds();
            blocked(p, b.data());
            const double block = (cpuSeconds() - t0) * kLayers;
            // Differences against the outputs' scale.
            float worst = 0.0f, largest = 0.0f;
            for (size_t i = 0; i < a.size(); ++i) {
                worst = std::max(worst, std::fabs(a[i] - b[i]));
                largest = std::max(largest, std::fabs(a[i]));
            }
            worst /= largest;
            // The bound is relative: with a largest output of 2, a difference of 1e-5 gives 5e-6
            // and passes.
            const bool same = worst < 1e-5f;
            failures += same ? 0 : 1;
            std::printf("%5d  %6lld  %18.3f  %16.3f  %5.2fx%s\n", round, static_cast<long long>(length),
                single, block, single / block, same ? "" : "  OUTPUTS DIFFER");
            if (!same)
                std::printf("       largest difference %g of the largest output\n", double(worst));
            std::fflush(stdout);
        }
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3)
            load[0] = load[1] = load[2] = -1;
        std::fclose(f);
    }
    std::printf("load average at end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    // A mismatch in any round makes the exit status 1, however the timings came out.
    return failures == 0 ? 0 : 1;
}
