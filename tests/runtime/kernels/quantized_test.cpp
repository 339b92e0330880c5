// Quantized matrix kernels against scalar references written here from the MLX format:
// codes packed little-endian in uint32 words, f16 scales and biases, w = scale * q + bias.
#include "kernels/quantized.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace orisona::kernels;

namespace {

double halfToDouble(uint16_t h)
{
    const int sign = (h & 0x8000) ? -1 : 1;
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    if (exp == 0)
        return sign * std::ldexp(mant, -24);
    return sign * std::ldexp(1024 + mant, exp - 25);
}

// A random normal f16 with magnitude in [2^lo, 2^(hi+1)) and the given sign.
uint16_t randomHalf(std::mt19937& rng, int lo, int hi, bool negative)
{
    const int exp = std::uniform_int_distribution<int>(lo + 15, hi + 15)(rng);
    const int mant = std::uniform_int_distribution<int>(0, 1023)(rng);
    return static_cast<uint16_t>((negative ? 0x8000 : 0) | (exp << 10) | mant);
}

// An MLX-format matrix in one buffer, each tensor deliberately at an odd address.
struct MlxMatrix {
    int64_t rows = 0, cols = 0;
    int groupSize = 0, bits = 0;
    std::vector<std::byte> buffer;
    size_t wordsAt = 0, scalesAt = 0, biasesAt = 0;
    std::vector<uint32_t> words;
    std::vector<uint16_t> scales, biases;

    int code(int64_t r, int64_t k) const
    {
        const int perWord = 32 / bits;
        const uint32_t word = words[(r * cols + k) / perWord];
        return static_cast<int>((word >> (bits * (k % perWord))) & ((1u << bits) - 1));
    }
    double weight(int64_t r, int64_t k) const
    {
        const size_t g = r * (cols / groupSize) + k / groupSize;
        return halfToDouble(scales[g]) * code(r, k) + halfToDouble(biases[g]);
    }
    const std::byte* wordsPtr() const { return buffer.data() + wordsAt; }
    const std::byte* scalesPtr() const { return buffer.data() + scalesAt; }
    const std::byte* biasesPtr() const { return buffer.data() + biasesAt; }
};

void putLittleEndian(std::vector<std::byte>& out, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

// Scales of both signs; a negative scale comes with the bias at the group's maximum (as MLX
// produces when the group's largest magnitude is its minimum), a positive one at its minimum.
MlxMatrix makeMatrix(int64_t rows, int64_t cols, int groupSize, int bits, uint32_t seed)
{
    std::mt19937 rng(seed);
    MlxMatrix m;
    m.rows = rows;
    m.cols = cols;
    m.groupSize = groupSize;
    m.bits = bits;
    m.words.resize(rows * cols * bits / 32);
    for (auto& w : m.words)
        w = rng();
    const size_t groups = rows * (cols / groupSize);
    m.scales.resize(groups);
    m.biases.resize(groups);
    const int top = (1 << bits) - 1;
    for (size_t g = 0; g < groups; ++g) {
        const bool negative = rng() % 2;
        m.scales[g] = randomHalf(rng, -9, -5, negative);
        const double s = halfToDouble(m.scales[g]);
        // bias = max (negative scale) or min (positive scale) of a group spanning ~[-x, x].
        const double span = std::fabs(s) * top;
        const double center = std::uniform_real_distribution<double>(-0.3, 0.3)(rng) * span;
        const double bias = negative ? center + span / 2 : center - span / 2;
        uint16_t h = bias == 0 ? 0 : randomHalf(rng, -12, -12, bias < 0);
        // Round the wanted bias to the nearest f16 by search over the neighbourhood of its exponent.
        int e;
        std::frexp(std::fabs(bias), &e);
        if (std::fabs(bias) > 1e-4) {
            const int hexp = std::clamp(e - 1 + 15, 1, 30);
            const int mant = std::clamp(
                static_cast<int>(std::lround((std::fabs(bias) / std::ldexp(1.0, hexp - 15) - 1.0) * 1024)), 0,
                1023);
            h = static_cast<uint16_t>((bias < 0 ? 0x8000 : 0) | (hexp << 10) | mant);
        }
        m.biases[g] = h;
    }
    // Layout: 1 pad byte, words, 3 pad bytes, scales, 1 pad byte, biases: all misaligned.
    m.wordsAt = 1;
    m.scalesAt = m.wordsAt + m.words.size() * 4 + 3;
    m.biasesAt = m.scalesAt + groups * 2 + 1;
    m.buffer.resize(m.biasesAt + groups * 2);
    for (size_t i = 0; i < m.words.size(); ++i)
        putLittleEndian(m.buffer, m.wordsAt + 4 * i, m.words[i], 4);
    for (size_t g = 0; g < groups; ++g) {
        putLittleEndian(m.buffer, m.scalesAt + 2 * g, m.scales[g], 2);
        putLittleEndian(m.buffer, m.biasesAt + 2 * g, m.biases[g], 2);
    }
    return m;
}

QuantizedMatrix pack(const MlxMatrix& m, ThreadPool* pool = nullptr)
{
    return QuantizedMatrix::fromMlx(
        m.wordsPtr(), m.scalesPtr(), m.biasesPtr(), m.rows, m.cols, m.groupSize, m.bits, pool);
}

// Inputs with the shapes that stress int8 activations: ordinary values, an all-zero block,
// a block with one large outlier, tiny values.
std::vector<float> makeInput(int64_t n, int64_t cols, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> x(n * cols);
    for (auto& v : x)
        v = normal(rng);
    for (int64_t t = 0; t < n; ++t) {
        float* xt = x.data() + t * cols;
        if (cols >= 64)
            std::fill(xt + 32, xt + 64, 0.0f);
        xt[(t * 7) % cols] = 40.0f * (t % 2 ? -1 : 1);
        if (cols >= 96)
            for (int i = 64; i < 96; ++i)
                xt[i] *= 1e-6f;
    }
    return x;
}

// The documented activation quantization: blocks of 32, scale max|x| / 127, round to nearest even.
struct Quantized {
    std::vector<int> q;
    std::vector<float> dx;
};
Quantized quantizeReference(const float* x, int64_t cols)
{
    Quantized r;
    r.q.resize(cols);
    for (int64_t b = 0; b < cols / 32; ++b) {
        float amax = 0.0f;
        for (int i = 0; i < 32; ++i)
            amax = std::max(amax, std::fabs(x[b * 32 + i]));
        const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
        for (int i = 0; i < 32; ++i)
            r.q[b * 32 + i] = static_cast<int>(std::nearbyint(x[b * 32 + i] * inv));
        r.dx.push_back(amax / 127.0f);
    }
    return r;
}

struct Expected {
    double value; // the documented arithmetic, in double
    double exact; // W x with unquantized x, in double
    double magnitude; // sum (|scale q_i| + |bias|) |x_i|, the scale of float rounding
    double roundoff; // bound on |value - exact| from rounding x: sum |w_i| dx_b / 2
};

// The dequantized row dotted with the dequantized int8 activations: per group
// scale * sum_b dx_b sum q qx + bias * sum_b dx_b sum qx.
Expected expectedRow(const MlxMatrix& m, int64_t r, const float* x, const Quantized& qx)
{
    Expected e { 0, 0, 0, 0 };
    const int gs = m.groupSize;
    for (int64_t g = 0; g < m.cols / gs; ++g) {
        const double s = halfToDouble(m.scales[r * (m.cols / gs) + g]);
        const double b = halfToDouble(m.biases[r * (m.cols / gs) + g]);
        double scaled = 0, xsum = 0;
        for (int64_t blk = g * gs / 32; blk < (g + 1) * gs / 32; ++blk) {
            long long isum = 0, qsum = 0;
            for (int64_t k = blk * 32; k < blk * 32 + 32; ++k) {
                isum += static_cast<long long>(m.code(r, k)) * qx.q[k];
                qsum += qx.q[k];
                e.exact += m.weight(r, k) * x[k];
                e.magnitude += (std::fabs(s * m.code(r, k)) + std::fabs(b)) * std::fabs(x[k]);
                e.roundoff += std::fabs(m.weight(r, k)) * qx.dx[blk] / 2;
            }
            scaled += static_cast<double>(qx.dx[blk]) * isum;
            xsum += static_cast<double>(qx.dx[blk]) * qsum;
        }
        e.value += s * scaled + b * xsum;
    }
    return e;
}

struct Shape {
    int64_t rows, cols;
    int groupSize, bits;
};

std::string shapeName(const testing::TestParamInfo<Shape>& info)
{
    const Shape& s = info.param;
    return std::to_string(s.rows) + "x" + std::to_string(s.cols) + "_g" + std::to_string(s.groupSize) + "_b"
        + std::to_string(s.bits);
}

// Runs fn once per kernel class (SIMD target, and AVX2 with and without AVX-VNNI) the kernels
// were built for and this CPU runs.
template <class F> void forEachTarget(F&& fn)
{
    const auto classes = kernelClasses();
    ASSERT_FALSE(classes.empty());
    for (const KernelClass& c : classes) {
        useKernelClass(c);
        SCOPED_TRACE(c.name);
        ASSERT_EQ(activeSimdTarget(), hwy::TargetName(c.target));
        ASSERT_EQ(activeKernelClass(), c.name);
        fn();
    }
    useBestKernelClass();
}

// The same matrix with every code at its largest value (15 or 255).
MlxMatrix withLargestCodes(MlxMatrix m)
{
    for (size_t i = 0; i < m.words.size(); ++i) {
        m.words[i] = 0xFFFFFFFFu;
        putLittleEndian(m.buffer, m.wordsAt + 4 * i, m.words[i], 4);
    }
    return m;
}

bool cpuinfoHasFlag(const std::string& flag)
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line);
            for (std::string w; words >> w;)
                if (w == flag)
                    return true;
            return false;
        }
    return false;
}

// The tests above and in vectorops_test loop over simdTargets(). A run that must cover given
// targets (an emulated CPU model, say) names them in ORISONA_EXPECT_SIMD_TARGETS, separated by
// spaces: a CPU model that lacks a feature must not quietly shrink the run to the baseline.
// Without it, at least the baseline is there (SCALAR, or EMU128 where the compiler handles it).
TEST(SimdTargets, TheExpectedTargetsAreRun)
{
    std::vector<std::string> names;
    for (int64_t target : simdTargets())
        names.push_back(hwy::TargetName(target));
    std::vector<std::string> expected;
    if (const char* list = std::getenv("ORISONA_EXPECT_SIMD_TARGETS")) {
        std::istringstream in(list);
        for (std::string name; in >> name;)
            expected.push_back(name);
        ASSERT_FALSE(expected.empty()) << "ORISONA_EXPECT_SIMD_TARGETS names no target";
    } else {
        expected.push_back(HWY_BROKEN_EMU128 ? "SCALAR" : "EMU128");
    }
    std::string run;
    for (const auto& n : names)
        run += n + " ";
    for (const auto& name : expected)
        EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end())
            << name << " is not among the targets run: " << run;
}

// The classes by name, as benchmarks select them: every class listed runs, the baseline is
// last, AVX2 (NEON) comes with and without AVX-VNNI (SDOT, and SMMLA) exactly when the CPU has it, and a
// class the CPU cannot run (or an unknown name) is refused with the list of those it can.
TEST(KernelClasses, AreListedAndSelectedByName)
{
    const auto classes = kernelClasses();
    ASSERT_FALSE(classes.empty());
    EXPECT_EQ(classes.back().name, "scalar");
    std::vector<std::string> names;
    for (const auto& c : classes)
        names.push_back(c.name);
    auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // An emulated CPU model names the classes it must give (its /proc/cpuinfo is the host's).
    if (const char* list = std::getenv("ORISONA_EXPECT_KERNEL_CLASSES")) {
        std::istringstream in(list);
        std::vector<std::string> expected;
        for (std::string name; in >> name;)
            expected.push_back(name);
        EXPECT_EQ(names, expected);
    }
#if defined(__x86_64__)
    std::ifstream cpuinfo("/proc/cpuinfo");
    ASSERT_TRUE(cpuinfo) << "/proc/cpuinfo is needed to know this CPU's features";
    EXPECT_EQ(has("avx2-vnni"), has("avx2") && cpuinfoHasFlag("avx_vnni"));
    EXPECT_EQ(has("avx512-vnni"), cpuinfoHasFlag("avx512_vnni") && cpuinfoHasFlag("avx512bw"));
#endif
    EXPECT_EQ(activeKernelClass(), classes.front().name);
    for (const auto& n : names) {
        useKernelClass(n);
        EXPECT_EQ(activeKernelClass(), n);
    }
    // Listing the classes while one is selected still lists the CPU's own, and keeps the selection.
    EXPECT_EQ(kernelClasses().size(), classes.size());
    EXPECT_EQ(activeKernelClass(), names.back());
    useBestKernelClass();
    EXPECT_EQ(activeKernelClass(), classes.front().name);

    const std::string absent = has("neon") ? "avx2" : "neon";
    for (const auto& [name, says] : { std::pair<std::string, std::string> { absent, "this CPU cannot run" },
             std::pair<std::string, std::string> { "avx9", "unknown class" } }) {
        try {
            useKernelClass(name);
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::invalid_argument& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(says), std::string::npos) << what;
            EXPECT_NE(what.find(names.front()), std::string::npos) << what;
        }
    }
    EXPECT_EQ(activeKernelClass(), classes.front().name);
}

class QuantizedShapes : public testing::TestWithParam<Shape> { };

TEST_P(QuantizedShapes, DequantizeRowMatchesTheMlxFormula)
{
    const Shape s = GetParam();
    const MlxMatrix m = makeMatrix(s.rows, s.cols, s.groupSize, s.bits, 11);
    ThreadPool pool(2);
    const QuantizedMatrix w = pack(m, &pool);
    EXPECT_EQ(w.rows(), s.rows);
    EXPECT_EQ(w.cols(), s.cols);
    std::vector<float> row(s.cols);
    for (int64_t r = 0; r < s.rows; ++r) {
        w.dequantizeRow(r, row.data());
        for (int64_t k = 0; k < s.cols; ++k)
            ASSERT_FLOAT_EQ(row[k], static_cast<float>(m.weight(r, k))) << "row " << r << " col " << k;
    }
}

// Repacking gathers the rows' words with each target's own instructions (emulated gathers on
// NEON, none on the scalar baseline): every target must lay out the bytes that
// DequantizeRowMatchesTheMlxFormula reads back.
TEST_P(QuantizedShapes, RepackingGivesTheSameBytesOnEveryTarget)
{
    const Shape s = GetParam();
    const MlxMatrix m = makeMatrix(s.rows, s.cols, s.groupSize, s.bits, 13);
    ThreadPool pool(2);
    const QuantizedMatrix reference = pack(m, &pool);
    forEachTarget([&] {
        const QuantizedMatrix w = pack(m, &pool);
        ASSERT_EQ(w.storageBytes(), reference.storageBytes());
        EXPECT_EQ(0, std::memcmp(w.packedData(), reference.packedData(), reference.storageBytes()));
    });
}

TEST_P(QuantizedShapes, MatmulMatchesScalarReferenceOnEveryTarget)
{
    const Shape s = GetParam();
    const MlxMatrix m = makeMatrix(s.rows, s.cols, s.groupSize, s.bits, 5);
    ThreadPool pool(2);
    const QuantizedMatrix w = pack(m, &pool);
    const int64_t n = 11; // one full block of 8 and a tail of 3 on AVX-512; two of 4 and 3 elsewhere
    const std::vector<float> x = makeInput(n, s.cols, 7);
    std::vector<Expected> expected;
    for (int64_t t = 0; t < n; ++t) {
        const Quantized qx = quantizeReference(x.data() + t * s.cols, s.cols);
        for (int64_t r = 0; r < s.rows; ++r)
            expected.push_back(expectedRow(m, r, x.data() + t * s.cols, qx));
    }
    forEachTarget([&] {
        std::vector<float> y(n * s.rows, NAN);
        matmul(w, x.data(), n, y.data(), pool);
        for (int64_t i = 0; i < n * s.rows; ++i) {
            const Expected& e = expected[i];
            const double tol = 1e-5 * e.magnitude + 1e-6;
            ASSERT_NEAR(y[i], e.value, tol) << "token " << i / s.rows << " row " << i % s.rows;
            ASSERT_LE(std::fabs(y[i] - e.exact), e.roundoff + tol)
                << "token " << i / s.rows << " row " << i % s.rows;
        }
    });
}

// The largest codes against full-scale activations of both signs: the integer sums of a block
// are at their largest (32 products of 15 or 255 by 127), where an int16 or saturating
// shortcut would break.
TEST_P(QuantizedShapes, LargestCodesAndActivationsStayExactOnEveryTarget)
{
    const Shape s = GetParam();
    const MlxMatrix m = withLargestCodes(makeMatrix(s.rows, s.cols, s.groupSize, s.bits, 17));
    ThreadPool pool(2);
    const QuantizedMatrix w = pack(m, &pool);
    const int64_t n = 3;
    std::vector<float> x(n * s.cols);
    for (int64_t t = 0; t < n; ++t)
        for (int64_t k = 0; k < s.cols; ++k)
            x[t * s.cols + k] = t == 2 ? ((k / 32) % 2 ? -3.0f : 0.5f) : (t == 0 ? 1.0f : -1.0f);
    std::vector<Expected> expected;
    for (int64_t t = 0; t < n; ++t) {
        const Quantized qx = quantizeReference(x.data() + t * s.cols, s.cols);
        for (int64_t r = 0; r < s.rows; ++r)
            expected.push_back(expectedRow(m, r, x.data() + t * s.cols, qx));
    }
    forEachTarget([&] {
        std::vector<float> y(n * s.rows, NAN);
        for (int64_t t = 0; t < n; ++t)
            matvec(w, x.data() + t * s.cols, y.data() + t * s.rows, pool);
        for (int64_t i = 0; i < n * s.rows; ++i)
            ASSERT_NEAR(y[i], expected[i].value, 1e-5 * expected[i].magnitude + 1e-6)
                << "token " << i / s.rows << " row " << i % s.rows;
        std::vector<float> batch(n * s.rows, NAN);
        matmul(w, x.data(), n, batch.data(), pool);
        for (int64_t i = 0; i < n * s.rows; ++i)
            ASSERT_NEAR(batch[i], expected[i].value, 1e-5 * expected[i].magnitude + 1e-6)
                << "token " << i / s.rows << " row " << i % s.rows;
    });
}

// Classes with fused multiply-adds compute the same integer sums and the same float operations
// in the same order, whatever their instructions: their results agree bit for bit.
TEST_P(QuantizedShapes, ClassesWithFusedMultiplyAddAgreeBitForBit)
{
    const Shape s = GetParam();
    const MlxMatrix m = makeMatrix(s.rows, s.cols, s.groupSize, s.bits, 23);
    ThreadPool pool(2);
    const QuantizedMatrix w = pack(m, &pool);
    const int64_t n = 5;
    const std::vector<float> x = makeInput(n, s.cols, 29);
    std::vector<float> first;
    std::string firstName;
    forEachTarget([&] {
        const std::string name = activeKernelClass();
        if (name.rfind("avx", 0) != 0)
            return;
        std::vector<float> y(n * s.rows, NAN), one(s.rows, NAN);
        matmul(w, x.data(), n, y.data(), pool);
        matvec(w, x.data(), one.data(), pool);
        ASSERT_EQ(0, std::memcmp(one.data(), y.data(), sizeof(float) * s.rows));
        if (first.empty()) {
            first = y;
            firstName = name;
        } else {
            ASSERT_EQ(0, std::memcmp(first.data(), y.data(), sizeof(float) * y.size())) << "against " << firstName;
        }
    });
}

TEST_P(QuantizedShapes, ResultsDoNotDependOnTokenCountThreadsOrPosition)
{
    const Shape s = GetParam();
    const MlxMatrix m = makeMatrix(s.rows, s.cols, s.groupSize, s.bits, 9);
    const QuantizedMatrix w = pack(m);
    const int64_t n = 19;
    const std::vector<float> x = makeInput(n, s.cols, 3);
    ThreadPool one(1), two(2), three(3);
    forEachTarget([&] {
        std::vector<float> all(n * s.rows);
        matmul(w, x.data(), n, all.data(), two);
        std::vector<float> again(n * s.rows);
        matmul(w, x.data(), n, again.data(), three);
        EXPECT_EQ(all, again);
        // Every token alone, through matvec and a one-token matmul, gives bit-identical rows.
        std::vector<float> y(s.rows), z(s.rows);
        for (int64_t t = 0; t < n; ++t) {
            matvec(w, x.data() + t * s.cols, y.data(), one);
            matmul(w, x.data() + t * s.cols, 1, z.data(), two);
            ASSERT_EQ(y, z) << "token " << t;
            ASSERT_EQ(0, std::memcmp(y.data(), all.data() + t * s.rows, sizeof(float) * s.rows))
                << "token " << t;
        }
        // A batch that starts mid-way (a KV-cache continuation) matches the full run.
        std::vector<float> tail((n - 5) * s.rows);
        matmul(w, x.data() + 5 * s.cols, n - 5, tail.data(), two);
        EXPECT_EQ(0, std::memcmp(tail.data(), all.data() + 5 * s.rows, tail.size() * sizeof(float)));
    });
}

INSTANTIATE_TEST_SUITE_P(Shapes, QuantizedShapes,
    testing::Values(Shape { 1, 32, 32, 4 }, Shape { 16, 64, 64, 4 }, Shape { 17, 96, 32, 4 },
        Shape { 40, 192, 64, 4 }, Shape { 7, 256, 128, 4 }, Shape { 48, 384, 128, 4 },
        Shape { 16, 64, 32, 8 }, Shape { 21, 192, 64, 8 }, Shape { 9, 128, 128, 8 }),
    shapeName);

TEST(QuantizedMatrix, LargeOutputCountUsesEveryTile)
{
    // More tiles than work items per thread: exercises the dynamic tile scheduling of decode.
    const MlxMatrix m = makeMatrix(1000, 128, 64, 4, 21);
    ThreadPool pool(2);
    const QuantizedMatrix w = pack(m, &pool);
    const std::vector<float> x = makeInput(1, 128, 4);
    const Quantized qx = quantizeReference(x.data(), 128);
    std::vector<float> y(1000, NAN);
    matvec(w, x.data(), y.data(), pool);
    for (int64_t r = 0; r < 1000; ++r) {
        const Expected e = expectedRow(m, r, x.data(), qx);
        ASSERT_NEAR(y[r], e.value, 1e-5 * e.magnitude + 1e-6) << "row " << r;
    }
}

TEST(QuantizedMatrix, MatvecManyEqualsMatvecPerMatrix)
{
    // Matrices with one input (like q, k and v): decode cuts them into many items, shares them
    // out in runs per thread and lets finished threads take the rest; whichever thread computes
    // a row, it must be the row matvec gives.
    const int64_t cols = 256;
    const int64_t rowCounts[] = { 4000, 1000, 1000, 37 };
    std::vector<QuantizedMatrix> ws;
    for (int i = 0; i < 4; ++i)
        ws.push_back(pack(makeMatrix(rowCounts[i], cols, 64, 4, 40 + i)));
    const std::vector<float> x = makeInput(1, cols, 5);
    ThreadPool one(1), two(2), three(3);
    forEachTarget([&] {
        for (ThreadPool* pool : { &one, &two, &three }) {
            std::vector<std::vector<float>> want(4), got(4);
            std::vector<MatvecTarget> targets;
            for (int i = 0; i < 4; ++i) {
                want[i].resize(rowCounts[i]);
                got[i].assign(rowCounts[i], NAN);
                matvec(ws[i], x.data(), want[i].data(), one);
                targets.push_back(MatvecTarget { &ws[i], got[i].data() });
            }
            for (int rep = 0; rep < 3; ++rep) {
                matvecMany(targets, x.data(), *pool);
                for (int i = 0; i < 4; ++i)
                    ASSERT_EQ(want[i], got[i]) << "matrix " << i << ", " << pool->size() << " threads";
            }
        }
    });
}

TEST(QuantizedMatrix, MatvecManyRejectsMatricesWithDifferentInputs)
{
    const QuantizedMatrix a = pack(makeMatrix(16, 128, 64, 4, 1));
    const QuantizedMatrix b = pack(makeMatrix(16, 256, 64, 4, 2));
    const QuantizedMatrix c = pack(makeMatrix(16, 128, 32, 4, 3));
    std::vector<float> x(256, 1.0f), y(16);
    ThreadPool pool(2);
    for (const QuantizedMatrix* other : { &b, &c }) {
        const MatvecTarget targets[] = { { &a, y.data() }, { other, y.data() } };
        EXPECT_THROW(matvecMany(targets, x.data(), pool), std::invalid_argument);
    }
    const QuantizedMatrix empty;
    const MatvecTarget withEmpty[] = { { &a, y.data() }, { &empty, y.data() } };
    EXPECT_THROW(matvecMany(withEmpty, x.data(), pool), std::invalid_argument);
    // A missing matrix anywhere, the first included, is refused before anything reads it.
    const MatvecTarget nullFirst[] = { { nullptr, y.data() }, { &a, y.data() } };
    const MatvecTarget nullSecond[] = { { &a, y.data() }, { nullptr, y.data() } };
    EXPECT_THROW(matvecMany(nullFirst, x.data(), pool), std::invalid_argument);
    EXPECT_THROW(matvecMany(nullSecond, x.data(), pool), std::invalid_argument);
    matvecMany({}, x.data(), pool); // nothing to do
}

TEST(QuantizedMatrix, ConcurrentCallersWithTheirOwnPoolsAgree)
{
    // Sessions on different threads share one immutable matrix; each has its own pool and
    // scratch, so results must equal a lone caller's bit for bit.
    const MlxMatrix m = makeMatrix(80, 256, 64, 4, 31);
    const QuantizedMatrix w = pack(m);
    const int64_t n = 9;
    const std::vector<float> x = makeInput(n, 256, 8);
    std::vector<float> want(n * 80);
    ThreadPool pool(2);
    matmul(w, x.data(), n, want.data(), pool);
    std::vector<std::vector<float>> got(3, std::vector<float>(n * 80));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            ThreadPool own(2);
            for (int rep = 0; rep < 50; ++rep) {
                if (i == 0)
                    for (int64_t t = 0; t < n; ++t)
                        matvec(w, x.data() + t * 256, got[i].data() + t * 80, own);
                else
                    matmul(w, x.data(), n, got[i].data(), own);
            }
        });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, want);
}

struct BadShape {
    const char* name;
    int64_t rows, cols;
    int groupSize, bits;
    const char* message;
};

class QuantizedRejects : public testing::TestWithParam<BadShape> { };

TEST_P(QuantizedRejects, WithAClearMessage)
{
    const BadShape b = GetParam();
    const std::vector<std::byte> data(4096);
    try {
        QuantizedMatrix::fromMlx(data.data(), data.data(), data.data(), b.rows, b.cols, b.groupSize, b.bits);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantizedRejects,
    testing::Values(BadShape { "bits3", 4, 64, 64, 3, "bits 3" },
        BadShape { "bits16", 4, 64, 64, 16, "bits 16" },
        BadShape { "group16", 4, 64, 16, 4, "group size 16" },
        BadShape { "group48", 4, 96, 48, 4, "group size 48" },
        BadShape { "colsNotMultiple", 4, 100, 32, 4, "not a multiple" },
        BadShape { "zeroRows", 0, 64, 64, 4, "empty" }, BadShape { "negativeCols", 4, -64, 64, 4, "empty" },
        BadShape { "overflow", int64_t(1) << 40, int64_t(1) << 30, 64, 4, "too large" }),
    [](const testing::TestParamInfo<BadShape>& info) { return std::string(info.param.name); });

TEST(QuantizedMatrix, RejectsMissingDataAndWrongTensorSizes)
{
    const MlxMatrix m = makeMatrix(8, 64, 32, 4, 1);
    EXPECT_THROW(
        QuantizedMatrix::fromMlx(nullptr, m.scalesPtr(), m.biasesPtr(), 8, 64, 32, 4), std::invalid_argument);
    const auto sizes = QuantizedMatrix::mlxSizes(8, 64, 32, 4);
    EXPECT_EQ(sizes.words, 8u * 64 / 2);
    EXPECT_EQ(sizes.scales, 8u * 2 * 2);
    std::span<const std::byte> words(m.wordsPtr(), sizes.words);
    std::span<const std::byte> scales(m.scalesPtr(), sizes.scales);
    std::span<const std::byte> biases(m.biasesPtr(), sizes.biases);
    EXPECT_NO_THROW(QuantizedMatrix::fromMlx(words, scales, biases, 8, 64, 32, 4));
    try {
        QuantizedMatrix::fromMlx(words.first(sizes.words - 4), scales, biases, 8, 64, 32, 4);
        FAIL() << "accepted a short weight";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "quantized matrix: weight holds 252 bytes, expected 256");
    }
    EXPECT_THROW(
        QuantizedMatrix::fromMlx(words, scales.first(30), biases, 8, 64, 32, 4), std::invalid_argument);
    EXPECT_THROW(QuantizedMatrix::fromMlx(words, scales, biases, 8, 64, 64, 4), std::invalid_argument);
}

TEST(QuantizedMatrix, MoveKeepsTheDataAndEmptyMatrixIsRejectedByKernels)
{
    const MlxMatrix m = makeMatrix(3, 64, 64, 4, 2);
    QuantizedMatrix a = pack(m);
    QuantizedMatrix b = std::move(a);
    EXPECT_EQ(b.rows(), 3);
    std::vector<float> row(64);
    b.dequantizeRow(2, row.data());
    EXPECT_FLOAT_EQ(row[5], static_cast<float>(m.weight(2, 5)));
    EXPECT_THROW(b.dequantizeRow(3, row.data()), std::out_of_range);
    ThreadPool pool(1);
    QuantizedMatrix empty;
    float x[64] = {}, y[4];
    EXPECT_THROW(matvec(empty, x, y, pool), std::invalid_argument);
    matmul(b, x, 0, y, pool); // no tokens: nothing to do
}

} // namespace
