#pragma once
// The loaded weights of a Llama model and the Model's private state.
#include "kernels/quantized.h"
#include "llama/packedweights.h"
#include "kernels/threadpool.h"
#include "orisona/chattemplate.h"
#include "orisona/model.h"
#include "orisona/tokenizer.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orisona {

class SafetensorsFile;
class PackedWeightsFile;

// One linear map y = W x with W [rows][cols]: affine-quantized (the kernels' packed layout)
// or, for a module stored without `.scales`, dense float.
class Linear {
public:
    // From the published file: repacked into memory of its own (or dequantized to float).
    static Linear load(const SafetensorsFile& file, const ModelConfig& config, const std::string& module,
        std::int64_t rows, std::int64_t cols, kernels::ThreadPool& pool, bool dequantize = false);
    // From a packed weights file: a view of its mapped data (quantized), or a copy (float).
    // Throws ModelError when the file lacks the module with this shape.
    static Linear fromPacked(const PackedWeightsFile& file, const ModelConfig& config, const std::string& module,
        std::int64_t rows, std::int64_t cols);

    std::int64_t rows() const { return m_rows; }
    std::int64_t cols() const { return m_cols; }
    bool quantized() const { return !m_quantized.empty(); }
    std::uint64_t storageBytes() const;

    // y[n][rows] = x[n][cols] W^T.
    void apply(const float* x, std::int64_t n, float* y, kernels::ThreadPool& pool) const;
    // out[cols] = row `row` of W (embedding lookup).
    void row(std::int64_t row, float* out) const;

    const kernels::QuantizedMatrix& quantizedMatrix() const { return m_quantized; }
    const std::vector<float>& denseWeights() const { return m_dense; }

private:
    kernels::QuantizedMatrix m_quantized;
    std::vector<float> m_dense; // [rows][cols] when not quantized
    std::int64_t m_rows = 0;
    std::int64_t m_cols = 0;
};

struct LayerWeights {
    std::vector<float> inputNorm;
    std::vector<float> postAttentionNorm;
    Linear q, k, v, o, gate, up, down;
};

struct Model::Impl {
    // Declared first so that it outlives the matrices that view it.
    std::unique_ptr<PackedWeightsFile> packed;
    std::string packedStatus = "not used";
    // The packed file was written, or every byte of it checked, by this load.
    bool packedVerified = false;

    std::filesystem::path directory;
    ModelConfig config;
    Linear embedding; // [vocab][hidden]
    std::optional<Linear> lmHead; // only when tie_word_embeddings is false
    std::vector<LayerWeights> layers;
    std::vector<float> finalNorm;
    std::vector<double> ropeFrequencies; // headDim / 2, llama3 scaling applied

    std::optional<Tokenizer> tokenizer;
    std::optional<ChatTemplate> chatTemplate;

    bool locked = false;
    double loadSeconds = 0;

    const Linear& head() const { return lmHead ? *lmHead : embedding; }
};

} // namespace orisona
