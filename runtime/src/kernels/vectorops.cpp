// Float helpers with Highway dynamic dispatch. Tails shorter than a vector run the scalar code.
#include "kernels/simdtargets.h"

#include "kernels/vectorops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/vectorops.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/contrib/math/math-inl.h>
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#ifndef ORISONA_KERNELS_VECTOROPS_ONCE
#define ORISONA_KERNELS_VECTOROPS_ONCE
namespace orisona::kernels::detail {

inline float halfBitsToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1F;
    const uint32_t mant = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        const float v = std::ldexp(static_cast<float>(mant), -24);
        std::memcpy(&bits, &v, 4);
        bits |= sign;
    } else if (exp == 31) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    }
    float out;
    std::memcpy(&out, &bits, 4);
    return out;
}

inline uint16_t floatToHalfBits(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    const uint32_t absx = x & 0x7FFFFFFFu;
    if (absx >= 0x7F800000u) // inf or nan (nan stays quiet nan)
        return sign | 0x7C00 | (absx > 0x7F800000u ? 0x200 : 0);
    if (absx >= 0x477FF000u) // rounds to 65536 or more: overflow
        return sign | 0x7C00;
    if (absx < 0x38800000u) { // below the smallest normal f16: scale so that rounding is exact
        float a;
        std::memcpy(&a, &absx, 4);
        return sign | static_cast<uint16_t>(std::nearbyint(a * 16777216.0f));
    }
    const uint32_t mant = absx & 0x1FFF;
    uint32_t h = (absx >> 13) - (112u << 10);
    if (mant > 0x1000 || (mant == 0x1000 && (h & 1)))
        ++h;
    return sign | static_cast<uint16_t>(h);
}

// Rows converted at a time by the blocked attention (32 rows of 128 floats: 16 KiB).
constexpr int64_t kAttentionKeyBlock = 32;

inline uint16_t loadHalf(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

} // namespace orisona::kernels::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace orisona::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using DF = hn::ScalableTag<float>;
using DH = hn::Rebind<hwy::float16_t, DF>;

// Native f16 conversion exists on x86 (F16C, AVX2 and up) and Arm; elsewhere Highway emulates
// it without rounding, so those targets use the exact scalar conversion instead.
#undef ORISONA_NATIVE_F16
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL                            \
    || (HWY_ARCH_ARM && HWY_TARGET != HWY_EMU128 && HWY_TARGET != HWY_SCALAR)
#define ORISONA_NATIVE_F16 1
#else
#define ORISONA_NATIVE_F16 0
#endif

HWY_INLINE hn::Vec<DF> loadHalves(const void* p)
{
#if ORISONA_NATIVE_F16
    return hn::PromoteTo(DF(), hn::LoadU(DH(), static_cast<const hwy::float16_t*>(p)));
#else
    const DF d;
    HWY_ALIGN float tmp[hn::MaxLanes(d)];
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < hn::Lanes(d); ++i)
        tmp[i] = detail::halfBitsToFloat(detail::loadHalf(b + 2 * i));
    return hn::Load(d, tmp);
#endif
}

float Dot(const float* a, const float* b, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    auto s0 = hn::Zero(d), s1 = hn::Zero(d), s2 = hn::Zero(d), s3 = hn::Zero(d);
    int64_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        s0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), s0);
        s1 = hn::MulAdd(hn::LoadU(d, a + i + N), hn::LoadU(d, b + i + N), s1);
        s2 = hn::MulAdd(hn::LoadU(d, a + i + 2 * N), hn::LoadU(d, b + i + 2 * N), s2);
        s3 = hn::MulAdd(hn::LoadU(d, a + i + 3 * N), hn::LoadU(d, b + i + 3 * N), s3);
    }
    for (; i + N <= n; i += N)
        s0 = hn::MulAdd(hn::LoadU(d, a + i), hn::LoadU(d, b + i), s0);
    float s = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(s0, s1), hn::Add(s2, s3))));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void RmsNorm(const float* x, const float* weight, int64_t n, float eps, float* out)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const float ss = Dot(x, x, n);
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
    const auto vinv = hn::Set(d, inv);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::Mul(hn::Mul(hn::LoadU(d, x + i), vinv), hn::LoadU(d, weight + i)), d, out + i);
    for (; i < n; ++i)
        out[i] = x[i] * inv * weight[i];
}

void Axpy(float a, const float* x, float* y, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const auto va = hn::Set(d, a);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::MulAdd(va, hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, y + i);
    for (; i < n; ++i)
        y[i] = std::fma(a, x[i], y[i]);
}

void Scale(float* x, float a, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const auto va = hn::Set(d, a);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::Mul(hn::LoadU(d, x + i), va), d, x + i);
    for (; i < n; ++i)
        x[i] *= a;
}

void Add(const float* x, float* y, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(hn::Add(hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, y + i);
    for (; i < n; ++i)
        y[i] += x[i];
}

void SiluMultiply(const float* gate, const float* up, float* out, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const auto one = hn::Set(d, 1.0f);
    int64_t i = 0;
    for (; i + N <= n; i += N) {
        const auto g = hn::LoadU(d, gate + i);
        const auto sig = hn::Div(one, hn::Add(one, hn::Exp(d, hn::Neg(g))));
        hn::StoreU(hn::Mul(hn::Mul(g, sig), hn::LoadU(d, up + i)), d, out + i);
    }
    for (; i < n; ++i)
        out[i] = gate[i] * (1.0f / (1.0f + std::exp(-gate[i]))) * up[i];
}

void Softmax(float* x, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    int64_t i = 0;
    auto vmax = hn::Set(d, -std::numeric_limits<float>::infinity());
    for (; i + N <= n; i += N)
        vmax = hn::Max(vmax, hn::LoadU(d, x + i));
    float m = hn::GetLane(hn::MaxOfLanes(d, vmax));
    for (; i < n; ++i)
        m = std::max(m, x[i]);
    const auto vm = hn::Set(d, m);
    auto vsum = hn::Zero(d);
    for (i = 0; i + N <= n; i += N) {
        const auto e = hn::Exp(d, hn::Sub(hn::LoadU(d, x + i), vm));
        hn::StoreU(e, d, x + i);
        vsum = hn::Add(vsum, e);
    }
    float sum = hn::GetLane(hn::SumOfLanes(d, vsum));
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        sum += x[i];
    }
    Scale(x, 1.0f / sum, n);
}

void F16ToF32(const void* src, float* dst, int64_t n)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const auto* b = static_cast<const unsigned char*>(src);
    int64_t i = 0;
    for (; i + N <= n; i += N)
        hn::StoreU(loadHalves(b + 2 * i), d, dst + i);
    for (; i < n; ++i)
        dst[i] = detail::halfBitsToFloat(detail::loadHalf(b + 2 * i));
}

void F32ToF16(const float* src, uint16_t* dst, int64_t n)
{
    int64_t i = 0;
#if ORISONA_NATIVE_F16
    const DF d;
    const int64_t N = hn::Lanes(d);
    for (; i + N <= n; i += N)
        hn::StoreU(
            hn::DemoteTo(DH(), hn::LoadU(d, src + i)), DH(), reinterpret_cast<hwy::float16_t*>(dst + i));
#endif
    for (; i < n; ++i)
        dst[i] = detail::floatToHalfBits(src[i]);
}

// How far ahead the attention kernels fetch rows of the KV cache.
constexpr int64_t kPrefetchRows = 16;

// Fetches `rows` rows of n halves each (stride halves apart) into the cache.
HWY_INLINE void prefetchRows(const uint16_t* first, int64_t stride, int64_t n, int64_t rows)
{
    for (int64_t k = 0; k < rows; ++k)
        for (int64_t b = 0; b < n * 2; b += 64)
            hwy::Prefetch(reinterpret_cast<const uint8_t*>(first + k * stride) + b);
}

// Scores of `G` query heads (q + h * n) that share one KV head: each row is loaded and converted
// from f16 once for all of them (the conversion, not the multiply-adds, limits this loop).
// Four rows at a time keep 4 G independent sums in flight. Every (head, row) sum is accumulated
// in the same order whatever G is, so grouping never changes a result.
template <int G>
void DotRowsGroup(const float* q, const uint16_t* cache, int64_t stride, int64_t count, int64_t n, float scale,
    float* scores, int64_t scoreStride)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const int64_t full = n / N * N;
    auto finish = [&](const hn::Vec<DF>& sum, int h, int64_t r) {
        float out = hn::GetLane(hn::SumOfLanes(d, sum));
        const uint16_t* row = cache + r * stride;
        for (int64_t i = full; i < n; ++i)
            out += q[h * n + i] * detail::halfBitsToFloat(row[i]);
        scores[h * scoreStride + r] = out * scale;
    };
    int64_t r = 0;
    // The rows come from memory (a long context's cache is far larger than the caches): fetch
    // them a few steps ahead, since the hardware prefetchers restart at every page.
    for (; r + 4 <= count; r += 4) {
        const uint16_t* row = cache + r * stride;
        prefetchRows(row + kPrefetchRows * stride, stride, n, std::min<int64_t>(4, count - r - kPrefetchRows));
        hn::Vec<DF> acc[G][4];
        for (int h = 0; h < G; ++h)
            for (int k = 0; k < 4; ++k)
                acc[h][k] = hn::Zero(d);
        for (int64_t i = 0; i < full; i += N) {
            hn::Vec<DF> kv[4];
            for (int k = 0; k < 4; ++k)
                kv[k] = loadHalves(row + k * stride + i);
            for (int h = 0; h < G; ++h) {
                const auto qv = hn::LoadU(d, q + h * n + i);
                for (int k = 0; k < 4; ++k)
                    acc[h][k] = hn::MulAdd(qv, kv[k], acc[h][k]);
            }
        }
        for (int h = 0; h < G; ++h)
            for (int k = 0; k < 4; ++k)
                finish(acc[h][k], h, r + k);
    }
    for (; r < count; ++r) {
        const uint16_t* row = cache + r * stride;
        hn::Vec<DF> acc[G];
        for (int h = 0; h < G; ++h)
            acc[h] = hn::Zero(d);
        for (int64_t i = 0; i < full; i += N) {
            const auto kv = loadHalves(row + i);
            for (int h = 0; h < G; ++h)
                acc[h] = hn::MulAdd(hn::LoadU(d, q + h * n + i), kv, acc[h]);
        }
        for (int h = 0; h < G; ++h)
            finish(acc[h], h, r);
    }
}

void DotRowsF16(const float* q, int64_t heads, const uint16_t* cache, int64_t stride, int64_t count, int64_t n,
    float scale, float* scores, int64_t scoreStride)
{
    for (int64_t h = 0; h < heads; h += 4) {
        const float* qh = q + h * n;
        float* sh = scores + h * scoreStride;
        switch (std::min<int64_t>(4, heads - h)) {
        case 1:
            DotRowsGroup<1>(qh, cache, stride, count, n, scale, sh, scoreStride);
            break;
        case 2:
            DotRowsGroup<2>(qh, cache, stride, count, n, scale, sh, scoreStride);
            break;
        case 3:
            DotRowsGroup<3>(qh, cache, stride, count, n, scale, sh, scoreStride);
            break;
        default:
            DotRowsGroup<4>(qh, cache, stride, count, n, scale, sh, scoreStride);
            break;
        }
    }
}

// out[h * n + j] = sum_r weights[h * weightStride + r] * row r [j] for `G` heads sharing the
// rows: each row is converted once; four output vectors per head stay in registers while every
// row passes (in order, so grouping never changes a result). The first pass fetches whole rows
// ahead, later passes find them in the cache.
template <int G>
void WeightedSumGroup(const float* weights, int64_t weightStride, const uint16_t* cache, int64_t stride,
    int64_t count, int64_t n, float* out)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    int64_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        hn::Vec<DF> o[G][4];
        for (int h = 0; h < G; ++h)
            for (int k = 0; k < 4; ++k)
                o[h][k] = hn::Zero(d);
        for (int64_t r = 0; r < count; ++r) {
            if (i == 0 && r + kPrefetchRows < count)
                prefetchRows(cache + (r + kPrefetchRows) * stride, stride, n, 1);
            const uint16_t* row = cache + r * stride + i;
            hn::Vec<DF> kv[4];
            for (int k = 0; k < 4; ++k)
                kv[k] = loadHalves(row + k * N);
            for (int h = 0; h < G; ++h) {
                const auto w = hn::Set(d, weights[h * weightStride + r]);
                for (int k = 0; k < 4; ++k)
                    o[h][k] = hn::MulAdd(w, kv[k], o[h][k]);
            }
        }
        for (int h = 0; h < G; ++h)
            for (int k = 0; k < 4; ++k)
                hn::StoreU(o[h][k], d, out + h * n + i + k * N);
    }
    for (; i + N <= n; i += N) {
        hn::Vec<DF> o[G];
        for (int h = 0; h < G; ++h)
            o[h] = hn::Zero(d);
        for (int64_t r = 0; r < count; ++r) {
            const auto kv = loadHalves(cache + r * stride + i);
            for (int h = 0; h < G; ++h)
                o[h] = hn::MulAdd(hn::Set(d, weights[h * weightStride + r]), kv, o[h]);
        }
        for (int h = 0; h < G; ++h)
            hn::StoreU(o[h], d, out + h * n + i);
    }
    for (; i < n; ++i) {
        for (int h = 0; h < G; ++h) {
            float o = 0.0f;
            for (int64_t r = 0; r < count; ++r)
                o += weights[h * weightStride + r] * detail::halfBitsToFloat(cache[r * stride + i]);
            out[h * n + i] = o;
        }
    }
}

void WeightedSumRowsF16(const float* weights, int64_t heads, int64_t weightStride, const uint16_t* cache,
    int64_t stride, int64_t count, int64_t n, float* out)
{
    for (int64_t h = 0; h < heads; h += 4) {
        const float* wh = weights + h * weightStride;
        float* oh = out + h * n;
        switch (std::min<int64_t>(4, heads - h)) {
        case 1:
            WeightedSumGroup<1>(wh, weightStride, cache, stride, count, n, oh);
            break;
        case 2:
            WeightedSumGroup<2>(wh, weightStride, cache, stride, count, n, oh);
            break;
        case 3:
            WeightedSumGroup<3>(wh, weightStride, cache, stride, count, n, oh);
            break;
        default:
            WeightedSumGroup<4>(wh, weightStride, cache, stride, count, n, oh);
            break;
        }
    }
}


// Causal attention for a block of query tokens over the rows of one KV head, as small matrix
// products: the block's queries (tokens x heads) sit in the lanes, each key row is converted
// from f16 once for all of them and its elements are broadcast. Scores are kept transposed
// ([row][query]), so the softmax runs down the rows with a query per lane. Every score is one
// chain of fused multiply-adds over the head's elements in order, and every output one chain
// over the rows in order: a query's result does not depend on which block it is in or how
// large the block is (a prompt gives the same result in any chunking). It is not the per-token
// path's rounding (that sums lanes of partial products), only within a few units of it.
constexpr int64_t kKeyBlock = detail::kAttentionKeyBlock;

// Scores of RK consecutive key rows (row k at rows + k * n) against VQ vectors of queries
// (transposed queries: element i of query j at qt[i * qStride + j]), to st[k * stStride].
template <int RK, int VQ>
HWY_INLINE void ScoreTile(
    const float* qt, int64_t qStride, const float* rows, int64_t n, float scale, float* st, int64_t stStride)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    hn::Vec<DF> acc[RK][VQ];
    for (int k = 0; k < RK; ++k)
        for (int v = 0; v < VQ; ++v)
            acc[k][v] = hn::Zero(d);
    for (int64_t i = 0; i < n; ++i) {
        hn::Vec<DF> qv[VQ];
        for (int v = 0; v < VQ; ++v)
            qv[v] = hn::LoadU(d, qt + i * qStride + v * N);
        for (int k = 0; k < RK; ++k) {
            const auto kv = hn::Set(d, rows[k * n + i]);
            for (int v = 0; v < VQ; ++v)
                acc[k][v] = hn::MulAdd(kv, qv[v], acc[k][v]);
        }
    }
    const auto vs = hn::Set(d, scale);
    for (int k = 0; k < RK; ++k)
        for (int v = 0; v < VQ; ++v)
            hn::StoreU(hn::Mul(acc[k][v], vs), d, st + k * stStride + v * N);
}

template <int RK>
HWY_INLINE void ScoreKeys(const float* qt, int64_t qStride, int64_t vectors, const float* rows, int64_t n,
    float scale, float* st, int64_t stStride)
{
    const int64_t N = hn::Lanes(DF());
    int64_t v = 0;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
    // 32 registers: tiles of 4 x 3 vectors (a block of 16 tokens of 3 heads is 3 vectors).
    for (; v + 3 <= vectors; v += 3)
        ScoreTile<RK, 3>(qt + v * N, qStride, rows, n, scale, st + v * N, stStride);
#endif
    for (; v + 2 <= vectors; v += 2)
        ScoreTile<RK, 2>(qt + v * N, qStride, rows, n, scale, st + v * N, stStride);
    if (v < vectors)
        ScoreTile<RK, 1>(qt + v * N, qStride, rows, n, scale, st + v * N, stStride);
}

// o[q][i] += sum over rows [ra, rb) of w[q][r * wStride] * row r [i], rows in order, for RQ
// queries; row r of the key block that starts at r0 is at block + (r - r0) * n.
template <int RQ>
void WeightRows(const float* const* w, int64_t wStride, const float* block, int64_t r0, int64_t ra, int64_t rb,
    int64_t n, float* const* o)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    int64_t i = 0;
    for (; i + 4 * N <= n; i += 4 * N) {
        hn::Vec<DF> acc[RQ][4];
        for (int j = 0; j < RQ; ++j)
            for (int k = 0; k < 4; ++k)
                acc[j][k] = hn::LoadU(d, o[j] + i + k * N);
        for (int64_t r = ra; r < rb; ++r) {
            const float* row = block + (r - r0) * n + i;
            hn::Vec<DF> kv[4];
            for (int k = 0; k < 4; ++k)
                kv[k] = hn::LoadU(d, row + k * N);
            for (int j = 0; j < RQ; ++j) {
                const auto wv = hn::Set(d, w[j][r * wStride]);
                for (int k = 0; k < 4; ++k)
                    acc[j][k] = hn::MulAdd(wv, kv[k], acc[j][k]);
            }
        }
        for (int j = 0; j < RQ; ++j)
            for (int k = 0; k < 4; ++k)
                hn::StoreU(acc[j][k], d, o[j] + i + k * N);
    }
    for (; i + N <= n; i += N) {
        hn::Vec<DF> acc[RQ];
        for (int j = 0; j < RQ; ++j)
            acc[j] = hn::LoadU(d, o[j] + i);
        for (int64_t r = ra; r < rb; ++r) {
            const auto kv = hn::LoadU(d, block + (r - r0) * n + i);
            for (int j = 0; j < RQ; ++j)
                acc[j] = hn::MulAdd(hn::Set(d, w[j][r * wStride]), kv, acc[j]);
        }
        for (int j = 0; j < RQ; ++j)
            hn::StoreU(acc[j], d, o[j] + i);
    }
    for (; i < n; ++i) {
        for (int j = 0; j < RQ; ++j) {
            float sum = o[j][i];
            for (int64_t r = ra; r < rb; ++r)
                sum = std::fma(w[j][r * wStride], block[(r - r0) * n + i], sum);
            o[j][i] = sum;
        }
    }
}

// Calls fn.template operator()<K>() with K = count (1..4).
template <class Fn> HWY_INLINE void WithCount(int64_t count, Fn&& fn)
{
    switch (count) {
    case 1:
        fn.template operator()<1>();
        break;
    case 2:
        fn.template operator()<2>();
        break;
    case 3:
        fn.template operator()<3>();
        break;
    default:
        fn.template operator()<4>();
        break;
    }
}

void AttendCausalF16(const float* q, int64_t qStride, int64_t heads, int64_t tokens, int64_t first,
    const uint16_t* keys, const uint16_t* values, int64_t stride, int64_t n, float scale, float* out,
    int64_t outStride, float* scratch)
{
    const DF d;
    const int64_t N = hn::Lanes(d);
    const int64_t queries = tokens * heads;
    const int64_t vectors = (queries + N - 1) / N;
    const int64_t lanes = vectors * N; // queries rounded up to whole vectors
    const int64_t count = first + tokens;
    float* block = scratch; // kKeyBlock converted rows
    float* qt = block + kKeyBlock * n; // [n][lanes]
    float* st = qt + n * lanes; // [count][lanes]
    float* sums = st + count * lanes; // [queries][n]
    // Query j is head j % heads of token j / heads, which sees rows [0, first + token].
    auto rowsOf = [&](int64_t j) { return first + j / heads + 1; };
    // The first query that sees row r.
    auto firstQuery = [&](int64_t r) { return std::max<int64_t>(0, r - first) * heads; };

    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < queries; ++j)
            qt[i * lanes + j] = q[(j / heads) * qStride + (j % heads) * n + i];
        for (int64_t j = queries; j < lanes; ++j)
            qt[i * lanes + j] = 0.0f;
    }

    // Scores, for the query vectors that hold a query seeing some row of the block.
    for (int64_t r0 = 0; r0 < count; r0 += kKeyBlock) {
        const int64_t r1 = std::min(count, r0 + kKeyBlock);
        for (int64_t r = r0; r < r1; ++r)
            F16ToF32(keys + r * stride, block + (r - r0) * n, n);
        const int64_t v0 = firstQuery(r0) / N;
        int64_t r = r0;
        for (; r + 4 <= r1; r += 4)
            ScoreKeys<4>(qt + v0 * N, lanes, vectors - v0, block + (r - r0) * n, n, scale, st + r * lanes + v0 * N,
                lanes);
        if (r < r1)
            WithCount(r1 - r, [&]<int RK>() {
                ScoreKeys<RK>(qt + v0 * N, lanes, vectors - v0, block + (r - r0) * n, n, scale,
                    st + r * lanes + v0 * N, lanes);
            });
    }
    // The causal mask: the queries of tokens before row r's own (those before firstQuery(r)) do
    // not see it; their scores become the lowest float, whose exponential below is 0. (Scores the
    // loop above skipped are all among them.) Then the softmax of every query (a lane) over the
    // rows up to the last its vector's queries see.
    const float lowest = std::numeric_limits<float>::lowest();
    for (int64_t r = first + 1; r < count; ++r)
        std::fill(st + r * lanes, st + r * lanes + std::min(queries, firstQuery(r)), lowest);
    const auto minus = hn::Set(d, lowest);
    for (int64_t v = 0; v < vectors; ++v) {
        const int64_t lastRow = std::min(count, rowsOf(std::min(queries - 1, (v + 1) * N - 1)));
        auto m = minus;
        for (int64_t r = 0; r < lastRow; ++r)
            m = hn::Max(m, hn::LoadU(d, st + r * lanes + v * N));
        auto sum = hn::Zero(d);
        for (int64_t r = 0; r < lastRow; ++r) {
            float* at = st + r * lanes + v * N;
            const auto e = hn::Exp(d, hn::Sub(hn::LoadU(d, at), m));
            hn::StoreU(e, d, at);
            sum = hn::Add(sum, e);
        }
        const auto inv = hn::Div(hn::Set(d, 1.0f), sum);
        for (int64_t r = 0; r < lastRow; ++r) {
            float* at = st + r * lanes + v * N;
            hn::StoreU(hn::Mul(hn::LoadU(d, at), inv), d, at);
        }
    }

    // The weighted sums: each query takes exactly the rows it sees (no weight of zero times a
    // row it must not see).
    constexpr int64_t kTile = 4;
    std::fill(sums, sums + queries * n, 0.0f);
    for (int64_t r0 = 0; r0 < count; r0 += kKeyBlock) {
        const int64_t r1 = std::min(count, r0 + kKeyBlock);
        for (int64_t r = r0; r < r1; ++r)
            F16ToF32(values + r * stride, block + (r - r0) * n, n);
        for (int64_t j0 = firstQuery(r0); j0 < queries; j0 += kTile) {
            const int64_t tile = std::min(kTile, queries - j0);
            const float* w[kTile];
            float* o[kTile];
            for (int64_t j = 0; j < tile; ++j) {
                w[j] = st + j0 + j;
                o[j] = sums + (j0 + j) * n;
            }
            // Rows every query of the tile sees, together; then each query's own remainder.
            const int64_t shared = std::min(r1, rowsOf(j0));
            WithCount(tile, [&]<int RQ>() { WeightRows<RQ>(w, lanes, block, r0, r0, shared, n, o); });
            for (int64_t j = 0; j < tile; ++j) {
                const int64_t own = std::min(r1, rowsOf(j0 + j));
                if (own > shared)
                    WeightRows<1>(w + j, lanes, block, r0, shared, own, n, o + j);
            }
        }
    }
    for (int64_t j = 0; j < queries; ++j)
        std::memcpy(out + (j / heads) * outStride + (j % heads) * n, sums + j * n, size_t(n) * sizeof(float));
}

} // namespace HWY_NAMESPACE
} // namespace orisona::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orisona::kernels {

HWY_EXPORT(Dot);
HWY_EXPORT(RmsNorm);
HWY_EXPORT(Axpy);
HWY_EXPORT(Scale);
HWY_EXPORT(Add);
HWY_EXPORT(SiluMultiply);
HWY_EXPORT(Softmax);
HWY_EXPORT(F16ToF32);
HWY_EXPORT(F32ToF16);
HWY_EXPORT(DotRowsF16);
HWY_EXPORT(WeightedSumRowsF16);
HWY_EXPORT(AttendCausalF16);

void rmsNorm(const float* x, const float* weight, int64_t n, float eps, float* out)
{
    HWY_DYNAMIC_DISPATCH(RmsNorm)(x, weight, n, eps, out);
}
float dot(const float* a, const float* b, int64_t n)
{
    return HWY_DYNAMIC_DISPATCH(Dot)(a, b, n);
}
void axpy(float a, const float* x, float* y, int64_t n)
{
    HWY_DYNAMIC_DISPATCH(Axpy)(a, x, y, n);
}
void scale(float* x, float a, int64_t n)
{
    HWY_DYNAMIC_DISPATCH(Scale)(x, a, n);
}
void add(const float* x, float* y, int64_t n)
{
    HWY_DYNAMIC_DISPATCH(Add)(x, y, n);
}
void siluMultiply(const float* gate, const float* up, float* out, int64_t n)
{
    HWY_DYNAMIC_DISPATCH(SiluMultiply)(gate, up, out, n);
}
void softmax(float* x, int64_t n)
{
    if (n > 0)
        HWY_DYNAMIC_DISPATCH(Softmax)(x, n);
}
void f16ToF32(const void* src, float* dst, int64_t n)
{
    HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n);
}
void f32ToF16(const float* src, uint16_t* dst, int64_t n)
{
    HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n);
}
void dotRowsF16(const float* q, const uint16_t* cache, int64_t stride, int64_t count, int64_t n, float scale,
    float* scores)
{
    HWY_DYNAMIC_DISPATCH(DotRowsF16)(q, 1, cache, stride, count, n, scale, scores, count);
}
void dotRowsF16(const float* q, int64_t heads, const uint16_t* cache, int64_t stride, int64_t count, int64_t n,
    float scale, float* scores, int64_t scoreStride)
{
    HWY_DYNAMIC_DISPATCH(DotRowsF16)(q, heads, cache, stride, count, n, scale, scores, scoreStride);
}
void weightedSumRowsF16(
    const float* weights, const uint16_t* cache, int64_t stride, int64_t count, int64_t n, float* out)
{
    HWY_DYNAMIC_DISPATCH(WeightedSumRowsF16)(weights, 1, count, cache, stride, count, n, out);
}
void weightedSumRowsF16(const float* weights, int64_t heads, int64_t weightStride, const uint16_t* cache,
    int64_t stride, int64_t count, int64_t n, float* out)
{
    HWY_DYNAMIC_DISPATCH(WeightedSumRowsF16)(weights, heads, weightStride, cache, stride, count, n, out);
}

int64_t attentionScratchFloats(int64_t heads, int64_t tokens, int64_t count, int64_t n)
{
    // Query lanes rounded up to the widest vector any target has (16 floats).
    const int64_t lanes = (heads * tokens + 15) / 16 * 16;
    return detail::kAttentionKeyBlock * n + lanes * (n + count) + heads * tokens * n;
}
void attendCausalF16(const float* q, int64_t qStride, int64_t heads, int64_t tokens, int64_t first,
    const uint16_t* keys, const uint16_t* values, int64_t stride, int64_t n, float scale, float* out,
    int64_t outStride, float* scratch)
{
    if (tokens > 0)
        HWY_DYNAMIC_DISPATCH(AttendCausalF16)(
            q, qStride, heads, tokens, first, keys, values, stride, n, scale, out, outStride, scratch);
}

} // namespace orisona::kernels
#endif // HWY_ONCE
