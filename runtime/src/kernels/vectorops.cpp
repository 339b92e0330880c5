#include "kernels/vectorops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orisona::kernels {
namespace {

float halfBitsToFloat(uint16_t h)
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

uint16_t floatToHalfBits(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    const uint32_t absx = x & 0x7FFFFFFFu;
    if (absx >= 0x7F800000u) // inf or nan
        return sign | 0x7C00 | (absx > 0x7F800000u ? 0x200 : 0);
    if (absx >= 0x477FF000u) // rounds to >= 65520: overflow
        return sign | 0x7C00;
    if (absx < 0x38800000u) { // subnormal or zero in f16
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

} // namespace

void rmsNorm(const float* x, const float* weight, int64_t n, float eps, float* out)
{
    float ss = 0.0f;
    for (int64_t i = 0; i < n; ++i)
        ss += x[i] * x[i];
    const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
    for (int64_t i = 0; i < n; ++i)
        out[i] = x[i] * inv * weight[i];
}

float dot(const float* a, const float* b, int64_t n)
{
    float s = 0.0f;
    for (int64_t i = 0; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void axpy(float a, const float* x, float* y, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        y[i] += a * x[i];
}

void scale(float* x, float a, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        x[i] *= a;
}

void add(const float* x, float* y, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        y[i] += x[i];
}

void siluMultiply(const float* gate, const float* up, float* out, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void softmax(float* x, int64_t n)
{
    const float m = *std::max_element(x, x + n);
    float sum = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        sum += x[i];
    }
    scale(x, 1.0f / sum, n);
}

void f16ToF32(const void* src, float* dst, int64_t n)
{
    const auto* p = static_cast<const unsigned char*>(src);
    for (int64_t i = 0; i < n; ++i)
        dst[i] = halfBitsToFloat(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
}

void f32ToF16(const float* src, uint16_t* dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        dst[i] = floatToHalfBits(src[i]);
}

void dotRowsF16(const float* q, const uint16_t* cache, int64_t stride, int64_t count, int64_t n, float scale,
    float* scores)
{
    for (int64_t r = 0; r < count; ++r) {
        float s = 0.0f;
        for (int64_t i = 0; i < n; ++i)
            s += q[i] * halfBitsToFloat(cache[r * stride + i]);
        scores[r] = s * scale;
    }
}

void weightedSumRowsF16(const float* weights, const uint16_t* cache, int64_t stride, int64_t count, int64_t n,
    float* out)
{
    std::fill(out, out + n, 0.0f);
    for (int64_t r = 0; r < count; ++r)
        for (int64_t i = 0; i < n; ++i)
            out[i] += weights[r] * halfBitsToFloat(cache[r * stride + i]);
}

} // namespace orisona::kernels
