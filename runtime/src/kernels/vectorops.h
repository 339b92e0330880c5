#pragma once
// Vectorised float helpers for the model's forward pass (SIMD with runtime dispatch).
// All pointers may alias only where stated; n may be any length (no alignment or multiple
// required). f16 data is IEEE binary16 in little-endian byte order.
#include <cstdint>

namespace orisona::kernels {

// out = x * weight / sqrt(mean(x^2) + eps), accumulated in float. out may alias x.
void rmsNorm(const float* x, const float* weight, int64_t n, float eps, float* out);

float dot(const float* a, const float* b, int64_t n);
// y += a * x
void axpy(float a, const float* x, float* y, int64_t n);
// x *= a
void scale(float* x, float a, int64_t n);
// y += x
void add(const float* x, float* y, int64_t n);
// out = silu(gate) * up, silu(g) = g / (1 + exp(-g)). out may alias gate or up.
void siluMultiply(const float* gate, const float* up, float* out, int64_t n);
// In place: x = exp(x - max) / sum. n >= 1.
void softmax(float* x, int64_t n);

// f16 <-> f32 arrays. src of f16ToF32 may be unaligned (e.g. a tensor in a mapped file).
void f16ToF32(const void* src, float* dst, int64_t n);
// Round to nearest even; overflow gives infinity.
void f32ToF16(const float* src, uint16_t* dst, int64_t n);

// Attention over an f16 cache. Row i of a cache starts at cache + i * stride (in elements).
// scores[i] = dot(q, row i) * scale, for i in [0, count).
void dotRowsF16(const float* q, const uint16_t* cache, int64_t stride, int64_t count, int64_t n, float scale,
    float* scores);
// out[0..n) = sum_i weights[i] * row i (out is overwritten).
void weightedSumRowsF16(
    const float* weights, const uint16_t* cache, int64_t stride, int64_t count, int64_t n, float* out);

// The same for `heads` query heads that share the rows (grouped-query attention): query h is
// q + h * n, its scores go to scores + h * scoreStride, its weights come from
// weights + h * weightStride and its output goes to out + h * n. Each row is read and converted
// once for all of them; every head's result equals the one-head call bit for bit.
void dotRowsF16(const float* q, int64_t heads, const uint16_t* cache, int64_t stride, int64_t count, int64_t n,
    float scale, float* scores, int64_t scoreStride);
void weightedSumRowsF16(const float* weights, int64_t heads, int64_t weightStride, const uint16_t* cache,
    int64_t stride, int64_t count, int64_t n, float* out);

// Causal attention of `tokens` consecutive query tokens over the rows of one KV head, for
// `heads` query heads sharing it: head h of token t is q + t * qStride + h * n, sees rows
// [0, first + t] of keys and values (row i at + i * stride) and its output goes to
// out + t * outStride + h * n. Each row is read and converted once for the whole block. A
// query's result depends only on its own query and rows, not on the block it came in (equal bit
// for bit however a prompt is cut into blocks); it agrees with dotRowsF16, softmax and
// weightedSumRowsF16 run per token to float rounding (the sums are taken in another order).
// scratch holds attentionScratchFloats(heads, tokens, first + tokens, n) floats.
int64_t attentionScratchFloats(int64_t heads, int64_t tokens, int64_t count, int64_t n);
void attendCausalF16(const float* q, int64_t qStride, int64_t heads, int64_t tokens, int64_t first,
    const uint16_t* keys, const uint16_t* values, int64_t stride, int64_t n, float scale, float* out,
    int64_t outStride, float* scratch);

} // namespace orisona::kernels
