#pragma once
// A Llama-family causal language model loaded from a model folder in the MLX community layout:
// config.json, model.safetensors (affine 4- or 8-bit weights, F16 norms), tokenizer.json and
// tokenizer_config.json.
//
// Thread contract: a Model is immutable after load() and may be shared by any number of
// threads and Sessions (it is handed out as shared_ptr<const Model>).
#include "orisona/compute.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orisona {

class Tokenizer;
class ChatTemplate;

// Every failure to read or understand a model folder. The message names the file and the
// field or tensor at fault and says what the user can do about it.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The packed weights file is damaged (or not there) and model.safetensors, which it would be
// made again from, is not in the folder either: the model's weights must be fetched again.
class PackedWeightsError : public ModelError {
public:
    using ModelError::ModelError;
};

struct RopeScaling {
    enum class Type { None, Llama3 };
    Type type = Type::None;
    double factor = 1.0;
    double lowFreqFactor = 1.0;
    double highFreqFactor = 4.0;
    double originalMaxPositions = 8192;
};

struct QuantizationConfig {
    int bits = 0; // 0: not quantized
    int groupSize = 0;
};

// The values of config.json that the forward pass depends on.
struct ModelConfig {
    std::string architecture; // "LlamaForCausalLM"
    int hiddenSize = 0;
    int intermediateSize = 0;
    int numLayers = 0;
    int numHeads = 0;
    int numKvHeads = 0;
    int headDim = 0;
    int vocabSize = 0;
    int maxPositionEmbeddings = 0;
    double rmsNormEps = 1e-5;
    double ropeTheta = 10000.0;
    RopeScaling ropeScaling;
    bool tieWordEmbeddings = false;
    int bosTokenId = -1;
    std::vector<int> eosTokenIds;
    QuantizationConfig quantization; // the default; a module may override it
    // Per-module overrides from the "quantization" block, e.g. {"model.layers.0.mlp.down_proj", {8, 64}}.
    std::vector<std::pair<std::string, QuantizationConfig>> moduleQuantization;

    // Parses config.json text; `source` names the file in messages. Throws ModelError.
    static ModelConfig fromJson(std::string_view json, std::string_view source = "config.json");
    static ModelConfig fromFile(const std::filesystem::path& path);

    QuantizationConfig quantizationFor(std::string_view module) const;
    // Per-pair RoPE frequencies (radians per position), headDim / 2 of them, llama3 scaling applied.
    std::vector<double> ropeFrequencies() const;
    bool isEos(int token) const;
};

struct LoadOptions {
    // Keep the weights resident (mlock) so that an idle minute does not page them out; fails
    // soft. Off by default: on some virtual machines locked memory streams markedly slower
    // (figures: the README's benchmarks), and WeightWarmer or a warm pass before a request
    // (PrefixPrimer::warm) brings them back without it.
    bool lockWeights = false;
    // Also read tokenizer.json and tokenizer_config.json (needed for text generation).
    bool loadTokenizer = true;
    // Dequantize every weight to float32 and multiply in float (8x the memory, much slower).
    // For checking the forward pass against a reference without int8-activation rounding.
    bool dequantizeWeights = false;
    // A file for the weights in the kernels' own layout (empty: none), holding everything the
    // model reads from model.safetensors. When it is there and intact (and, while
    // model.safetensors is in the folder, made from it), the weights are mapped from it (warm, a
    // load takes milliseconds) and model.safetensors is not needed. Otherwise it is written from
    // model.safetensors, one tensor at a time, checked in full and then mapped, so the weights
    // are file-backed memory the kernel can reclaim from the first load on. A file that cannot
    // be written does not fail the load (the weights are then repacked into memory of their
    // own); one that is damaged while model.safetensors is missing throws PackedWeightsError.
    std::filesystem::path packedWeights;
    // Also check every byte of a packed weights file that this load maps but did not write,
    // when model.safetensors is still in the folder (before a caller removes that file).
    bool verifyPackedWeights = false;
    // Kept free on the disk beyond the packed weights file: a file that would leave less is not
    // written (the weights are then repacked into memory of their own, and the status says
    // how much was needed and how much was free).
    std::uint64_t freeSpaceMargin = 64ull << 20;
    // Checked between tensors while the packed weights file is written; once stop is
    // requested, the load removes its partial file and throws ModelError.
    std::stop_token cancel;
    // The process's compute threads for repacking; null = a pool of every core for this load.
    std::shared_ptr<ComputeContext> compute;
};

class Model {
public:
    // Loads a model folder. Throws ModelError with an actionable message on any fault.
    static std::shared_ptr<const Model> load(
        const std::filesystem::path& dir, const LoadOptions& options = {});

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    const ModelConfig& config() const;
    const std::filesystem::path& directory() const;
    // Null when loaded without the tokenizer.
    const Tokenizer* tokenizer() const;
    const ChatTemplate* chatTemplate() const;
    std::string bosToken() const;

    // Bytes of weights the forward pass reads per generated token (all layers plus the head).
    std::uint64_t bytesPerToken() const;
    std::uint64_t weightBytes() const;
    bool weightsLocked() const;
    // What happened with LoadOptions::packedWeights: "mapped, …" (an existing file),
    // "written and mapped, …" (written by this load), "not used", or why the file could not be
    // used or written (the weights were then repacked into memory of their own).
    std::string packedWeightsStatus() const;
    // The packed weights file the weights are mapped from, if they are.
    struct PackedWeights {
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::string checksum; // the file's own full checksum, hexadecimal
        bool verified = false; // written, or every byte checked, by this load
        // fstat() of the descriptor that was mapped (and checked, when `verified`): the file
        // that holds these weights, whatever the path names later.
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::filesystem::file_time_type modified {};
    };
    std::optional<PackedWeights> packedWeights() const;
    // Reads one byte of every page of the weights. Locked memory can still be reclaimed below
    // the operating system (a virtual machine's host, compressed memory) after a minute of
    // idleness; an app that calls this every few seconds while idle keeps the next first token
    // fast. Cheap (one cache line per 4 KiB page); safe to call from any thread at any time.
    void touchWeights() const;
    // Asks the kernel to bring the weights' pages back in ahead of use (madvise MADV_WILLNEED)
    // and returns at once; a touchWeights() afterwards waits for what is still missing.
    void adviseWeights() const;
    double loadSeconds() const;

    struct Impl;
    const Impl& impl() const { return *m_impl; }

private:
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// A packed weights file (LoadOptions::packedWeights) read in full, for a caller that finds its
// modification time or size changed: Sound with the file's own full checksum and fstat() of the
// descriptor that was read; Damaged with the reason (not well formed, or a checksum that does
// not hold); Unchecked when it could not be judged (written in a layout this version cannot
// read, cannot be opened or mapped, or stop was requested) and must be left as it is.
struct PackedWeightsCheck {
    enum class Result { Sound, Damaged, Unchecked };
    Result result = Result::Unchecked;
    std::string checksum;
    std::string reason;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified {};
};
PackedWeightsCheck checkPackedWeights(const std::filesystem::path& path, std::stop_token cancel = {});

// Keeps a model's weights warm while it lives: a thread calls touchWeights() every `interval`,
// so that the first token after idleness costs about one decode step (figures: the README's
// benchmarks).
// Thread contract: construct and destroy on one thread; the destructor stops the thread.
class WeightWarmer {
public:
    WeightWarmer(
        std::shared_ptr<const Model> model, std::chrono::milliseconds interval = std::chrono::seconds(5));
    ~WeightWarmer();
    WeightWarmer(const WeightWarmer&) = delete;
    WeightWarmer& operator=(const WeightWarmer&) = delete;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace orisona
