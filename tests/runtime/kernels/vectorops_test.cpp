// Float helpers against double-precision references, on every SIMD target, for lengths around
// the vector widths (tails included).
#include "kernels/quantized.h"
#include "kernels/vectorops.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace orisona::kernels;

namespace {

// IEEE binary16 -> double, written from the format definition.
double halfToDouble(uint16_t h)
{
    const int sign = (h & 0x8000) ? -1 : 1;
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    if (exp == 31)
        return mant ? NAN : sign * INFINITY;
    if (exp == 0)
        return sign * std::ldexp(mant, -24);
    return sign * std::ldexp(1024 + mant, exp - 25);
}

template <class F> void forEachTarget(F&& fn)
{
    for (int64_t target : simdTargets()) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        fn();
    }
    hwy::SetSupportedTargetsForTest(0);
}

std::vector<float> randomVector(int64_t n, uint32_t seed, float scale = 1.0f)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (auto& x : v)
        x = normal(rng);
    return v;
}

class VectorOps : public testing::TestWithParam<int64_t> { };

TEST_P(VectorOps, ReductionsAndElementwiseMatchDoublePrecision)
{
    const int64_t n = GetParam();
    const auto a = randomVector(n, 1), b = randomVector(n, 2), w = randomVector(n, 3);
    double refDot = 0, absDot = 0, ss = 0;
    for (int64_t i = 0; i < n; ++i) {
        refDot += double(a[i]) * b[i];
        absDot += std::fabs(double(a[i]) * b[i]);
        ss += double(a[i]) * a[i];
    }
    forEachTarget([&] {
        EXPECT_NEAR(dot(a.data(), b.data(), n), refDot, 1e-6 * absDot + 1e-30);

        std::vector<float> out(n);
        rmsNorm(a.data(), w.data(), n, 1e-5f, out.data());
        const double inv = 1.0 / std::sqrt(ss / n + 1e-5);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_NEAR(out[i], a[i] * inv * w[i], 1e-5 * std::fabs(a[i] * inv * w[i]) + 1e-7) << i;
        std::vector<float> inPlace = a;
        rmsNorm(inPlace.data(), w.data(), n, 1e-5f, inPlace.data());
        EXPECT_EQ(inPlace, out);

        std::vector<float> y = b;
        axpy(-0.75f, a.data(), y.data(), n);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_NEAR(y[i], b[i] - 0.75 * a[i], 1e-6 * (std::fabs(b[i]) + std::fabs(a[i]))) << i;
        y = b;
        add(a.data(), y.data(), n);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_FLOAT_EQ(y[i], b[i] + a[i]) << i;
        y = a;
        scale(y.data(), 3.0f, n);
        for (int64_t i = 0; i < n; ++i)
            ASSERT_FLOAT_EQ(y[i], a[i] * 3.0f) << i;
    });
}

TEST_P(VectorOps, SiluMultiplyAndSoftmaxMatchDoublePrecision)
{
    const int64_t n = GetParam();
    auto gate = randomVector(n, 4, 6.0f);
    const auto up = randomVector(n, 5);
    if (n > 2) {
        gate[0] = -100.0f; // exp overflows: silu must still be -0
        gate[1] = 100.0f;
    }
    auto logits = randomVector(n, 6, 10.0f);
    if (n > 1)
        logits[n - 1] = 80.0f; // exp(80) overflows float without the max subtraction
    forEachTarget([&] {
        std::vector<float> out(n);
        siluMultiply(gate.data(), up.data(), out.data(), n);
        for (int64_t i = 0; i < n; ++i) {
            const double g = gate[i];
            const double want = g / (1 + std::exp(-g)) * up[i];
            ASSERT_NEAR(out[i], want, 2e-6 * std::fabs(want) + 1e-30) << "gate " << g;
        }
        std::vector<float> p = logits;
        softmax(p.data(), n);
        double m = -INFINITY, sum = 0;
        for (float v : logits)
            m = std::max(m, double(v));
        for (float v : logits)
            sum += std::exp(v - m);
        for (int64_t i = 0; i < n; ++i) {
            const double want = std::exp(logits[i] - m) / sum;
            ASSERT_NEAR(p[i], want, 1e-5 * want + 1e-12) << i;
        }
    });
}

TEST_P(VectorOps, AttentionRowsOverAnF16Cache)
{
    const int64_t n = GetParam(), rows = 11, stride = n + 3; // rows: two batches of four and a tail
    const auto q = randomVector(n, 7), weights = randomVector(rows, 8);
    std::mt19937 rng(9);
    std::vector<uint16_t> cache(rows * stride);
    for (auto& h : cache) // finite halves of magnitude up to ~4
        h = static_cast<uint16_t>((rng() & 0x8000) | std::uniform_int_distribution<int>(0, 0x43FF)(rng));
    forEachTarget([&] {
        std::vector<float> scores(rows);
        dotRowsF16(q.data(), cache.data(), stride, rows, n, 0.125f, scores.data());
        std::vector<float> out(n, NAN);
        weightedSumRowsF16(weights.data(), cache.data(), stride, rows, n, out.data());
        for (int64_t r = 0; r < rows; ++r) {
            double s = 0, mag = 0;
            for (int64_t i = 0; i < n; ++i) {
                s += q[i] * halfToDouble(cache[r * stride + i]);
                mag += std::fabs(q[i] * halfToDouble(cache[r * stride + i]));
            }
            ASSERT_NEAR(scores[r], s * 0.125, 1e-6 * mag + 1e-30) << r;
        }
        for (int64_t i = 0; i < n; ++i) {
            double s = 0, mag = 0;
            for (int64_t r = 0; r < rows; ++r) {
                s += weights[r] * halfToDouble(cache[r * stride + i]);
                mag += std::fabs(weights[r] * halfToDouble(cache[r * stride + i]));
            }
            ASSERT_NEAR(out[i], s, 1e-6 * mag + 1e-30) << i;
        }
    });
}

TEST_P(VectorOps, GroupedAttentionHeadsEqualOneHeadCalls)
{
    // Query heads sharing one KV head (grouped-query attention), in groups that the kernels
    // split into fours and a rest: each head's scores and output equal the one-head call's.
    const int64_t n = GetParam(), rows = 13, stride = n + 5;
    std::mt19937 rng(21);
    std::vector<uint16_t> cache(rows * stride);
    for (auto& h : cache)
        h = static_cast<uint16_t>((rng() & 0x8000) | std::uniform_int_distribution<int>(0, 0x43FF)(rng));
    for (int64_t heads : { 1, 3, 4, 6 }) {
        const auto q = randomVector(heads * n, 30 + uint32_t(heads));
        const auto weights = randomVector(heads * (rows + 2), 40 + uint32_t(heads));
        forEachTarget([&] {
            std::vector<float> scores(heads * (rows + 2), NAN), out(heads * n, NAN);
            dotRowsF16(q.data(), heads, cache.data(), stride, rows, n, 0.25f, scores.data(), rows + 2);
            weightedSumRowsF16(weights.data(), heads, rows + 2, cache.data(), stride, rows, n, out.data());
            for (int64_t h = 0; h < heads; ++h) {
                std::vector<float> one(rows), oneOut(n);
                dotRowsF16(q.data() + h * n, cache.data(), stride, rows, n, 0.25f, one.data());
                weightedSumRowsF16(weights.data() + h * (rows + 2), cache.data(), stride, rows, n, oneOut.data());
                ASSERT_EQ(0, std::memcmp(one.data(), scores.data() + h * (rows + 2), rows * sizeof(float)))
                    << heads << " heads, head " << h;
                ASSERT_EQ(0, std::memcmp(oneOut.data(), out.data() + h * n, n * sizeof(float)))
                    << heads << " heads, head " << h;
            }
        });
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, VectorOps, testing::Values(1, 3, 8, 15, 16, 17, 33, 64, 65, 128, 200, 3072));

// Causal attention over a block of query tokens against a double-precision reference (each
// token's softmax over the rows it sees), on every target, next to the per-token path; and the
// same tokens cut into other blocks give the same bits. The block kernel converts 32 rows at a
// time and the session hands it 16 tokens at a time, so the cases sit around both edges, with
// rows already cached before the block (a prompt that continues a session) and without.
struct CausalCase {
    int64_t first; // rows cached before the block's first token
    int64_t tokens;
    int64_t heads; // query heads sharing the KV head
    int64_t n; // head dimension
};

class BlockedAttention : public testing::TestWithParam<CausalCase> { };

TEST_P(BlockedAttention, MatchesThePerTokenPathAndDoublePrecision)
{
    const auto [first, tokens, heads, n] = GetParam();
    const int64_t count = first + tokens, stride = n + 5, qStride = heads * n + 7;
    const float scale = 1.0f / std::sqrt(float(n));
    const auto q = randomVector(tokens * qStride, 50 + uint32_t(count), 2.0f);
    std::mt19937 rng(uint32_t(60 + count));
    std::vector<uint16_t> keys(count * stride), values(count * stride);
    for (auto* cache : { &keys, &values })
        for (auto& h : *cache) // finite halves of magnitude up to ~4
            h = static_cast<uint16_t>((rng() & 0x8000) | std::uniform_int_distribution<int>(0, 0x43FF)(rng));
    // A last row far off the others, whose key draws every query to it: a token that took a row
    // past its own would show it.
    for (int64_t i = 0; i < n && count > 1; ++i) {
        values[(count - 1) * stride + i] = 0x7BFF; // 65504
        keys[(count - 1) * stride + i] = q[(tokens - 1) * qStride + i] > 0 ? 0x4400 : 0xC400; // +-4
    }

    // The reference, per token and head: softmax over rows [0, first + t] in double.
    std::vector<double> want(tokens * heads * n), magnitude(tokens * heads * n);
    for (int64_t t = 0; t < tokens; ++t)
        for (int64_t h = 0; h < heads; ++h) {
            const float* qh = q.data() + t * qStride + h * n;
            const int64_t rows = first + t + 1;
            std::vector<double> p(rows);
            double m = -INFINITY, sum = 0;
            for (int64_t r = 0; r < rows; ++r) {
                double s = 0;
                for (int64_t i = 0; i < n; ++i)
                    s += double(qh[i]) * halfToDouble(keys[r * stride + i]);
                p[r] = s * scale;
                m = std::max(m, p[r]);
            }
            for (auto& x : p)
                sum += (x = std::exp(x - m));
            for (int64_t i = 0; i < n; ++i)
                for (int64_t r = 0; r < rows; ++r) {
                    const double v = p[r] / sum * halfToDouble(values[r * stride + i]);
                    want[(t * heads + h) * n + i] += v;
                    magnitude[(t * heads + h) * n + i] += std::fabs(v);
                }
        }

    forEachTarget([&] {
        std::vector<float> perToken(tokens * qStride, NAN);
        for (int64_t t = 0; t < tokens; ++t) {
            const int64_t rows = first + t + 1;
            std::vector<float> scores(heads * rows);
            dotRowsF16(q.data() + t * qStride, heads, keys.data(), stride, rows, n, scale, scores.data(), rows);
            for (int64_t h = 0; h < heads; ++h)
                softmax(scores.data() + h * rows, rows);
            weightedSumRowsF16(
                scores.data(), heads, rows, values.data(), stride, rows, n, perToken.data() + t * qStride);
        }
        auto attend = [&](int64_t from, int64_t to, std::vector<float>& out) {
            std::vector<float> scratch(attentionScratchFloats(heads, to - from, first + to, n), NAN);
            attendCausalF16(q.data() + from * qStride, qStride, heads, to - from, first + from, keys.data(),
                values.data(), stride, n, scale, out.data() + from * qStride, qStride, scratch.data());
        };
        std::vector<float> got(tokens * qStride, NAN);
        attend(0, tokens, got);
        for (int64_t t = 0; t < tokens; ++t)
            for (int64_t h = 0; h < heads; ++h)
                for (int64_t i = 0; i < n; ++i) {
                    const int64_t at = t * qStride + h * n + i, ref = (t * heads + h) * n + i;
                    // Errors of a few float roundings of the terms' magnitudes (the reference sees
                    // the same f16 rows; the queries and scores round to float).
                    const double tolerance = 1e-5 * magnitude[ref] + 1e-30;
                    ASSERT_NEAR(got[at], want[ref], tolerance) << "token " << t << " head " << h << " element " << i;
                    ASSERT_NEAR(perToken[at], want[ref], tolerance) << "per token: token " << t << " head " << h;
                }
        // Nothing is written between one token's heads and the next token's.
        for (int64_t t = 0; t < tokens; ++t)
            for (int64_t i = heads * n; i < qStride; ++i)
                ASSERT_TRUE(std::isnan(got[t * qStride + i])) << "token " << t << " element " << i;
        // The same tokens one at a time, and in blocks of 16 and the rest: the same bits.
        for (int64_t piece : { int64_t(1), int64_t(16) }) {
            std::vector<float> cut(tokens * qStride, NAN);
            for (int64_t from = 0; from < tokens; from += piece)
                attend(from, std::min(tokens, from + piece), cut);
            ASSERT_EQ(0, std::memcmp(cut.data(), got.data(), cut.size() * sizeof(float)))
                << "in pieces of " << piece;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockedAttention,
    testing::Values(
        // A prompt from the start: 1, a query block -1, +0, +1 tokens; a key block -1, +0, +1; a long one.
        CausalCase { 0, 1, 3, 128 }, CausalCase { 0, 15, 3, 128 }, CausalCase { 0, 16, 3, 128 },
        CausalCase { 0, 17, 3, 128 }, CausalCase { 0, 31, 3, 128 }, CausalCase { 0, 32, 3, 128 },
        CausalCase { 0, 33, 3, 128 }, CausalCase { 0, 300, 3, 128 },
        // Continuing a session: rows cached before the block, ending on and around key blocks.
        CausalCase { 40, 1, 3, 128 }, CausalCase { 40, 15, 3, 128 }, CausalCase { 40, 16, 3, 128 },
        CausalCase { 40, 17, 3, 128 }, CausalCase { 31, 1, 3, 128 }, CausalCase { 31, 2, 3, 128 },
        CausalCase { 64, 33, 3, 128 }, CausalCase { 500, 16, 3, 128 },
        // Other head counts (a tile of four queries and its rest) and head sizes with tails.
        CausalCase { 0, 20, 1, 64 }, CausalCase { 7, 9, 2, 19 }, CausalCase { 33, 17, 4, 80 },
        CausalCase { 5, 11, 5, 72 }, CausalCase { 0, 3, 8, 3 },
        // The tiny models' shapes: heads of 16 and 48 elements.
        CausalCase { 23, 15, 3, 16 }, CausalCase { 16, 16, 1, 16 }, CausalCase { 23, 17, 4, 48 },
        CausalCase { 0, 150, 3, 16 }, CausalCase { 0, 150, 4, 48 }),
    [](const testing::TestParamInfo<CausalCase>& info) {
        const CausalCase& c = info.param;
        return "after" + std::to_string(c.first) + "_tokens" + std::to_string(c.tokens) + "_heads"
            + std::to_string(c.heads) + "_dim" + std::to_string(c.n);
    });

TEST(HalfConversion, EveryHalfConvertsExactlyFromUnalignedBytes)
{
    std::vector<unsigned char> bytes(1 + 2 * 65536);
    for (int h = 0; h < 65536; ++h) {
        bytes[1 + 2 * h] = static_cast<unsigned char>(h & 0xFF);
        bytes[2 + 2 * h] = static_cast<unsigned char>(h >> 8);
    }
    forEachTarget([&] {
        std::vector<float> out(65536);
        f16ToF32(bytes.data() + 1, out.data(), 65536);
        for (int h = 0; h < 65536; ++h) {
            const double want = halfToDouble(static_cast<uint16_t>(h));
            if (std::isnan(want))
                ASSERT_TRUE(std::isnan(out[h])) << std::hex << h;
            else
                ASSERT_EQ(out[h], want) << std::hex << h;
        }
    });
}

// Nearest f16 to a double (ties to even), by search over the neighbouring representable values.
uint16_t nearestHalf(double v)
{
    if (std::isnan(v))
        return 0x7E00;
    const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    const double a = std::fabs(v);
    if (a >= 65520.0)
        return sign | 0x7C00;
    uint16_t best = 0;
    for (int h = 0; h < 0x7C00; ++h) { // only positive finite: fine for a test of a few thousand values
        const double d = std::fabs(halfToDouble(static_cast<uint16_t>(h)) - a);
        const double bd = std::fabs(halfToDouble(best) - a);
        if (d < bd || (d == bd && (h & 1) == 0 && (best & 1) == 1))
            best = static_cast<uint16_t>(h);
    }
    return sign | best;
}

TEST(HalfConversion, FloatToHalfRoundsToNearestEven)
{
    std::vector<float> values = { 0.0f, -0.0f, 1.0f, -2.5f, 65504.0f, 65519.0f, 65520.0f, 1e9f, -1e9f,
        INFINITY, -INFINITY, 5.96e-8f, 2.98e-8f, 2.99e-8f, 1e-10f, 6.1e-5f, 6.0e-5f };
    // Exact midpoints between neighbouring halves (ties) and random values over the whole range.
    for (uint16_t h : { 0x3C00, 0x3C01, 0x0001, 0x0002, 0x03FF, 0x7BFE })
        values.push_back(static_cast<float>((halfToDouble(h) + halfToDouble(h + 1)) / 2));
    std::mt19937 rng(10);
    for (int i = 0; i < 300; ++i)
        values.push_back(std::ldexp(std::uniform_real_distribution<float>(-1, 1)(rng),
            std::uniform_int_distribution<int>(-26, 16)(rng)));
    std::vector<uint16_t> want;
    for (float v : values)
        want.push_back(nearestHalf(v));
    forEachTarget([&] {
        std::vector<uint16_t> got(values.size());
        f32ToF16(values.data(), got.data(), static_cast<int64_t>(values.size()));
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "value " << values[i];
        uint16_t nanOut;
        const float nan = NAN;
        f32ToF16(&nan, &nanOut, 1);
        EXPECT_EQ(nanOut & 0x7C00, 0x7C00);
        EXPECT_NE(nanOut & 0x03FF, 0);
    });
}

} // namespace
