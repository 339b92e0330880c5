#pragma once
// Affine-quantized linear weights and the kernels that multiply by them.
//
// A QuantizedMatrix holds W[rows][cols] (rows = outputs, cols = inputs) quantized in groups of
// groupSize consecutive inputs: w = scale * q + bias with q in [0, 2^bits). It is built from the
// MLX file format and repacked into the layout the kernels want:
//   rows are padded to tiles of 16; a tile stores, group by group, the codes of its 16 rows for
//   that group, then the 16 f16 scales, then the 16 f16 biases. Codes are ordered so that one
//   64-byte vector holds 4 consecutive inputs of each of the 16 rows (row = 32-bit lane); with
//   4 bits one 64-byte chunk carries two such steps (low nibbles: step 2c, high nibbles: 2c+1).
//   Every chunk starts on a 64-byte boundary. Storage stays at bits + 0.5 bits per weight for
//   group size 64 (no f32 expansion), which is what decode streams from memory.
//
// The kernels quantize activations to int8 in blocks of 32 inputs (scale = max|x| / 127, round
// to nearest even) and compute, per row and group,
//   sum_i w_i x_i  ~=  scale * sum_blocks(dx_b * sum_i q_i qx_i) + bias * sum_blocks(dx_b * sum_i qx_i)
// with exact integer dot products (VNNI where available): the dequantized row dotted with the
// dequantized int8 activations, so the error from rounding x is sum_i w_i (dx qx_i - x_i), at
// most sum_i |w_i| dx_b / 2. Every SIMD target computes the same integer sums and the same float
// operations in the same order (fused multiply-adds where the target has them), and matvec gives
// exactly matmul's result for a one-token input: results never depend on the token count, the
// thread count or a token's position in the batch.
#include "kernels/bandwidth.h"
#include "kernels/threadpool.h"
#include "kernels/vectorops.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orisona::kernels {

namespace detail {
// Releases kernel-owned weight storage (see QuantizedMatrix::allocate); bytes 0: a view, not freed.
struct PackedFree {
    size_t bytes;
    void operator()(uint8_t* p) const;
};
} // namespace detail

class QuantizedMatrix {
public:
    static constexpr int kTileRows = 16;
    static constexpr int kActivationBlock = 32;

    // Byte sizes of the three MLX tensors for a matrix of this shape: weight (uint32 words,
    // rows * cols * bits / 32 of them), scales and biases (f16, rows * cols / groupSize each).
    struct MlxSizes {
        size_t words = 0;
        size_t scales = 0;
        size_t biases = 0;
    };
    // Throws std::invalid_argument when the shape or parameters are not supported.
    static MlxSizes mlxSizes(int64_t rows, int64_t cols, int groupSize, int bits);

    // Repacks MLX affine-quantized data: words are little-endian uint32 with the least
    // significant code first (element 8j+i of a 4-bit row is (word[j] >> 4i) & 15); scales and
    // biases are f16, [rows][cols / groupSize]. Pointers may be unaligned and must hold
    // mlxSizes() bytes; the source is not referenced after the call (a loader may drop it).
    // bits: 4 or 8; groupSize: 32, 64 or 128; cols a multiple of groupSize. With a pool the
    // repacking is spread over its threads. Throws std::invalid_argument with the reason.
    static QuantizedMatrix fromMlx(const std::byte* words, const std::byte* scales, const std::byte* biases,
        int64_t rows, int64_t cols, int groupSize, int bits, ThreadPool* pool = nullptr);
    // As above, also checking that each span holds exactly the expected number of bytes.
    static QuantizedMatrix fromMlx(std::span<const std::byte> words, std::span<const std::byte> scales,
        std::span<const std::byte> biases, int64_t rows, int64_t cols, int groupSize, int bits,
        ThreadPool* pool = nullptr);

    // Bytes of packed storage a matrix of this shape needs (the layout above). Throws like
    // mlxSizes() for unsupported parameters.
    static size_t packedBytes(int64_t rows, int64_t cols, int groupSize, int bits);

    // A matrix over packed data kept elsewhere, e.g. a file of packed weights mapped into memory:
    // not copied, not owned; it must stay readable and unchanged while the matrix (or a move of
    // it) is in use. `data` must be 64-byte aligned and hold exactly packedBytes() bytes (else
    // std::invalid_argument). Any bytes are valid codes and f16 values, so a damaged file gives
    // wrong numbers, never out-of-bounds reads.
    static QuantizedMatrix view(const uint8_t* data, size_t bytes, int64_t rows, int64_t cols, int groupSize,
        int bits);

    QuantizedMatrix() = default;
    QuantizedMatrix(QuantizedMatrix&&) noexcept = default;
    QuantizedMatrix& operator=(QuantizedMatrix&&) noexcept = default;
    QuantizedMatrix(const QuantizedMatrix&) = delete;
    QuantizedMatrix& operator=(const QuantizedMatrix&) = delete;

    bool empty() const { return m_rows == 0; }
    int64_t rows() const { return m_rows; }
    int64_t cols() const { return m_cols; }
    int groupSize() const { return m_groupSize; }
    int bits() const { return m_bits; }
    // Bytes of packed storage (owned, or viewed).
    size_t storageBytes() const { return m_bytes; }
    // The packed storage, storageBytes() long (e.g. to write it to a file for view()).
    const uint8_t* packedData() const { return m_data.get(); }
    // True when the storage belongs to this matrix (false for view()).
    bool ownsStorage() const { return m_data.get_deleter().bytes != 0; }

    // out[0..cols) = dequantized row (float(scale) * q + float(bias)), e.g. an embedding lookup.
    void dequantizeRow(int64_t row, float* out) const;

    // Layout accessors for the kernels.
    int64_t tileCount() const { return (m_rows + kTileRows - 1) / kTileRows; }
    int64_t groupCount() const { return m_cols / m_groupSize; }
    // Bytes of one tile's group: codes (groupSize * 16 * bits / 8) + 16 scales + 16 biases.
    size_t groupBytes() const
    {
        return static_cast<size_t>(m_groupSize) * kTileRows * m_bits / 8 + 4 * kTileRows;
    }
    const uint8_t* tileGroup(int64_t tile, int64_t group) const
    {
        return m_data.get() + (static_cast<size_t>(tile) * groupCount() + group) * groupBytes();
    }

private:
    static std::unique_ptr<uint8_t, detail::PackedFree> allocate(size_t bytes);

    std::unique_ptr<uint8_t, detail::PackedFree> m_data { nullptr, detail::PackedFree { 0 } };
    size_t m_bytes = 0;
    int64_t m_rows = 0;
    int64_t m_cols = 0;
    int m_groupSize = 0;
    int m_bits = 0;
};

// y[0..rows) = W x for one token (decode). x has cols elements.
void matvec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool& pool);

// y[n][rows] = x[n][cols] W^T for n tokens (prefill); both row-major. n may be any count >= 0.
void matmul(const QuantizedMatrix& w, const float* x, int64_t n, float* y, ThreadPool& pool);

// y = W x for one token and several matrices with the same input (e.g. a layer's q, k and v
// projections): x is quantized once and every thread's share streams through the matrices one
// after another in a single job. Each y is exactly what matvec gives. The matrices need the same
// column count and group size (else std::invalid_argument).
struct MatvecTarget {
    const QuantizedMatrix* w = nullptr;
    float* y = nullptr;
};
void matvecMany(std::span<const MatvecTarget> targets, const float* x, ThreadPool& pool);

// The SIMD targets compiled into the kernels that this CPU supports (hwy target bits, best
// first). Tests run every kernel once per kernel class (below), which covers every target.
std::vector<int64_t> simdTargets();
// Name of the target the kernels dispatch to right now (for benchmark output).
std::string activeSimdTarget();

// An instruction-set class of the kernels, as benchmarks and tests select them: a SIMD target,
// and for AVX2 and NEON whether their optional dot product is used (AVX-VNNI's 256-bit vpdpbusd,
// Armv8.2's SDOT), and for NEON whether the int8 matrix multiply-accumulate is (SMMLA/USMMLA of
// the i8mm extension, for prompts; the class also uses SDOT when the CPU has it). Names:
// "avx512-vnni", "avx512", "avx2-vnni", "avx2", "sse4", "neon-i8mm", "neon-dotprod", "neon",
// "scalar". Every class computes the same integer sums.
struct KernelClass {
    std::string name;
    int64_t target = 0; // hwy target bit
    bool dot = false;
    bool matrix = false; // NEON's i8mm
};
// The classes compiled into the kernels that this CPU runs, best first (the CPU's own, whatever
// class is selected).
std::vector<KernelClass> kernelClasses();
// Makes every kernel of the process (these and the vector operations) use the class until another
// is selected. Not while kernels are running on other threads.
void useKernelClass(const KernelClass& c);
// By name; throws std::invalid_argument naming the classes this CPU runs when it cannot run `name`.
void useKernelClass(std::string_view name);
// Back to the best class this CPU runs (the default).
void useBestKernelClass();
// The class the kernels dispatch to right now.
std::string activeKernelClass();

} // namespace orisona::kernels
