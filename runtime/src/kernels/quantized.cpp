#include "kernels/quantized.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orisona::kernels {
namespace {

float halfToFloat(uint16_t h)
{
    float out;
    f16ToF32(&h, &out, 1);
    return out;
}

uint16_t loadU16(const std::byte* p)
{
    return static_cast<uint16_t>(std::to_integer<uint16_t>(p[0]) | (std::to_integer<uint16_t>(p[1]) << 8));
}

// One token's activations quantized for the kernels.
struct QuantizedActivations {
    std::vector<int8_t> q;      // cols
    std::vector<float> scale;   // cols / 32
    std::vector<float> groupSum;// cols / groupSize, exact float sums of x
};

void quantizeActivations(const float* x, int64_t cols, int groupSize, QuantizedActivations& out)
{
    constexpr int B = QuantizedMatrix::kActivationBlock;
    out.q.resize(cols);
    out.scale.resize(cols / B);
    out.groupSum.assign(cols / groupSize, 0.0f);
    for (int64_t b = 0; b < cols / B; ++b) {
        float amax = 0.0f;
        float sum = 0.0f;
        for (int i = 0; i < B; ++i) {
            amax = std::max(amax, std::fabs(x[b * B + i]));
            sum += x[b * B + i];
        }
        const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
        for (int i = 0; i < B; ++i)
            out.q[b * B + i] = static_cast<int8_t>(std::nearbyint(x[b * B + i] * inv));
        out.scale[b] = amax / 127.0f;
        out.groupSum[b * B / groupSize] += sum;
    }
}

int codeAt(const QuantizedMatrix& w, const uint8_t* groupData, int lane, int e)
{
    const int step = e / 4, sub = e % 4;
    if (w.bits() == 4) {
        const uint8_t byte = groupData[(step / 2) * 64 + lane * 4 + sub];
        return (step % 2) ? byte >> 4 : byte & 15;
    }
    return groupData[step * 64 + lane * 4 + sub];
}

void tileKernel(const QuantizedMatrix& w, int64_t tile, const QuantizedActivations& a, float* y)
{
    constexpr int B = QuantizedMatrix::kActivationBlock;
    const int gs = w.groupSize();
    const size_t codeBytes = static_cast<size_t>(gs) * 16 * w.bits() / 8;
    for (int lane = 0; lane < 16; ++lane) {
        const int64_t row = tile * 16 + lane;
        if (row >= w.rows())
            break;
        float acc = 0.0f;
        for (int64_t g = 0; g < w.groupCount(); ++g) {
            const uint8_t* gd = w.tileGroup(tile, g);
            float gacc = 0.0f;
            for (int b = 0; b < gs / B; ++b) {
                int32_t isum = 0;
                for (int i = 0; i < B; ++i)
                    isum += codeAt(w, gd, lane, b * B + i) * a.q[g * gs + b * B + i];
                gacc = std::fma(static_cast<float>(isum), a.scale[(g * gs) / B + b], gacc);
            }
            uint16_t s, bi;
            std::memcpy(&s, gd + codeBytes + lane * 2, 2);
            std::memcpy(&bi, gd + codeBytes + 32 + lane * 2, 2);
            acc = std::fma(gacc, halfToFloat(s), acc);
            acc = std::fma(halfToFloat(bi), a.groupSum[g], acc);
        }
        y[row] = acc;
    }
}

} // namespace

QuantizedMatrix::MlxSizes QuantizedMatrix::mlxSizes(int64_t rows, int64_t cols, int groupSize, int bits)
{
    if (bits != 4 && bits != 8)
        throw std::invalid_argument("quantized matrix: unsupported bits " + std::to_string(bits) + " (4 or 8)");
    if (groupSize != 32 && groupSize != 64 && groupSize != 128)
        throw std::invalid_argument(
            "quantized matrix: unsupported group size " + std::to_string(groupSize) + " (32, 64 or 128)");
    if (rows <= 0 || cols <= 0)
        throw std::invalid_argument("quantized matrix: empty shape " + std::to_string(rows) + " x " + std::to_string(cols));
    if (cols % groupSize != 0)
        throw std::invalid_argument("quantized matrix: " + std::to_string(cols) + " columns are not a multiple of the group size "
            + std::to_string(groupSize));
    // Keep every byte count (and the padded packed size) far below overflow.
    constexpr int64_t kMaxElements = int64_t(1) << 40;
    if (rows > kMaxElements / cols)
        throw std::invalid_argument("quantized matrix: shape " + std::to_string(rows) + " x " + std::to_string(cols) + " is too large");
    MlxSizes s;
    s.words = static_cast<size_t>(rows * cols / 8 * bits);
    s.scales = static_cast<size_t>(rows * (cols / groupSize) * 2);
    s.biases = s.scales;
    return s;
}

void detail::PackedFree::operator()(uint8_t* p) const { std::free(p); }

std::unique_ptr<uint8_t, detail::PackedFree> QuantizedMatrix::allocate(size_t bytes)
{
    const size_t rounded = (bytes + 63) / 64 * 64;
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(64, rounded));
    if (!p)
        throw std::bad_alloc();
    return std::unique_ptr<uint8_t, detail::PackedFree>(p, detail::PackedFree{rounded});
}

QuantizedMatrix QuantizedMatrix::fromMlx(std::span<const std::byte> words, std::span<const std::byte> scales,
    std::span<const std::byte> biases, int64_t rows, int64_t cols, int groupSize, int bits, ThreadPool* pool)
{
    const MlxSizes s = mlxSizes(rows, cols, groupSize, bits);
    auto check = [](const char* what, size_t got, size_t want) {
        if (got != want)
            throw std::invalid_argument(std::string("quantized matrix: ") + what + " holds " + std::to_string(got)
                + " bytes, expected " + std::to_string(want));
    };
    check("weight", words.size(), s.words);
    check("scales", scales.size(), s.scales);
    check("biases", biases.size(), s.biases);
    return fromMlx(words.data(), scales.data(), biases.data(), rows, cols, groupSize, bits, pool);
}

QuantizedMatrix QuantizedMatrix::fromMlx(const std::byte* words, const std::byte* scales, const std::byte* biases,
    int64_t rows, int64_t cols, int groupSize, int bits, ThreadPool* pool)
{
    mlxSizes(rows, cols, groupSize, bits);
    if (!words || !scales || !biases)
        throw std::invalid_argument("quantized matrix: missing data");
    QuantizedMatrix m;
    m.m_rows = rows;
    m.m_cols = cols;
    m.m_groupSize = groupSize;
    m.m_bits = bits;
    m.m_bytes = static_cast<size_t>(m.tileCount()) * m.groupCount() * m.groupBytes();
    m.m_data = allocate(m.m_bytes);
    std::memset(m.m_data.get(), 0, m.m_bytes);

    const int64_t groups = m.groupCount();
    const size_t rowBytes = static_cast<size_t>(cols) * bits / 8;
    const size_t codeBytes = static_cast<size_t>(groupSize) * 16 * bits / 8;
    auto repack = [&](int64_t tBegin, int64_t tEnd) {
        for (int64_t t = tBegin; t < tEnd; ++t) {
            for (int64_t g = 0; g < groups; ++g) {
                uint8_t* gd = m.m_data.get() + (static_cast<size_t>(t) * groups + g) * m.groupBytes();
                for (int lane = 0; lane < 16; ++lane) {
                    const int64_t row = t * 16 + lane;
                    if (row >= rows)
                        break;
                    const std::byte* src = words + row * rowBytes;
                    for (int e = 0; e < groupSize; ++e) {
                        const int64_t k = g * groupSize + e;
                        int q;
                        if (bits == 4) {
                            const uint8_t byte = std::to_integer<uint8_t>(src[k / 2]);
                            q = (k % 2) ? byte >> 4 : byte & 15;
                        } else {
                            q = std::to_integer<uint8_t>(src[k]);
                        }
                        const int step = e / 4, sub = e % 4;
                        if (bits == 4)
                            gd[(step / 2) * 64 + lane * 4 + sub] |= static_cast<uint8_t>(q << (4 * (step % 2)));
                        else
                            gd[step * 64 + lane * 4 + sub] = static_cast<uint8_t>(q);
                    }
                    const size_t sb = (static_cast<size_t>(row) * groups + g) * 2;
                    const uint16_t sc = loadU16(scales + sb), bi = loadU16(biases + sb);
                    std::memcpy(gd + codeBytes + lane * 2, &sc, 2);
                    std::memcpy(gd + codeBytes + 32 + lane * 2, &bi, 2);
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
    const int64_t tile = row / 16;
    const int lane = static_cast<int>(row % 16);
    const size_t codeBytes = static_cast<size_t>(m_groupSize) * 16 * m_bits / 8;
    for (int64_t g = 0; g < groupCount(); ++g) {
        const uint8_t* gd = tileGroup(tile, g);
        uint16_t s, b;
        std::memcpy(&s, gd + codeBytes + lane * 2, 2);
        std::memcpy(&b, gd + codeBytes + 32 + lane * 2, 2);
        const float fs = halfToFloat(s), fb = halfToFloat(b);
        for (int e = 0; e < m_groupSize; ++e)
            out[g * m_groupSize + e] = fs * static_cast<float>(codeAt(*this, gd, lane, e)) + fb;
    }
}

void matvec(const QuantizedMatrix& w, const float* x, float* y, ThreadPool& pool)
{
    matmul(w, x, 1, y, pool);
}

void matmul(const QuantizedMatrix& w, const float* x, int64_t n, float* y, ThreadPool& pool)
{
    for (int64_t t = 0; t < n; ++t) {
        QuantizedActivations a;
        quantizeActivations(x + t * w.cols(), w.cols(), w.groupSize(), a);
        float* yt = y + t * w.rows();
        pool.parallelFor(w.tileCount(), [&](int64_t b, int64_t e) {
            for (int64_t tile = b; tile < e; ++tile)
                tileKernel(w, tile, a, yt);
        });
    }
}

std::vector<int64_t> simdTargets() { return {0}; }
std::string activeSimdTarget() { return "scalar"; }

} // namespace orisona::kernels
