// Quantized matrix repacking and the int8-activation kernels (one tile = 16 rows).
#include "kernels/simdtargets.h"

#include "kernels/quantized.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/quantized.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/cache_control.h>
#include <hwy/highway.h>

#ifndef ORISONA_KERNELS_QUANTIZED_ONCE
#define ORISONA_KERNELS_QUANTIZED_ONCE
namespace orisona::kernels {
namespace {

constexpr int kTile = QuantizedMatrix::kTileRows;
constexpr int kBlock = QuantizedMatrix::kActivationBlock;

// Activations of n tokens quantized for the kernels, in one scratch buffer:
//   q[n][cols] int8 (each token's row 64-byte aligned), dx[n][cols / 32] block scales,
//   sum[n][cols / groupSize] per weight group: sum over its blocks of dx * (sum of the block's q).
struct ActivationView {
    const int8_t* q = nullptr;
    const float* dx = nullptr;
    const float* sum = nullptr;
    int64_t qStride = 0;
    int64_t dxStride = 0;
    int64_t sumStride = 0;
};

// True when the kernels may use the optional dot-product instructions of their target: AVX-VNNI's
// 256-bit vpdpbusd on AVX2, SDOT on NEON. The CPU has them and the selected class allows them.
bool dotEnabled();
// The same for NEON's int8 matrix multiply-accumulate (SMMLA, USMMLA: the i8mm extension).
bool matrixEnabled();

} // namespace
} // namespace orisona::kernels
#endif

HWY_BEFORE_NAMESPACE();
namespace orisona::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#undef ORISONA_TILE_ATTR
#if HWY_TARGET == HWY_AVX3_DL
// Highway's AVX3_DL attribute string lacks avx512vnni; the tile kernel adds it.
#define ORISONA_TILE_ATTR __attribute__((target("avx512vnni")))
#else
#define ORISONA_TILE_ATTR
#endif

// One 32-bit lane per row: acc[lane] += sum_{j<4} w[4 lane + j] * x[j], with w unsigned codes
// and x the four signed activation bytes packed little-endian in x4. Exact in int32.
// xv holds x4 in every lane. wide: codes may exceed 15 (8-bit codes, or 4-bit high nibbles
// left in place); only the saturating x86 path needs to know.
// Dot: the CPU has the target's optional dot product (AVX-VNNI on AVX2, SDOT on NEON; see
// dotEnabled); ignored by the other targets.
template <bool Dot, class D32, class DU8>
HWY_INLINE ORISONA_TILE_ATTR hn::Vec<D32> dotStep(D32 d32, DU8 du8, hn::Vec<D32> acc, hn::Vec<DU8> w,
    [[maybe_unused]] hn::Vec<D32> xv, [[maybe_unused]] int32_t x4, [[maybe_unused]] bool wide)
{
#if HWY_TARGET == HWY_AVX3_DL
    (void)d32;
    (void)du8;
    return hn::Vec<D32> { _mm512_dpbusd_epi32(acc.raw, w.raw, xv.raw) };
#elif HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
    // u8 x s8 pairs summed to int16, then pairs of those to int32. 4-bit codes cannot saturate
    // (2 * 15 * 127); 8-bit codes are split into nibbles so that they cannot either.
#if HWY_TARGET == HWY_AVX3
    const __m512i ones = _mm512_set1_epi16(1);
    if (!wide)
        return hn::Vec<D32> { _mm512_add_epi32(
            acc.raw, _mm512_madd_epi16(_mm512_maddubs_epi16(w.raw, xv.raw), ones)) };
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const __m512i lo = _mm512_and_si512(w.raw, mask);
    const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(w.raw, 4), mask);
    const __m512i sLo = _mm512_madd_epi16(_mm512_maddubs_epi16(lo, xv.raw), ones);
    const __m512i sHi = _mm512_madd_epi16(_mm512_maddubs_epi16(hi, xv.raw), ones);
    return hn::Vec<D32> { _mm512_add_epi32(acc.raw, _mm512_add_epi32(sLo, _mm512_slli_epi32(sHi, 4))) };
#else
    if constexpr (Dot) {
        // AVX-VNNI's vpdpbusd in its VEX form: exact for any codes. Written as an instruction
        // because the target's functions do not carry the avxvnni attribute; only instantiations
        // that run when the CPU has it (dotEnabled) contain it.
        __m256i r = acc.raw;
        asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(r) : "x"(w.raw), "x"(xv.raw));
        return hn::Vec<D32> { r };
    }
    const __m256i ones = _mm256_set1_epi16(1);
    if (!wide)
        return hn::Vec<D32> { _mm256_add_epi32(
            acc.raw, _mm256_madd_epi16(_mm256_maddubs_epi16(w.raw, xv.raw), ones)) };
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(w.raw, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(w.raw, 4), mask);
    const __m256i sLo = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, xv.raw), ones);
    const __m256i sHi = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, xv.raw), ones);
    return hn::Vec<D32> { _mm256_add_epi32(acc.raw, _mm256_add_epi32(sLo, _mm256_slli_epi32(sHi, 4))) };
#endif
#else
#if HWY_TARGET == HWY_NEON
    if constexpr (Dot) {
        // SDOT (Armv8.2 dot product): signed bytes, so codes above 15 go in as two nibbles.
        // The target is plain Armv8 NEON, whose assembler mode has no SDOT, so the instruction
        // is given by its encoding (0x4e809400 | Vm << 16 | Vn << 5 | Vd), the register numbers
        // looked up from the names the compiler chose (.Lorisona_vN = N). Only instantiations
        // that run when the CPU has it (dotEnabled) contain it.
        auto sdot = [](hn::Vec<D32> a, hn::Vec<DU8> b, hn::Vec<D32> x) {
            auto r = a.raw;
            asm(".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
                ".set .Lorisona_v\\n, \\n\n"
                ".endr\n"
                ".inst 0x4e809400 | (.Lorisona_%2 << 16) | (.Lorisona_%1 << 5) | .Lorisona_%0"
                : "+w"(r)
                : "w"(b.raw), "w"(x.raw));
            return hn::Vec<D32> { r };
        };
        if (!wide)
            return sdot(acc, w, xv);
        const auto nib = hn::Set(du8, uint8_t { 0x0F });
        const auto hi = hn::ShiftRight<4>(w);
        return hn::Add(sdot(acc, hn::And(w, nib), xv), hn::ShiftLeft<4>(sdot(hn::Zero(d32), hi, xv)));
    }
#endif
    // Portable (the 128-bit path NEON takes): int16 products of the even and the odd bytes of
    // each 32-bit lane, summed in pairs into int32. Codes above 15 are split into nibbles so
    // that a pair of products stays within int16 (2 * 15 * 127).
    const hn::Repartition<int16_t, D32> d16;
    const hn::Repartition<uint16_t, D32> du16;
    if (wide) {
        const auto nib = hn::Set(du8, uint8_t { 0x0F });
        const auto lo = hn::And(w, nib);
        const auto hi = hn::And(hn::BitCast(du8, hn::ShiftRight<4>(hn::BitCast(du16, w))), nib);
        const auto sHi = dotStep<false>(d32, du8, hn::Zero(d32), hi, xv, x4, false);
        return hn::Add(dotStep<false>(d32, du8, acc, lo, xv, x4, false), hn::ShiftLeft<4>(sHi));
    }
    // As int16 lanes xv is (x1:x0, x3:x2): sign-extend each byte to get (x0, x2) and (x1, x3).
    const auto x16 = hn::BitCast(d16, xv);
    const auto xe = hn::ShiftRight<8>(hn::ShiftLeft<8>(x16));
    const auto xo = hn::ShiftRight<8>(x16);
    const auto w16 = hn::BitCast(du16, w);
    const auto even = hn::BitCast(d16, hn::And(w16, hn::Set(du16, uint16_t { 0x00FF })));
    const auto odd = hn::BitCast(d16, hn::ShiftRight<8>(w16));
    const auto prod = hn::BitCast(d32, hn::Add(hn::Mul(even, xe), hn::Mul(odd, xo)));
    // Each int32 lane holds two int16 sums: add the sign-extended halves.
    const auto low = hn::ShiftRight<16>(hn::ShiftLeft<16>(prod));
    const auto high = hn::ShiftRight<16>(prod);
    acc = hn::Add(acc, hn::Add(low, high));
    (void)du8;
    return acc;
#endif
}

HWY_INLINE int32_t load4(const int8_t* p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
// Without VNNI a dot step is three instructions (vpmaddubsw, vpmaddwd by ones, vpaddd), two of
// them multiplies. With 4-bit codes the int16 pair sums of a whole 32-input block fit in int16
// (16 products of at most 15 * 128 each: 30720), so the block keeps int16 sums (vpmaddubsw,
// vpaddw) and widens them to int32 once (pairsToInt32): the integer result is the same.
template <class V> HWY_INLINE V pairProducts(V w, V x)
{
#if HWY_TARGET == HWY_AVX3
    return V { _mm512_maddubs_epi16(w.raw, x.raw) };
#else
    return V { _mm256_maddubs_epi16(w.raw, x.raw) };
#endif
}
template <class V> HWY_INLINE V addInt16(V a, V b)
{
#if HWY_TARGET == HWY_AVX3
    return V { _mm512_add_epi16(a.raw, b.raw) };
#else
    return V { _mm256_add_epi16(a.raw, b.raw) };
#endif
}
template <class V> HWY_INLINE V pairsToInt32(V v)
{
#if HWY_TARGET == HWY_AVX3
    return V { _mm512_madd_epi16(v.raw, _mm512_set1_epi16(1)) };
#else
    return V { _mm256_madd_epi16(v.raw, _mm256_set1_epi16(1)) };
#endif
}
#endif

#if HWY_TARGET == HWY_AVX2
// Decode on AVX2 without VNNI, 4-bit codes: one 16-row tile for one token, the tile's rows in two
// 8-lane halves (A: rows 0..7, B: rows 8..15) side by side. The general kernel's arithmetic (and
// results), with fewer instructions: per 64 codes one shift, two masks, two vpmaddubsw and two
// vpaddw, a block's sums widened once (vpmaddwd by ones), and nothing spilled (the general
// kernel's build kept its float sums on the stack here): 0.193 instructions per weight against
// 0.216 (callgrind, 8192 x 3072). Streaming from memory it is no faster on a 2-core AVX-512
// machine: the loop waits on memory, not on its instructions.
// Measured and kept out: the activations spread over 32 bytes a step once per token, read by the
// multiplies instead of broadcast (0.175 instructions per weight, but about 30 % slower when
// streaming: 8 bytes of activations per input compete with the weights for L1).
// The int16 sums hold: per lane and block 16 products of at most 15 * 128 (30720).
HWY_INLINE void decodeTile4(const QuantizedMatrix& w, int64_t tile, const ActivationView& a, float* out)
{
    const int blocks = w.groupSize() / kBlock;
    const int64_t groups = w.groupCount();
    const size_t groupBytes = w.groupBytes();
    const size_t codeBytes = static_cast<size_t>(w.groupSize()) * kTile / 2;
    const __m256i nib = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 accA = _mm256_setzero_ps(), accB = _mm256_setzero_ps();
    const uint8_t* gd = w.tileGroup(tile, 0);
    const int8_t* xq = a.q;
    constexpr int kStep = 4;
    auto xv = [](const int8_t* x) { return _mm256_set1_epi32(load4(x)); };
    const float* dx = a.dx;
    // Adds the pair products of one 64-byte chunk (two steps of 4 inputs for 16 rows) to the
    // block's sums: low nibbles times the chunk's first 4 activations, high nibbles times the
    // next 4.
    auto chunk = [&](const uint8_t* p, const int8_t* x, __m256i& sA, __m256i& sB) {
        const __m256i rawA = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i rawB = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i xl = xv(x);
        const __m256i xh = xv(x + kStep);
        sA = _mm256_add_epi16(sA, _mm256_maddubs_epi16(_mm256_and_si256(rawA, nib), xl));
        sB = _mm256_add_epi16(sB, _mm256_maddubs_epi16(_mm256_and_si256(rawB, nib), xl));
        sA = _mm256_add_epi16(sA, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(rawA, 4), nib), xh));
        sB = _mm256_add_epi16(sB, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(rawB, 4), nib), xh));
        // Keeps the compiler from regrouping the sums across chunks, which made it hold every
        // chunk's products at once and spill.
        asm("" : "+x"(sA), "+x"(sB));
    };
    for (int64_t g = 0; g < groups; ++g, gd += groupBytes) {
        __m256 gaccA = _mm256_setzero_ps(), gaccB = _mm256_setzero_ps();
        const uint8_t* p = gd;
        for (int b = 0; b < blocks; ++b, p += 4 * 4 * kTile, xq += 8 * kStep, ++dx) {
            // The first chunk's low products start the sums.
            const __m256i rawA = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
            const __m256i rawB = _mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32));
            const __m256i xl = xv(xq);
            const __m256i xh = xv(xq + kStep);
            __m256i sA = _mm256_maddubs_epi16(_mm256_and_si256(rawA, nib), xl);
            __m256i sB = _mm256_maddubs_epi16(_mm256_and_si256(rawB, nib), xl);
            sA = _mm256_add_epi16(sA, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(rawA, 4), nib), xh));
            sB = _mm256_add_epi16(sB, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(rawB, 4), nib), xh));
            chunk(p + 64, xq + 2 * kStep, sA, sB);
            chunk(p + 128, xq + 4 * kStep, sA, sB);
            chunk(p + 192, xq + 6 * kStep, sA, sB);
            const __m256 d = _mm256_broadcast_ss(dx);
            gaccA = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(sA, ones)), d, gaccA);
            gaccB = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(sB, ones)), d, gaccB);
        }
        const auto* f16 = reinterpret_cast<const __m128i*>(gd + codeBytes);
        const __m256 sum = _mm256_broadcast_ss(a.sum + g);
        accA = _mm256_fmadd_ps(gaccA, _mm256_cvtph_ps(_mm_load_si128(f16)), accA);
        accB = _mm256_fmadd_ps(gaccB, _mm256_cvtph_ps(_mm_load_si128(f16 + 1)), accB);
        accA = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_load_si128(f16 + 2)), sum, accA);
        accB = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_load_si128(f16 + 3)), sum, accB);
    }
    _mm256_storeu_ps(out, accA);
    _mm256_storeu_ps(out + 8, accB);
}
#endif

#if HWY_TARGET == HWY_SCALAR
// One-lane baseline: the same arithmetic, row by row.
template <int R, int T, int Bits, bool Dot>
HWY_NOINLINE void tileKernel(
    const QuantizedMatrix& w, int64_t tile, const ActivationView& a, float* out, int64_t outStride)
{
    const int gs = w.groupSize();
    const size_t codeBytes = static_cast<size_t>(gs) * kTile * Bits / 8;
    for (int lane = 0; lane < kTile; ++lane) {
        for (int t = 0; t < T; ++t) {
            const int8_t* xq = a.q + t * a.qStride;
            float acc = 0.0f;
            for (int64_t g = 0; g < w.groupCount(); ++g) {
                const uint8_t* gd = w.tileGroup(tile, g);
                float gacc = 0.0f;
                for (int b = 0; b < gs / kBlock; ++b) {
                    int32_t isum = 0;
                    for (int e = b * kBlock; e < (b + 1) * kBlock; ++e) {
                        const int step = e / 4;
                        int code;
                        if constexpr (Bits == 4) {
                            const uint8_t byte = gd[(step / 2) * 4 * kTile + lane * 4 + e % 4];
                            code = (step % 2) ? byte >> 4 : byte & 15;
                        } else {
                            code = gd[step * 4 * kTile + lane * 4 + e % 4];
                        }
                        isum += code * xq[g * gs + e];
                    }
                    gacc = std::fma(
                        static_cast<float>(isum), a.dx[t * a.dxStride + (g * gs) / kBlock + b], gacc);
                }
                float sb[2];
                f16ToF32(gd + codeBytes + 2 * lane, &sb[0], 1);
                f16ToF32(gd + codeBytes + 2 * (kTile + lane), &sb[1], 1);
                acc = std::fma(gacc, sb[0], acc);
                acc = std::fma(sb[1], a.sum[t * a.sumStride + g], acc);
            }
            out[t * outStride + lane] = acc;
        }
    }
}
#else
// Computes rows [16 tile0, 16 (tile0 + R)) for T tokens: out[t * outStride + 16 r + lane]. One
// pass per vector of a tile (one on AVX-512, two on AVX2, four on 128-bit targets), except that
// decode (one tile, one token) on AVX2 and NEON takes the whole tile in one pass: each 64-byte
// line of codes is then used whole when it arrives, as on AVX-512, instead of part of it now and
// the rest a tile's worth of data later. The R tiles (and parts) of a pass share each activation
// broadcast; the arithmetic of a row never depends on R, T or the vector width.
template <int R, int T, int Bits, bool Dot>
HWY_NOINLINE ORISONA_TILE_ATTR void tileKernel(
    const QuantizedMatrix& w, int64_t tile0, const ActivationView& a, float* out, int64_t outStride)
{
#if HWY_TARGET == HWY_AVX2
    if constexpr (R == 1 && T == 1 && Bits == 4 && !Dot) {
        decodeTile4(w, tile0, a, out);
        return;
    }
#endif
    const hn::CappedTag<int32_t, kTile> d32;
    const hn::Repartition<uint8_t, decltype(d32)> du8;
    const hn::Repartition<uint16_t, decltype(du8)> du16;
    const hn::Rebind<float, decltype(d32)> df;
    const hn::Rebind<hwy::float16_t, decltype(d32)> df16;
    constexpr size_t kStepBytes = 4 * kTile; // one step: 4 inputs x 16 rows
    // Vectors of a tile per pass (P) and vectors per pass in all (U: unit u is part u % P of tile
    // u / P).
#if HWY_TARGET == HWY_AVX2
    constexpr int P = R * T == 1 ? 2 : 1;
#elif HWY_TARGET == HWY_NEON
    constexpr int P = R * T == 1 ? 4 : 1; // 32 vector registers: room for a whole tile
#else
    constexpr int P = 1;
#endif
    constexpr int U = R * P;
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
    constexpr bool kInt16Block = Bits == 4 && !Dot; // int16 sums per block (see pairProducts)
#else
    constexpr bool kInt16Block = false;
#endif
    // Independent integer accumulators per (tile, token): enough chains to hide the dot-product
    // latency when few are in flight (int16 block sums chain only a one-cycle add). With two or
    // more sets, 4-bit high nibbles are used in place (16 q, masked but not shifted) in sets of
    // their own and divided by 16 at the end: exact.
    constexpr int kSets = kInt16Block ? 1 : (U * T == 1 ? 4 : (U * T <= 3 ? 2 : 1));
#if HWY_TARGET == HWY_AVX3_DL
    constexpr bool kMaskedHigh = Bits == 4 && kSets >= 2;
#elif HWY_TARGET == HWY_AVX2
    constexpr bool kMaskedHigh = Dot && Bits == 4 && kSets >= 2;
#else
    constexpr bool kMaskedHigh = false; // int16 products elsewhere: shift the nibble down instead
#endif
    const size_t N = hn::Lanes(d32);
    const int gs = w.groupSize();
    const int64_t groups = w.groupCount();
    const size_t codeBytes = static_cast<size_t>(gs) * kTile * Bits / 8;
    const auto nibble = hn::Set(du8, uint8_t { 0x0F });
    const auto highNibble = hn::Set(du8, uint8_t { 0xF0 });
    const bool wide = Bits == 8;

    for (size_t part = 0; part * N < kTile; part += P) {
        size_t off[U]; // the unit's first row within its tile
        for (int r = 0; r < U; ++r)
            off[r] = (part + r % P) * N;
        hn::Vec<decltype(df)> acc[U][T];
        for (int r = 0; r < U; ++r)
            for (int t = 0; t < T; ++t)
                acc[r][t] = hn::Zero(df);
        for (int64_t g = 0; g < groups; ++g) {
            const uint8_t* gd[U];
            for (int r = 0; r < U; ++r)
                gd[r] = w.tileGroup(tile0 + r / P, g);
            const int64_t col0 = g * gs;
            hn::Vec<decltype(df)> gacc[U][T];
            for (int r = 0; r < U; ++r)
                for (int t = 0; t < T; ++t)
                    gacc[r][t] = hn::Zero(df);
            for (int b = 0; b < gs / kBlock; ++b) {
                hn::Vec<decltype(d32)> iacc[kSets][U][T];
                for (int k = 0; k < kSets; ++k)
                    for (int r = 0; r < U; ++r)
                        for (int t = 0; t < T; ++t)
                            iacc[k][r][t] = hn::Zero(d32);
                const int64_t colB = col0 + b * kBlock;
                if constexpr (kInt16Block) {
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3
                    hn::Vec<decltype(d32)> s16[U][T];
                    for (int r = 0; r < U; ++r)
                        for (int t = 0; t < T; ++t)
                            s16[r][t] = hn::Zero(d32);
                    for (int c = 0; c < 4; ++c) {
                        hn::Vec<decltype(du8)> w0[U], w1[U];
                        for (int r = 0; r < U; ++r) {
                            const auto raw = hn::LoadU(du8, gd[r] + (b * 4 + c) * kStepBytes + off[r] * 4);
                            w0[r] = hn::And(raw, nibble);
                            w1[r] = hn::And(hn::BitCast(du8, hn::ShiftRight<4>(hn::BitCast(du16, raw))), nibble);
                        }
                        for (int t = 0; t < T; ++t) {
                            const int8_t* xq = a.q + t * a.qStride + colB + c * 8;
                            const auto xLo = hn::Set(d32, load4(xq));
                            const auto xHi = hn::Set(d32, load4(xq + 4));
                            for (int r = 0; r < U; ++r) {
                                const auto p = addInt16(pairProducts(hn::BitCast(d32, w0[r]), xLo),
                                    pairProducts(hn::BitCast(d32, w1[r]), xHi));
                                s16[r][t] = addInt16(s16[r][t], p);
                            }
                        }
                    }
                    for (int r = 0; r < U; ++r)
                        for (int t = 0; t < T; ++t)
                            iacc[0][r][t] = pairsToInt32(s16[r][t]);
#endif
                } else if constexpr (Bits == 4) {
                    // A block of 32 inputs is 8 steps: 4 chunks of two nibble-packed steps.
                    for (int c = 0; c < 4; ++c) {
                        hn::Vec<decltype(du8)> w0[U], w1[U];
                        for (int r = 0; r < U; ++r) {
                            const auto raw = hn::LoadU(du8, gd[r] + (b * 4 + c) * kStepBytes + off[r] * 4);
                            w0[r] = hn::And(raw, nibble);
                            if constexpr (kMaskedHigh)
                                w1[r] = hn::And(raw, highNibble);
                            else
                                w1[r] = hn::And(
                                    hn::BitCast(du8, hn::ShiftRight<4>(hn::BitCast(du16, raw))), nibble);
                        }
                        // Sets: low steps in the even sets, high steps in the odd ones.
                        const int kLo = kSets >= 2 ? (2 * c) % kSets : 0;
                        const int kHi = kSets >= 2 ? kLo + 1 : 0;
                        for (int t = 0; t < T; ++t) {
                            const int8_t* xq = a.q + t * a.qStride + colB + c * 8;
                            const auto xLo = hn::Set(d32, load4(xq));
                            const auto xHi = hn::Set(d32, load4(xq + 4));
                            for (int r = 0; r < U; ++r) {
                                iacc[kLo][r][t]
                                    = dotStep<Dot>(d32, du8, iacc[kLo][r][t], w0[r], xLo, load4(xq), false);
                                iacc[kHi][r][t] = dotStep<Dot>(
                                    d32, du8, iacc[kHi][r][t], w1[r], xHi, load4(xq + 4), kMaskedHigh);
                            }
                        }
                    }
                } else {
                    for (int c = 0; c < 8; ++c) {
                        const int k = c % kSets;
                        hn::Vec<decltype(du8)> wv[U];
                        for (int r = 0; r < U; ++r)
                            wv[r] = hn::LoadU(du8, gd[r] + (b * 8 + c) * kStepBytes + off[r] * 4);
                        for (int t = 0; t < T; ++t) {
                            const int8_t* xq = a.q + t * a.qStride + colB + c * 4;
                            const auto xv = hn::Set(d32, load4(xq));
                            for (int r = 0; r < U; ++r)
                                iacc[k][r][t]
                                    = dotStep<Dot>(d32, du8, iacc[k][r][t], wv[r], xv, load4(xq), wide);
                        }
                    }
                }
                const int64_t blk = colB / kBlock;
                for (int r = 0; r < U; ++r) {
                    for (int t = 0; t < T; ++t) {
                        hn::Vec<decltype(d32)> isum;
                        if constexpr (kMaskedHigh) {
                            auto lo = iacc[0][r][t], hi = iacc[1][r][t];
                            for (int k = 2; k < kSets; k += 2) {
                                lo = hn::Add(lo, iacc[k][r][t]);
                                hi = hn::Add(hi, iacc[k + 1][r][t]);
                            }
                            isum = hn::Add(lo, hn::ShiftRight<4>(hi));
                        } else {
                            isum = iacc[0][r][t];
                            for (int k = 1; k < kSets; ++k)
                                isum = hn::Add(isum, iacc[k][r][t]);
                        }
                        gacc[r][t] = hn::MulAdd(
                            hn::ConvertTo(df, isum), hn::Set(df, a.dx[t * a.dxStride + blk]), gacc[r][t]);
                    }
                }
            }
            for (int r = 0; r < U; ++r) {
                const auto* scales = reinterpret_cast<const hwy::float16_t*>(gd[r] + codeBytes) + off[r];
                const auto sc = hn::PromoteTo(df, hn::LoadU(df16, scales));
                const auto bi = hn::PromoteTo(df, hn::LoadU(df16, scales + kTile));
                for (int t = 0; t < T; ++t) {
                    acc[r][t] = hn::MulAdd(gacc[r][t], sc, acc[r][t]);
                    acc[r][t] = hn::MulAdd(bi, hn::Set(df, a.sum[t * a.sumStride + g]), acc[r][t]);
                }
            }
        }
        for (int r = 0; r < U; ++r)
            for (int t = 0; t < T; ++t)
                hn::StoreU(acc[r][t], df, out + t * outStride + (r / P) * kTile + off[r]);
    }
}
#endif

// Largest token block the micro-kernel keeps in registers: 3 vectors per token.
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
constexpr int kMaxTokens = 8;
#else
constexpr int kMaxTokens = 4;
#endif

// Tokens per pass when two tiles share the activation broadcasts (3 vectors per tile and token).
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
constexpr int kPairTokens = 4;
#else
constexpr int kPairTokens = 2;
#endif

#if HWY_TARGET == HWY_NEON
// Prompt kernel with the int8 matrix multiply-accumulate (Armv8.6's i8mm, optional from 8.2):
// SMMLA multiplies a 2x8 matrix of signed bytes (two rows, eight inputs) by the transpose of
// another (two tokens, the same eight inputs) into a 2x2 int32 block, 32 multiply-adds per
// instruction. USMMLA takes the first matrix as unsigned bytes: 8-bit codes. The target is plain
// Armv8 NEON, whose assembler mode has neither, so they are given by their encodings (0x4e80a400
// and 0x4e80ac00 | Vm << 16 | Vn << 5 | Vd) with the compiler's registers, as SDOT is; only
// instantiations that run when the CPU has them (matrixEnabled) contain them.
//
// Each 2x2 block holds [row r token t, row r token t+1, row r+1 token t, row r+1 token t+1]. From
// the packed layout (a row's 4 bytes per step, rows side by side): a 16-byte load is four rows'
// steps; for 4 bits its low nibbles are a step of inputs 0..3 and its high nibbles the step of
// inputs 4..7, and interleaving the two by 32-bit lanes (zip1/zip2) gives rows (0, 1) and (2, 3)
// each with eight consecutive inputs; for 8 bits the two steps come from two loads.
// The arithmetic is the other kernels': exact integer block sums, then per block
// gacc += float(isum) * dx, per group acc += gacc * scale and acc += bias * sum, fused.
#define ORISONA_REGISTER_NAMES                                                                             \
    ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"     \
    ".set .Lorisona_v\\n, \\n\n"                                                                          \
    ".endr\n"
template <bool Unsigned>
HWY_INLINE int32x4_t matrixStep(int32x4_t acc, uint8x16_t w, int8x16_t x)
{
    if constexpr (Unsigned)
        asm(ORISONA_REGISTER_NAMES ".inst 0x4e80ac00 | (.Lorisona_%2 << 16) | (.Lorisona_%1 << 5) | .Lorisona_%0"
            : "+w"(acc)
            : "w"(w), "w"(x));
    else
        asm(ORISONA_REGISTER_NAMES ".inst 0x4e80a400 | (.Lorisona_%2 << 16) | (.Lorisona_%1 << 5) | .Lorisona_%0"
            : "+w"(acc)
            : "w"(w), "w"(x));
    return acc;
}
#undef ORISONA_REGISTER_NAMES

// Rows [16 tile + 8 half, + 8) for T (2 or 4) tokens: out[t * outStride + row].
template <int T, int Bits>
HWY_NOINLINE void matrixKernel(
    const QuantizedMatrix& w, int64_t tile, const ActivationView& a, float* out, int64_t outStride)
{
    constexpr int K = T / 2; // token pairs
    constexpr int kPairs = 4; // row pairs of a half tile
    const hn::Full128<float> df;
    const hn::Rebind<hwy::float16_t, decltype(df)> df16;
    const int gs = w.groupSize();
    const int64_t groups = w.groupCount();
    const size_t codeBytes = static_cast<size_t>(gs) * kTile * Bits / 8;
    const uint8x16_t nibble = vdupq_n_u8(0x0F);
    for (int half = 0; half < 2; ++half) {
        float32x4_t acc[kPairs][K];
        for (int r = 0; r < kPairs; ++r)
            for (int k = 0; k < K; ++k)
                acc[r][k] = vdupq_n_f32(0.0f);
        for (int64_t g = 0; g < groups; ++g) {
            const uint8_t* gd = w.tileGroup(tile, g) + 32 * half;
            float32x4_t gacc[kPairs][K];
            for (int r = 0; r < kPairs; ++r)
                for (int k = 0; k < K; ++k)
                    gacc[r][k] = vdupq_n_f32(0.0f);
            for (int b = 0; b < gs / kBlock; ++b) {
                const int64_t colB = g * gs + b * kBlock;
                int32x4_t iacc[kPairs][K];
                for (int r = 0; r < kPairs; ++r)
                    for (int k = 0; k < K; ++k)
                        iacc[r][k] = vdupq_n_s32(0);
                // Eight inputs at a time: the rows' 2x8 matrices, then each token pair's.
                for (int c = 0; c < 4; ++c) {
                    uint8x16_t wm[kPairs];
                    for (int q = 0; q < 2; ++q) {
                        uint32x4_t first, second;
                        if constexpr (Bits == 4) {
                            const uint8x16_t v = vld1q_u8(gd + (b * 4 + c) * 4 * kTile + 16 * q);
                            first = vreinterpretq_u32_u8(vandq_u8(v, nibble));
                            second = vreinterpretq_u32_u8(vshrq_n_u8(v, 4));
                        } else {
                            const uint8_t* p = gd + (b * 8 + 2 * c) * 4 * kTile + 16 * q;
                            first = vreinterpretq_u32_u8(vld1q_u8(p));
                            second = vreinterpretq_u32_u8(vld1q_u8(p + 4 * kTile));
                        }
                        wm[2 * q] = vreinterpretq_u8_u32(vzip1q_u32(first, second));
                        wm[2 * q + 1] = vreinterpretq_u8_u32(vzip2q_u32(first, second));
                    }
                    for (int k = 0; k < K; ++k) {
                        const int8_t* x0 = a.q + (2 * k) * a.qStride + colB + 8 * c;
                        const int8x16_t xm = vcombine_s8(vld1_s8(x0), vld1_s8(x0 + a.qStride));
                        for (int r = 0; r < kPairs; ++r)
                            iacc[r][k] = matrixStep<Bits == 8>(iacc[r][k], wm[r], xm);
                    }
                }
                const int64_t blk = colB / kBlock;
                for (int k = 0; k < K; ++k) {
                    const float32x2_t d2 = { a.dx[(2 * k) * a.dxStride + blk], a.dx[(2 * k + 1) * a.dxStride + blk] };
                    const float32x4_t d = vcombine_f32(d2, d2);
                    for (int r = 0; r < kPairs; ++r)
                        gacc[r][k] = vfmaq_f32(gacc[r][k], vcvtq_f32_s32(iacc[r][k]), d);
                }
            }
            // Scales and biases of the half's 8 rows, each repeated for its two tokens.
            const auto* f16 = reinterpret_cast<const hwy::float16_t*>(w.tileGroup(tile, g) + codeBytes) + 8 * half;
            float32x4_t sc[kPairs], bi[kPairs];
            for (int q = 0; q < 2; ++q) {
                const float32x4_t s4 = hn::PromoteTo(df, hn::LoadU(df16, f16 + 4 * q)).raw;
                const float32x4_t b4 = hn::PromoteTo(df, hn::LoadU(df16, f16 + kTile + 4 * q)).raw;
                sc[2 * q] = vzip1q_f32(s4, s4);
                sc[2 * q + 1] = vzip2q_f32(s4, s4);
                bi[2 * q] = vzip1q_f32(b4, b4);
                bi[2 * q + 1] = vzip2q_f32(b4, b4);
            }
            for (int k = 0; k < K; ++k) {
                const float32x2_t s2 = { a.sum[(2 * k) * a.sumStride + g], a.sum[(2 * k + 1) * a.sumStride + g] };
                const float32x4_t sum = vcombine_f32(s2, s2);
                for (int r = 0; r < kPairs; ++r) {
                    acc[r][k] = vfmaq_f32(acc[r][k], gacc[r][k], sc[r]);
                    acc[r][k] = vfmaq_f32(acc[r][k], bi[r], sum);
                }
            }
        }
        // Back to rows per token: the even lanes of two row pairs are token 2k's, the odd 2k+1's.
        for (int k = 0; k < K; ++k)
            for (int r = 0; r < kPairs; r += 2) {
                float* o = out + (2 * k) * outStride + 8 * half + 2 * r;
                vst1q_f32(o, vuzp1q_f32(acc[r][k], acc[r + 1][k]));
                vst1q_f32(o + outStride, vuzp2q_f32(acc[r][k], acc[r + 1][k]));
            }
    }
}
#endif

// Runs the kernel for `tiles` (1 or 2) adjacent tiles and `tokens` (1..kMaxTokens) tokens.
template <int Bits, bool Dot>
void runTiles(const QuantizedMatrix& w, int64_t tile, int tiles, const ActivationView& a, int tokens,
    float* out, int64_t outStride)
{
#if HWY_TARGET == HWY_NEON
    // Prompt with i8mm: token pairs through the matrix kernel, an odd last token through the
    // dot-product kernel.
    if (tokens >= 2 && matrixEnabled()) {
        for (int i = 0; i < tiles; ++i) {
            float* o = out + i * kTile;
            int t0 = 0;
            for (; t0 + 2 <= tokens; t0 += 2) {
                ActivationView at = a;
                at.q += t0 * a.qStride;
                at.dx += t0 * a.dxStride;
                at.sum += t0 * a.sumStride;
                if (t0 + 4 <= tokens) {
                    matrixKernel<4, Bits>(w, tile + i, at, o + t0 * outStride, outStride);
                    t0 += 2;
                } else {
                    matrixKernel<2, Bits>(w, tile + i, at, o + t0 * outStride, outStride);
                }
            }
            if (t0 < tokens) {
                ActivationView at = a;
                at.q += t0 * a.qStride;
                at.dx += t0 * a.dxStride;
                at.sum += t0 * a.sumStride;
                tileKernel<1, 1, Bits, Dot>(w, tile + i, at, o + t0 * outStride, outStride);
            }
        }
        return;
    }
#endif
#if HWY_TARGET != HWY_SCALAR
    // Prefill: tile pairs halve the broadcasts per dot product. Decode keeps one tile at a time,
    // which streams the weights from memory as a single sequential run.
    if (tiles == 2 && tokens >= 2) {
        for (int t0 = 0; t0 < tokens; t0 += kPairTokens) {
            ActivationView at = a;
            at.q += t0 * a.qStride;
            at.dx += t0 * a.dxStride;
            at.sum += t0 * a.sumStride;
            float* o = out + t0 * outStride;
            switch (std::min(kPairTokens, tokens - t0)) {
            case 1:
                tileKernel<2, 1, Bits, Dot>(w, tile, at, o, outStride);
                break;
            case 2:
                tileKernel<2, 2, Bits, Dot>(w, tile, at, o, outStride);
                break;
            case 3:
                if constexpr (kPairTokens >= 3)
                    tileKernel<2, 3, Bits, Dot>(w, tile, at, o, outStride);
                break;
            default:
                if constexpr (kPairTokens >= 4)
                    tileKernel<2, 4, Bits, Dot>(w, tile, at, o, outStride);
                break;
            }
        }
        return;
    }
#endif
    for (int i = 0; i < tiles; ++i) {
        float* o = out + i * kTile;
        switch (tokens) {
#define ORISONA_CASE(n)                                                                                      \
    case n:                                                                                                  \
        if constexpr (n <= kMaxTokens)                                                                       \
            tileKernel<1, n, Bits, Dot>(w, tile + i, a, o, outStride);                                      \
        break;
            ORISONA_CASE(1)
            ORISONA_CASE(2)
            ORISONA_CASE(3)
            ORISONA_CASE(4)
            ORISONA_CASE(5)
            ORISONA_CASE(6)
            ORISONA_CASE(7)
            ORISONA_CASE(8)
#undef ORISONA_CASE
        default:
            break;
        }
    }
}

// Quantizes tokens [begin, end) of x (row-major, cols each) into the scratch arrays.
void QuantizeActivations(const float* x, int64_t cols, int groupSize, int64_t begin, int64_t end, int8_t* q,
    int64_t qStride, float* dx, float* sum)
{
    const hn::ScalableTag<float> df;
    const hn::Rebind<int32_t, decltype(df)> di;
    const hn::Rebind<int8_t, decltype(df)> d8;
    const size_t N = hn::Lanes(df);
    const int64_t blocks = cols / kBlock;
    const int blocksPerGroup = groupSize / kBlock;
    for (int64_t t = begin; t < end; ++t) {
        const float* xt = x + t * cols;
        int8_t* qt = q + t * qStride;
        float* dxt = dx + t * blocks;
        float* st = sum + t * (cols / groupSize);
        for (int64_t b = 0; b < blocks; ++b) {
            const float* xb = xt + b * kBlock;
            auto vmax = hn::Zero(df);
            for (size_t i = 0; i < kBlock; i += N)
                vmax = hn::Max(vmax, hn::Abs(hn::LoadU(df, xb + i)));
            const float amax = hn::GetLane(hn::MaxOfLanes(df, vmax));
            const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
            const auto vinv = hn::Set(df, inv);
            auto vqsum = hn::Zero(di);
            for (size_t i = 0; i < kBlock; i += N) {
                const auto qi = hn::NearestInt(hn::Mul(hn::LoadU(df, xb + i), vinv));
                vqsum = hn::Add(vqsum, qi);
                hn::StoreU(hn::DemoteTo(d8, qi), d8, qt + b * kBlock + i);
            }
            // The bias term multiplies the same int8 activations as the scale term, so each row
            // computes exactly (dequantized W) . (dequantized x): its error is then weighted by
            // the roughly centred weights rather than by the all-positive scale * q.
            const float s = (amax / 127.0f) * static_cast<float>(hn::GetLane(hn::SumOfLanes(di, vqsum)));
            dxt[b] = amax / 127.0f;
            if (b % blocksPerGroup == 0)
                st[b / blocksPerGroup] = s;
            else
                st[b / blocksPerGroup] += s;
        }
    }
}

// Repacks full tiles [tBegin, tEnd) of an MLX matrix: codes by gathering one 32-bit word from
// each of the tile's rows (4-bit words also get their nibbles interleaved into the two-step
// order); scales and biases by plain copies. src points at the first row of tile 0.
void RepackCodes(const std::byte* src, size_t rowBytes, int64_t groups, int wordsPerGroup, size_t groupBytes,
    int bits, uint8_t* dst, int64_t tBegin, int64_t tEnd)
{
#if HWY_TARGET == HWY_SCALAR
    for (int64_t t = tBegin; t < tEnd; ++t)
        for (int lane = 0; lane < kTile; ++lane)
            for (int64_t g = 0; g < groups; ++g)
                for (int j = 0; j < wordsPerGroup; ++j) {
                    uint32_t x;
                    std::memcpy(&x, src + (t * kTile + lane) * rowBytes + (g * wordsPerGroup + j) * 4, 4);
                    if (bits == 4) {
                        uint32_t u = (x ^ (x >> 8)) & 0x0000FF00u;
                        x = x ^ u ^ (u << 8);
                        u = (x ^ (x >> 4)) & 0x00F000F0u;
                        x = x ^ u ^ (u << 4);
                    }
                    std::memcpy(dst + (t * groups + g) * groupBytes + j * 4 * kTile + lane * 4, &x, 4);
                }
#else
    const hn::CappedTag<int32_t, kTile> d32;
    const hn::RebindToUnsigned<decltype(d32)> du32;
    const size_t N = hn::Lanes(d32);
    const auto rowOffsets = hn::Mul(hn::Iota(d32, 0), hn::Set(d32, static_cast<int32_t>(rowBytes)));
    const auto m8 = hn::Set(du32, 0x0000FF00u);
    const auto m4 = hn::Set(du32, 0x00F000F0u);
    for (int64_t t = tBegin; t < tEnd; ++t) {
        for (size_t part = 0; part * N < kTile; ++part) {
            const auto* base = reinterpret_cast<const int32_t*>(src + (t * kTile + part * N) * rowBytes);
            uint8_t* out = dst + t * groups * groupBytes + part * N * 4;
            for (int64_t g = 0; g < groups; ++g) {
                for (int j = 0; j < wordsPerGroup; ++j) {
                    const int32_t at = static_cast<int32_t>((g * wordsPerGroup + j) * 4);
                    // The tile's rows are one contiguous block with as many cache lines as there
                    // are gathers per part: fetch the next tile's block one line per gather.
                    if (part == 0 && t + 1 < tEnd)
                        hwy::Prefetch(src + (t + 1) * kTile * rowBytes + static_cast<size_t>(at) * 16);
                    auto x = hn::BitCast(
                        du32, hn::GatherOffset(d32, base, hn::Add(rowOffsets, hn::Set(d32, at))));
                    if (bits == 4) {
                        auto u = hn::And(hn::Xor(x, hn::ShiftRight<8>(x)), m8);
                        x = hn::Xor(hn::Xor(x, u), hn::ShiftLeft<8>(u));
                        u = hn::And(hn::Xor(x, hn::ShiftRight<4>(x)), m4);
                        x = hn::Xor(hn::Xor(x, u), hn::ShiftLeft<4>(u));
                    }
                    hn::Store(x, du32, reinterpret_cast<uint32_t*>(out + g * groupBytes + j * 4 * kTile));
                }
            }
        }
    }
#endif
}

template <bool Dot>
void TileRangeFor(const QuantizedMatrix& w, const ActivationView& a, int64_t tokens, int64_t tileBegin,
    int64_t tileEnd, float* y)
{
    // The last tile's rows past w.rows() are computed into a side buffer and dropped.
    alignas(64) float tail[kMaxTokens * 2 * kTile];
    const int64_t rows = w.rows();
    for (int64_t tile = tileBegin; tile < tileEnd;) {
        const int tiles = tile + 1 < tileEnd ? 2 : 1;
        const bool partial = (tile + tiles) * kTile > rows;
        for (int64_t t0 = 0; t0 < tokens; t0 += kMaxTokens) {
            const int nt = static_cast<int>(std::min<int64_t>(kMaxTokens, tokens - t0));
            ActivationView at = a;
            at.q += t0 * a.qStride;
            at.dx += t0 * a.dxStride;
            at.sum += t0 * a.sumStride;
            float* out = partial ? tail : y + t0 * rows + tile * kTile;
            const int64_t outStride = partial ? 2 * kTile : rows;
            if (w.bits() == 4)
                runTiles<4, Dot>(w, tile, tiles, at, nt, out, outStride);
            else
                runTiles<8, Dot>(w, tile, tiles, at, nt, out, outStride);
            if (partial)
                for (int t = 0; t < nt; ++t)
                    std::memcpy(y + (t0 + t) * rows + tile * kTile, tail + t * 2 * kTile,
                        sizeof(float) * (rows - tile * kTile));
        }
        tile += tiles;
    }
}

void TileRange(const QuantizedMatrix& w, const ActivationView& a, int64_t tokens, int64_t tileBegin,
    int64_t tileEnd, float* y)
{
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_NEON
    if (dotEnabled()) {
        TileRangeFor<true>(w, a, tokens, tileBegin, tileEnd, y);
        return;
    }
#endif
    TileRangeFor<false>(w, a, tokens, tileBegin, tileEnd, y);
}

} // namespace HWY_NAMESPACE
} // namespace orisona::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orisona::kernels {

HWY_EXPORT(QuantizeActivations);
HWY_EXPORT(TileRange);
HWY_EXPORT(RepackCodes);

namespace {

// ARM: the int8 matrix multiply-accumulate (Linux's HWCAP2_I8MM, bit 13 of AT_HWCAP2).
bool cpuHasMatrix()
{
#if defined(__aarch64__) && defined(__linux__)
    return (getauxval(AT_HWCAP2) & (1ul << 13)) != 0;
#else
    return false;
#endif
}

// x86: AVX-VNNI (CPUID leaf 7, sub-leaf 1, EAX bit 4); its instructions use the YMM state, which
// the OS has enabled whenever the AVX2 target is supported at all. ARM: the dot product (Linux's
// HWCAP_ASIMDDP, bit 20 of AT_HWCAP).
bool cpuHasDot()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 1, &a, &b, &c, &d) && ((a >> 4) & 1) != 0;
#elif defined(__aarch64__) && defined(__linux__)
    return (getauxval(AT_HWCAP) & (1ul << 20)) != 0;
#else
    return false;
#endif
}

// Whether the selected kernel class lets the kernels use the dot product (the best class does).
std::atomic<bool> g_dotAllowed { true };

bool dotEnabled()
{
    static const bool has = cpuHasDot();
    return has && g_dotAllowed.load(std::memory_order_relaxed);
}

// Whether the selected kernel class lets the kernels use the int8 matrix instructions.
std::atomic<bool> g_matrixAllowed { true };

bool matrixEnabled()
{
    static const bool has = cpuHasMatrix();
    return has && g_matrixAllowed.load(std::memory_order_relaxed);
}

// Moves nibble e_i of a word (position i from the least significant end, MLX order) so that
// byte j holds e_j low and e_{j+4} high: the two-step layout of a 4-bit chunk.
inline uint32_t interleaveNibbles(uint32_t x)
{
    uint32_t t = (x ^ (x >> 8)) & 0x0000FF00u;
    x = x ^ t ^ (t << 8);
    t = (x ^ (x >> 4)) & 0x00F000F0u;
    return x ^ t ^ (t << 4);
}

// Per-thread scratch for quantized activations, reused across calls (decode makes hundreds per
// token).
uint8_t* scratch(size_t bytes)
{
    struct Buffer {
        uint8_t* p = nullptr;
        size_t size = 0;
        ~Buffer() { std::free(p); }
    };
    thread_local Buffer buf;
    if (buf.size < bytes) {
        std::free(buf.p);
        buf.size = (bytes + 4095) / 4096 * 4096;
        buf.p = static_cast<uint8_t*>(std::aligned_alloc(64, buf.size));
        if (!buf.p) {
            buf.size = 0;
            throw std::bad_alloc();
        }
    }
    return buf.p;
}

struct QuantizedInput {
    ActivationView view;
};

// Quantizes n tokens of x for w into thread-local scratch (parallel over tokens when many).
ActivationView quantizeInput(const QuantizedMatrix& w, const float* x, int64_t n, ThreadPool& pool)
{
    const int64_t cols = w.cols();
    const int64_t qStride = (cols + 63) / 64 * 64;
    const int64_t blocks = cols / kBlock;
    const int64_t groups = w.groupCount();
    const size_t qBytes = static_cast<size_t>(n * qStride);
    const size_t dxBytes = static_cast<size_t>(n * blocks) * sizeof(float);
    const size_t sumBytes = static_cast<size_t>(n * groups) * sizeof(float);
    uint8_t* base = scratch(qBytes + (dxBytes + 63) / 64 * 64 + sumBytes);
    auto* q = reinterpret_cast<int8_t*>(base);
    auto* dx = reinterpret_cast<float*>(base + qBytes);
    auto* sum = reinterpret_cast<float*>(base + qBytes + (dxBytes + 63) / 64 * 64);
    auto quantize = HWY_DYNAMIC_DISPATCH(QuantizeActivations);
    if (n >= 16)
        pool.parallelFor(
            n, [&](int64_t b, int64_t e) { quantize(x, cols, w.groupSize(), b, e, q, qStride, dx, sum); });
    else
        quantize(x, cols, w.groupSize(), 0, n, q, qStride, dx, sum);
    return ActivationView { q, dx, sum, qStride, blocks, groups };
}

// Decode: one token through several matrices that share their input. The matrices' tiles are
// cut into items of ~64 KiB of weights, listed matrix after matrix; every participant owns one
// contiguous run of items (balanced by bytes) and works through it in order, so each thread
// streams long sequential runs of memory, which the hardware prefetchers follow much better than
// interleaved items. A participant that is done takes items from the far end of the others' runs:
// a thread the system preempted does not hold the token up.
// Measured on 2-core AVX-512 machines and kept out for that reason: software prefetching of the
// weights (any hint, 0.5 to 16 KiB ahead), two streams per thread (front and back of its run),
// two tiles per pass, and interleaving small items between threads were all slower or no faster.
// The loop is bound by memory-level parallelism, not arithmetic: slowing its arithmetic by a
// third did not change the decode speed.
void decode(std::span<const MatvecTarget> targets, const ActivationView& a, ThreadPool& pool)
{
    struct Item {
        const QuantizedMatrix* w;
        float* y;
        int64_t tileBegin, tileEnd;
    };
    constexpr int64_t kItemBytes = 64 << 10;
    // Reused across calls (decode makes ~100 per token). A local reference: the lambdas below
    // run on other threads, which must see the caller's list, not a thread_local of their own.
    thread_local std::vector<Item> itemStorage;
    std::vector<Item>& items = itemStorage;
    items.clear();
    for (const MatvecTarget& t : targets) {
        const int64_t tiles = t.w->tileCount();
        const int64_t tileBytes = static_cast<int64_t>(t.w->groupCount() * t.w->groupBytes());
        const int64_t step = std::max<int64_t>(1, kItemBytes / tileBytes);
        for (int64_t b = 0; b < tiles; b += step)
            items.push_back(Item { t.w, t.y, b, std::min(tiles, b + step) });
    }
    auto tileRange = HWY_DYNAMIC_DISPATCH(TileRange);
    auto run = [&](const Item& it) { tileRange(*it.w, a, 1, it.tileBegin, it.tileEnd, it.y); };
    const int64_t count = static_cast<int64_t>(items.size());
    const int parts = static_cast<int>(std::min<int64_t>(pool.size(), count));
    if (parts <= 1) {
        for (const Item& it : items)
            run(it);
        return;
    }
    // Run p is items [front, back) of its range, both in one word so that the owner (taking
    // from the front) and thieves (taking from the back) agree on every item.
    struct alignas(64) Run {
        std::atomic<uint64_t> bounds;
    };
    constexpr int kMaxParts = 64;
    Run runs[kMaxParts];
    const int used = std::min(parts, kMaxParts);
    for (int p = 0; p < used; ++p) {
        const uint64_t front = static_cast<uint64_t>(count * p / used);
        const uint64_t back = static_cast<uint64_t>(count * (p + 1) / used);
        runs[p].bounds.store(front << 32 | back, std::memory_order_relaxed);
    }
    // The owner claims a quarter of what is left of its run at a time (at least one item): few
    // atomic operations on a line that thieves may be touching, yet a thief still finds work.
    auto takeFront = [](Run& r, int64_t& first, int64_t& last) {
        uint64_t v = r.bounds.load(std::memory_order_relaxed);
        while ((v >> 32) < (v & 0xFFFFFFFFu)) {
            const uint64_t left = (v & 0xFFFFFFFFu) - (v >> 32);
            const uint64_t take = std::max<uint64_t>(1, left / 4);
            if (r.bounds.compare_exchange_weak(v, v + (take << 32), std::memory_order_relaxed)) {
                first = static_cast<int64_t>(v >> 32);
                last = first + static_cast<int64_t>(take);
                return true;
            }
        }
        return false;
    };
    auto takeBack = [](Run& r, int64_t& item) {
        uint64_t v = r.bounds.load(std::memory_order_relaxed);
        while ((v >> 32) < (v & 0xFFFFFFFFu))
            if (r.bounds.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
                item = static_cast<int64_t>((v & 0xFFFFFFFFu) - 1);
                return true;
            }
        return false;
    };
    pool.parallelFor(used, [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            int64_t item, first, last;
            while (takeFront(runs[p], first, last))
                for (item = first; item < last; ++item)
                    run(items[static_cast<size_t>(item)]);
            for (int k = 1; k < used; ++k) {
                Run& other = runs[(p + k) % used];
                while (takeBack(other, item))
                    run(items[static_cast<size_t>(item)]);
            }
        }
    });
}

// Prefill spends about three quarters of its time in tileKernel<2, 4, 4>, which runs VNNI dot
// products at about 60 % of what one core sustains on independent chains (6.4 G 512-bit dot
// products a second on the 2-core AVX-512 machine; eight chains already reach 94 % of that, so
// their latency is not the limit).
// Measured there and kept out, each bit-exact and no faster in interleaved rounds:
// - slicing the inputs into 16-group pieces so that a tile pair's weights stay in L1 across all
//   token blocks (the kernel is not bound by L2: the weights it streams are ~20 bytes a cycle);
// - VNNI with the activation bytes broadcast from memory by the instruction ({1to16}) instead
//   of a broadcast of their own: 10 % slower;
// - three tokens per tile pair with two accumulator sets and masked high nibbles: registers
//   spill, no faster;
// - one job (one quantization of the input) for matrices sharing it, q/k/v and gate/up: no gain
//   within the noise of a loaded machine, and at most ~1 % by the profile's share of those steps.
void multiply(const QuantizedMatrix& w, const float* x, int64_t n, float* y, ThreadPool& pool)
{
    if (w.empty())
        throw std::invalid_argument("quantized matrix: multiply by an empty matrix");
    if (n <= 0)
        return;
    const ActivationView a = quantizeInput(w, x, n, pool);
    if (n == 1) {
        const MatvecTarget one { &w, y };
        decode(std::span(&one, 1), a, pool);
        return;
    }
    auto tileRange = HWY_DYNAMIC_DISPATCH(TileRange);
    const int64_t tiles = w.tileCount();

    // Work items: token blocks (outer) x chunks of tiles. The packed weights of a chunk stay in
    // cache while the token micro-blocks of one token block pass over them; both threads share
    // a token block at a time, so its activations stay in the last-level cache. Items are taken
    // dynamically so that a preempted thread does not hold the others up.
    const int64_t tokenBlock = std::max<int64_t>(8, std::min<int64_t>(n, (256 * 1024) / w.cols() / 8 * 8));
    const int64_t tokenBlocks = (n + tokenBlock - 1) / tokenBlock;
    const int64_t chunkTiles = 4;
    const int64_t chunks = (tiles + chunkTiles - 1) / chunkTiles;
    const int64_t items = tokenBlocks * chunks;
    std::atomic<int64_t> next { 0 };
    auto work = [&](int64_t, int64_t) {
        for (int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < items;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            const int64_t tb = i / chunks;
            const int64_t c = i % chunks;
            const int64_t t0 = tb * tokenBlock;
            ActivationView at = a;
            at.q += t0 * a.qStride;
            at.dx += t0 * a.dxStride;
            at.sum += t0 * a.sumStride;
            tileRange(w, at, std::min(tokenBlock, n - t0), c * chunkTiles,
                std::min(tiles, (c + 1) * chunkTiles), y + t0 * w.rows());
        }
    };
    if (items == 1)
        work(0, 1);
    else
        pool.parallelFor(pool.size(), work);
}

} // namespace

QuantizedMatrix::MlxSizes QuantizedMatrix::mlxSizes(int64_t rows, int64_t cols, int groupSize, int bits)
{
    if (bits != 4 && bits != 8)
        throw std::invalid_argument(
            "quantized matrix: unsupported bits " + std::to_string(bits) + " (4 or 8)");
    if (groupSize != 32 && groupSize != 64 && groupSize != 128)
        throw std::invalid_argument(
            "quantized matrix: unsupported group size " + std::to_string(groupSize) + " (32, 64 or 128)");
    if (rows <= 0 || cols <= 0)
        throw std::invalid_argument(
            "quantized matrix: empty shape " + std::to_string(rows) + " x " + std::to_string(cols));
    if (cols % groupSize != 0)
        throw std::invalid_argument("quantized matrix: " + std::to_string(cols)
            + " columns are not a multiple of the group size " + std::to_string(groupSize));
    // Keeps every byte count, including the padded packed size, far from overflow.
    constexpr int64_t kMaxElements = int64_t(1) << 40;
    if (rows > kMaxElements / cols)
        throw std::invalid_argument("quantized matrix: shape " + std::to_string(rows) + " x "
            + std::to_string(cols) + " is too large");
    MlxSizes s;
    s.words = static_cast<size_t>(rows * cols / 8 * bits);
    s.scales = static_cast<size_t>(rows * (cols / groupSize) * 2);
    s.biases = s.scales;
    return s;
}

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
}

void detail::PackedFree::operator()(uint8_t* p) const
{
    if (bytes != 0)
        std::free(p);
}

size_t QuantizedMatrix::packedBytes(int64_t rows, int64_t cols, int groupSize, int bits)
{
    mlxSizes(rows, cols, groupSize, bits);
    const int64_t tiles = (rows + kTileRows - 1) / kTileRows;
    const size_t groupBytes = static_cast<size_t>(groupSize) * kTileRows * bits / 8 + 4 * kTileRows;
    return static_cast<size_t>(tiles) * static_cast<size_t>(cols / groupSize) * groupBytes;
}

QuantizedMatrix QuantizedMatrix::view(
    const uint8_t* data, size_t bytes, int64_t rows, int64_t cols, int groupSize, int bits)
{
    const size_t want = packedBytes(rows, cols, groupSize, bits);
    if (!data || bytes != want)
        throw std::invalid_argument("quantized matrix: packed data holds " + std::to_string(data ? bytes : 0)
            + " bytes, expected " + std::to_string(want));
    if (reinterpret_cast<uintptr_t>(data) % 64 != 0)
        throw std::invalid_argument("quantized matrix: packed data is not 64-byte aligned");
    QuantizedMatrix m;
    m.m_rows = rows;
    m.m_cols = cols;
    m.m_groupSize = groupSize;
    m.m_bits = bits;
    m.m_bytes = bytes;
    m.m_data = std::unique_ptr<uint8_t, detail::PackedFree>(const_cast<uint8_t*>(data), detail::PackedFree { 0 });
    return m;
}

std::unique_ptr<uint8_t, detail::PackedFree> QuantizedMatrix::allocate(size_t bytes)
{
    // Large matrices go on transparent huge pages: fewer page faults while repacking and fewer
    // TLB misses while decode streams them.
    const size_t align = bytes >= 2 * kHugePage ? kHugePage : 64;
    const size_t rounded = (bytes + align - 1) / align * align;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(align, rounded));
    if (!p)
        throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == kHugePage)
        madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return std::unique_ptr<uint8_t, detail::PackedFree>(p, detail::PackedFree { rounded });
}

QuantizedMatrix QuantizedMatrix::fromMlx(std::span<const std::byte> words, std::span<const std::byte> scales,
    std::span<const std::byte> biases, int64_t rows, int64_t cols, int groupSize, int bits, ThreadPool* pool)
{
    const MlxSizes s = mlxSizes(rows, cols, groupSize, bits);
    auto check = [](const char* what, size_t got, size_t want) {
        if (got != want)
            throw std::invalid_argument(std::string("quantized matrix: ") + what + " holds "
                + std::to_string(got) + " bytes, expected " + std::to_string(want));
    };
    check("weight", words.size(), s.words);
    check("scales", scales.size(), s.scales);
    check("biases", biases.size(), s.biases);
    return fromMlx(words.data(), scales.data(), biases.data(), rows, cols, groupSize, bits, pool);
}

QuantizedMatrix QuantizedMatrix::fromMlx(const std::byte* words, const std::byte* scales,
    const std::byte* biases, int64_t rows, int64_t cols, int groupSize, int bits, ThreadPool* pool)
{
    mlxSizes(rows, cols, groupSize, bits);
    if (!words || !scales || !biases)
        throw std::invalid_argument("quantized matrix: missing data");
    QuantizedMatrix m;
    m.m_rows = rows;
    m.m_cols = cols;
    m.m_groupSize = groupSize;
    m.m_bits = bits;
    m.m_bytes = packedBytes(rows, cols, groupSize, bits);
    m.m_data = allocate(m.m_bytes);

    const int64_t groups = m.groupCount();
    const size_t rowBytes = static_cast<size_t>(cols) * bits / 8;
    const size_t groupBytes = m.groupBytes();
    const size_t codeBytes = static_cast<size_t>(groupSize) * kTile * bits / 8;
    const int wordsPerGroup = groupSize * bits / 32; // = steps (8 bits) or step pairs (4 bits)
    const int64_t fullTiles = rows / kTile;
    // Gathers address rows with 32-bit offsets from the tile's first row.
    const bool gather = rowBytes * kTile < (size_t(1) << 31);
    auto repackCodes = HWY_DYNAMIC_DISPATCH(RepackCodes);
    auto repack = [&](int64_t tBegin, int64_t tEnd) {
        const int64_t simdEnd = gather ? std::min(tEnd, fullTiles) : tBegin;
        if (tBegin < simdEnd)
            repackCodes(
                words, rowBytes, groups, wordsPerGroup, groupBytes, bits, m.m_data.get(), tBegin, simdEnd);
        for (int64_t t = tBegin; t < tEnd; ++t) {
            uint8_t* tileData = m.m_data.get() + static_cast<size_t>(t) * groups * groupBytes;
            const int valid = static_cast<int>(std::min<int64_t>(kTile, rows - t * kTile));
            if (t >= simdEnd) {
                if (valid < kTile)
                    std::memset(tileData, 0, groups * groupBytes);
                for (int lane = 0; lane < valid; ++lane) {
                    const std::byte* src = words + (t * kTile + lane) * rowBytes;
                    for (int64_t g = 0; g < groups; ++g) {
                        // Word j of the group holds 8 (4-bit) or 4 (8-bit) consecutive inputs:
                        // one chunk's 4 bytes for this lane.
                        for (int j = 0; j < wordsPerGroup; ++j) {
                            uint32_t word;
                            std::memcpy(&word, src + (g * wordsPerGroup + j) * 4, 4);
                            if (bits == 4)
                                word = interleaveNibbles(word);
                            std::memcpy(tileData + g * groupBytes + j * 4 * kTile + lane * 4, &word, 4);
                        }
                    }
                }
            }
            for (int lane = 0; lane < valid; ++lane) {
                const int64_t row = t * kTile + lane;
                const std::byte* srcScales = scales + static_cast<size_t>(row) * groups * 2;
                const std::byte* srcBiases = biases + static_cast<size_t>(row) * groups * 2;
                for (int64_t g = 0; g < groups; ++g) {
                    uint8_t* gd = tileData + g * groupBytes + codeBytes + lane * 2;
                    std::memcpy(gd, srcScales + 2 * g, 2);
                    std::memcpy(gd + 2 * kTile, srcBiases + 2 * g, 2);
                }
            }
        }
    };
    if (pool)
        pool->parallelFor(m.tileCount(), repack);
    else
        repack(0, m.tileCount());
    return m;
}

void QuantizedMatrix::dequantizeRow(int64_t row, float* out) const
{
    if (row < 0 || row >= m_rows)
        throw std::out_of_range("quantized matrix: row " + std::to_string(row) + " out of range");
    const int64_t tile = row / kTile;
    const int lane = static_cast<int>(row % kTile);
    const size_t codeBytes = static_cast<size_t>(m_groupSize) * kTile * m_bits / 8;
    for (int64_t g = 0; g < groupCount(); ++g) {
        const uint8_t* gd = tileGroup(tile, g);
        float sb[2];
        f16ToF32(gd + codeBytes + lane * 2, &sb[0], 1);
        f16ToF32(gd + codeBytes + 2 * kTile + lane * 2, &sb[1], 1);
        float* o = out + g * m_groupSize;
        if (m_bits == 4) {
            for (int c = 0; c < m_groupSize / 8; ++c) {
                const uint8_t* p = gd + c * 4 * kTile + lane * 4;
                for (int j = 0; j < 4; ++j) {
                    o[8 * c + j] = sb[0] * static_cast<float>(p[j] & 15) + sb[1];
                    o[8 * c + 4 + j] = sb[0] * static_cast<float>(p[j] >> 4) + sb[1];
                }
            }
        } else {
            for (int c = 0; c < m_groupSize / 4; ++c) {
                const uint8_t* p = gd + c * 4 * kTile + lane * 4;
                for (int j = 0; j < 4; ++j)
                    o[4 * c + j] = sb[0] * static_cast<float>(p[j]) + sb[1];
            }
        }
    }
}

void matvec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool& pool)
{
    multiply(w, x, 1, y, pool);
}

void matmul(const QuantizedMatrix& w, const float* x, int64_t n, float* y, ThreadPool& pool)
{
    multiply(w, x, n, y, pool);
}

void matvecMany(std::span<const MatvecTarget> targets, const float* x, ThreadPool& pool)
{
    if (targets.empty())
        return;
    for (const MatvecTarget& t : targets)
        if (!t.w || t.w->empty())
            throw std::invalid_argument("quantized matrix: multiply by a missing or empty matrix");
    const QuantizedMatrix& first = *targets.front().w;
    for (const MatvecTarget& t : targets) {
        if (t.w->cols() != first.cols() || t.w->groupSize() != first.groupSize())
            throw std::invalid_argument("quantized matrix: matrices sharing an input need the same columns ("
                + std::to_string(first.cols()) + " and " + std::to_string(t.w->cols())
                + ") and group size (" + std::to_string(first.groupSize()) + " and "
                + std::to_string(t.w->groupSize()) + ")");
    }
    decode(targets, quantizeInput(first, x, 1, pool), pool);
}

std::vector<int64_t> simdTargets()
{
    return hwy::SupportedAndGeneratedTargets();
}

std::string activeSimdTarget()
{
    const int64_t supported = hwy::SupportedTargets() & HWY_TARGETS;
    return supported ? hwy::TargetName(supported & -supported) : "none";
}

namespace {

std::string className(int64_t target, bool dot, bool matrix = false)
{
    switch (target) {
    case HWY_AVX3_DL:
        return "avx512-vnni";
    case HWY_AVX3:
        return "avx512";
    case HWY_AVX2:
        return dot ? "avx2-vnni" : "avx2";
    case HWY_SSE4:
        return "sse4";
    case HWY_NEON:
        return matrix ? "neon-i8mm" : dot ? "neon-dotprod" : "neon";
    case HWY_EMU128:
    case HWY_SCALAR:
        return "scalar";
    default: {
        std::string name = hwy::TargetName(target);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        return name;
    }
    }
}

} // namespace

std::vector<KernelClass> kernelClasses()
{
    std::vector<KernelClass> classes;
    // The real CPU's targets, whatever class is selected now.
    const int64_t selected = hwy::SupportedTargets();
    hwy::SetSupportedTargetsForTest(0);
    const std::vector<int64_t> targets = simdTargets();
    hwy::SetSupportedTargetsForTest(selected == hwy::SupportedTargets() ? 0 : selected);
    for (int64_t target : targets) {
        if (target == HWY_NEON && cpuHasMatrix())
            classes.push_back(KernelClass { className(target, cpuHasDot(), true), target, cpuHasDot(), true });
        if ((target == HWY_AVX2 || target == HWY_NEON) && cpuHasDot())
            classes.push_back(KernelClass { className(target, true), target, true });
        KernelClass c { className(target, false), target, false };
        // The baseline may be compiled twice (EMU128 and SCALAR): one "scalar", the first.
        if (std::none_of(classes.begin(), classes.end(), [&](const KernelClass& k) { return k.name == c.name; }))
            classes.push_back(std::move(c));
    }
    return classes;
}

void useKernelClass(const KernelClass& c)
{
    hwy::SetSupportedTargetsForTest(c.target);
    g_dotAllowed.store(c.dot || (c.target != HWY_AVX2 && c.target != HWY_NEON), std::memory_order_relaxed);
    g_matrixAllowed.store(c.matrix || c.target != HWY_NEON, std::memory_order_relaxed);
}

void useKernelClass(std::string_view name)
{
    const std::vector<KernelClass> classes = kernelClasses();
    for (const KernelClass& c : classes)
        if (c.name == name) {
            useKernelClass(c);
            return;
        }
    std::string runs;
    for (const KernelClass& c : classes)
        runs += (runs.empty() ? "" : ", ") + c.name;
    static constexpr std::string_view kKnown[]
        = { "avx512-vnni", "avx512", "avx2-vnni", "avx2", "sse4", "neon-i8mm", "neon-dotprod", "neon", "scalar" };
    const bool known = std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
    throw std::invalid_argument("kernels: " + std::string(known ? "this CPU cannot run " : "unknown class ")
        + "'" + std::string(name) + "' (this CPU runs: " + runs + ")");
}

void useBestKernelClass()
{
    hwy::SetSupportedTargetsForTest(0);
    g_dotAllowed.store(true, std::memory_order_relaxed);
    g_matrixAllowed.store(true, std::memory_order_relaxed);
}

std::string activeKernelClass()
{
    const int64_t supported = hwy::SupportedTargets() & HWY_TARGETS;
    if (!supported)
        return "none";
    const int64_t target = supported & -supported;
    return className(target, (target == HWY_AVX2 || target == HWY_NEON) && dotEnabled(),
        target == HWY_NEON && matrixEnabled());
}

} // namespace orisona::kernels
#endif // HWY_ONCE
