/*
 * Loads a llama model folder into weight matrices for the forward pass and keeps their memory
 * resident. Model::load reads the config and tokenizer, then has a WeightSource fill one Weights
 * structure: build() fixes the names, shapes and order, and the subclasses decide whether a weight
 * is repacked from safetensors, written to a packed file, sized, or viewed in a mapped file.
 * Linear hides whether a matrix is quantized or dense. Quantized matrices from a packed file point
 * into its mapping, so Impl holds that file beside them. Locking, madvise, page touching and the
 * WeightWarmer thread work on the same quantized ranges.
 */
#include "llama/weights.h"

#include "kernels/vectorops.h"
#include "safetensors/safetensors.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

namespace orisona {
namespace {

const char* kCorrupt = " (incomplete download or corrupt file?)";

[[noreturn]] void badTensor(const TensorInfo& t, const std::string& what)
{
    throw ModelError("model.safetensors: tensor '" + t.name + "' " + what + kCorrupt);
}

std::string shapeText(std::initializer_list<std::int64_t> dims)
{
    std::string s = "[";
    // The string is longer than 1 once a dimension has followed the bracket, so the comma starts
    // with the second one: {2, 3} gives "[2, 3]".
    for (auto d : dims)
        s += (s.size() > 1 ? ", " : "") + std::to_string(d);
    return s + "]";
}

// Compares the rank as well as the sizes. The copying and repacking code takes its lengths from
// rows and cols, so this has to run before it.
void expectShape(const TensorInfo& t, std::initializer_list<std::int64_t> dims)
{
    if (t.shape != std::vector<std::int64_t>(dims))
        badTensor(t, "has shape " + t.shapeString() + ", expected " + shapeText(dims));
}

// Any float tensor to f32 (norm weights, dense fallback matrices).
std::vector<float> toFloat(const TensorInfo& t)
{
    // The product starts at 1, so a tensor with an empty shape counts as one value.
    std::size_t count = 1;
    for (auto d : t.shape)
        count *= std::size_t(d);
    std::vector<float> out(count);
    switch (t.dtype) {
    case DType::F16:
        kernels::f16ToF32(t.data.data(), out.data(), std::int64_t(count));
        break;
    case DType::BF16:
        // BF16 is the upper half of an f32, so shifting it up by 16 bits is exact: 0x3F80 becomes
        // 0x3F800000, which is 1.0. memcpy is used because the bytes in the file need not be
        // aligned.
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t h;
            std::memcpy(&h, t.data.data() + 2 * i, 2);
            const std::uint32_t bits = std::uint32_t(h) << 16;
            std::memcpy(&out[i], &bits, 4);
        }
        break;
    case DType::F32:
        std::memcpy(out.data(), t.data.data(), count * 4);
        break;
    default:
        badTensor(t, "has dtype " + std::string(dtypeName(t.dtype)) + ", expected F16, BF16 or F32");
    }
    return out;
}

// Norm weights are kept as f32 whatever float type the file uses, since kernels::rmsNorm takes
// float weights.
std::vector<float> loadNorm(const SafetensorsFile& file, const std::string& name, std::int64_t size)
{
    const auto& t = file.tensor(name);
    expectShape(t, { size });
    return toFloat(t);
}

} // namespace

// Whether the module is quantized is decided by the file, through the presence of a ".scales"
// tensor. The config then supplies the bits and group size. rows is the number of outputs and cols
// the number of inputs.
Linear Linear::load(const SafetensorsFile& file, const ModelConfig& config, const std::string& module,
    std::int64_t rows, std::int64_t cols, kernels::ThreadPool& pool, bool dequantize)
{
    Linear out;
    out.m_rows = rows;
    out.m_cols = cols;
    const auto& weight = file.tensor(module + ".weight");
    const TensorInfo* scales = file.find(module + ".scales");
    // toFloat makes a copy, so nothing in the result refers to the file's data by the time
    // dropPages is called.
    if (!scales) {
        expectShape(weight, { rows, cols });
        file.prefetch(weight.data);
        out.m_dense = toFloat(weight);
        file.dropPages(weight.data);
        return out;
    }
    const auto& biases = file.tensor(module + ".biases");
    const QuantizationConfig q = config.quantizationFor(module);
    // The tensors alone do not tell how the codes are packed, so a quantized module without
    // settings in the config cannot be read.
    if (q.bits == 0)
        throw ModelError("config.json: field \"quantization\" is missing, but tensor '" + scales->name
            + "' says the module is quantized");
    if (weight.dtype != DType::U32)
        badTensor(
            weight, "has dtype " + std::string(dtypeName(weight.dtype)) + ", expected U32 (packed codes)");
    if (scales->dtype != DType::F16)
        badTensor(*scales, "has dtype " + std::string(dtypeName(scales->dtype)) + ", expected F16");
    if (biases.dtype != DType::F16)
        badTensor(biases, "has dtype " + std::string(dtypeName(biases.dtype)) + ", expected F16");
    // Checked before the shapes below, where cols / groupSize would otherwise drop a remainder and
    // compare against a wrong size.
    if (cols % q.groupSize != 0)
        badTensor(weight,
            "has " + std::to_string(cols) + " inputs, not a multiple of the group size "
                + std::to_string(q.groupSize));
    // Codes are packed into 32-bit words: 2048 inputs at 4 bits make 256 words a row, and with
    // groups of 64 there are 32 scales and 32 biases. The group size is at least 32, so the
    // division by 32 is exact.
    expectShape(weight, { rows, cols * q.bits / 32 });
    expectShape(*scales, { rows, cols / q.groupSize });
    expectShape(biases, { rows, cols / q.groupSize });
    for (const auto* t : { &weight, scales, &biases })
        file.prefetch(t->data);
    // The repacker reports input it cannot take as invalid_argument. It is turned into a
    // ModelError here, so callers see the tensor's name.
    try {
        out.m_quantized = kernels::QuantizedMatrix::fromMlx(
            weight.data, scales->data, biases.data, rows, cols, q.groupSize, q.bits, &pool);
    } catch (const std::invalid_argument& e) {
        badTensor(weight, std::string("cannot be repacked: ") + e.what());
    }
    for (const auto* t : { &weight, scales, &biases })
        file.dropPages(t->data);
    // Expands row by row into one float matrix, then lets the packed form go. Both are in memory
    // until then, and afterwards quantized() must report false for apply() and row() to take the
    // dense path.
    if (dequantize) {
        out.m_dense.resize(std::size_t(rows * cols));
        for (std::int64_t r = 0; r < rows; ++r)
            out.m_quantized.dequantizeRow(r, out.m_dense.data() + r * cols);
        out.m_quantized = {};
    }
    return out;
}

// Looks for the entry the config describes, first quantized and then float. The second lookup is
// needed because a module without ".scales" is packed as float even when the config has default
// quantization settings.
Linear Linear::fromPacked(const PackedWeightsFile& file, const ModelConfig& config, const std::string& module,
    std::int64_t rows, std::int64_t cols)
{
    Linear out;
    out.m_rows = rows;
    out.m_cols = cols;
    const QuantizationConfig q = config.quantizationFor(module);
    if (q.bits != 0) {
        const auto data = file.find(module, rows, cols, q.groupSize, q.bits);
        if (!data.empty()) {
            // The matrix refers to the file's bytes and does not copy them, so the
            // PackedWeightsFile must outlive this Linear and whatever it is moved into.
            out.m_quantized = kernels::QuantizedMatrix::view(data.data(), data.size(), rows, cols, q.groupSize, q.bits);
            return out;
        }
    }
    const auto data = file.find(module, rows, cols, PackedWeightsFile::kFloatGroupSize, PackedWeightsFile::kFloatBits);
    if (data.empty())
        throw PackedWeightsError(file.path().filename().string() + " holds no '" + module + "' of "
            + shapeText({ rows, cols }) + " as config.json describes it; the files do not match");
    out.m_dense.resize(std::size_t(rows * cols));
    // Dense weights are copied out of the file. The copy length is the entry's, so find() has to
    // return exactly rows * cols floats for the buffer above.
    std::memcpy(out.m_dense.data(), data.data(), data.size());
    return out;
}

std::uint64_t Linear::storageBytes() const
{
    return quantized() ? m_quantized.storageBytes() : m_dense.size() * sizeof(float);
}

// x holds n input vectors of m_cols floats back to back, and y receives n output vectors of m_rows
// floats in the same order. y must not overlap x, since inputs are still read while outputs are
// written.
void Linear::apply(const float* x, std::int64_t n, float* y, kernels::ThreadPool& pool) const
{
    if (quantized()) {
        // One vector, as when generating token by token, goes to matvec. A block of several goes
        // to matmul.
        if (n == 1)
            kernels::matvec(m_quantized, x, y, pool);
        else
            kernels::matmul(m_quantized, x, n, y, pool);
        return;
    }
    // The work is split by output row, so two threads never write the same element of y. With
    // m_rows 1000, vector 2 and row 5 land at y[2005].
    pool.parallelFor(m_rows, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = 0; t < n; ++t)
            for (std::int64_t r = begin; r < end; ++r)
                y[t * m_rows + r] = kernels::dot(m_dense.data() + r * m_cols, x + t * m_cols, m_cols);
    });
}

// Writes m_cols floats to out, in f32 for both kinds of storage. row must lie in [0, m_rows), as
// it is not checked here.
void Linear::row(std::int64_t row, float* out) const
{
    if (quantized())
        m_quantized.dequantizeRow(row, out);
    else
        std::memcpy(out, m_dense.data() + row * m_cols, std::size_t(m_cols) * sizeof(float));
}

Model::Model(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}
// Defaulted here because deleting the unique_ptr<Impl> needs the complete type of Impl.
Model::~Model() = default;

namespace {

// Holds the result of build() until Model::load moves it into Impl, so a source that throws
// halfway leaves Impl's weights untouched.
struct Weights {
    Linear embedding;
    // Empty when the embedding also serves as the output matrix (tie_word_embeddings).
    std::optional<Linear> lmHead;
    std::vector<LayerWeights> layers;
    std::vector<float> finalNorm;
};

// Where a load takes the weights from. build() asks for them in one fixed order.
class WeightSource {
public:
    virtual ~WeightSource() = default;
    virtual Linear linear(const std::string& module, std::int64_t rows, std::int64_t cols) = 0;
    virtual std::vector<float> norm(const std::string& name, std::int64_t size) = 0;
    // Called before the weights of layer `layer` are asked for.
    virtual void startLayer(int /*layer*/) { }

    // Sources that write or count return empty matrices and vectors, so build() stores what it
    // gets without looking inside. A weight added here reaches packing, sizing and mapping alike.
    // Packed files that were written before would then lack the entry, and fromPacked or the count
    // in buildMapped refuses them.
    Weights build(const ModelConfig& c)
    {
        Weights w;
        const std::int64_t hidden = c.hiddenSize;
        // Widened to 64 bits before multiplying. With 32 heads, 8 KV heads and headDim 128, qOut
        // is 4096 and kvOut is 1024. qOut may differ from hidden, because head_dim can be set on
        // its own.
        const std::int64_t qOut = std::int64_t(c.numHeads) * c.headDim;
        const std::int64_t kvOut = std::int64_t(c.numKvHeads) * c.headDim;
        const std::int64_t inter = c.intermediateSize;
        // The embedding first: while it is repacked, little else is resident, which bounds the
        // peak at one model copy plus the largest tensor.
        w.embedding = linear("model.embed_tokens", c.vocabSize, hidden);
        // With tied embeddings no lm_head is asked for. buildMapped relies on that when it
        // compares the number of requests with the number of entries.
        if (!c.tieWordEmbeddings)
            w.lmHead = linear("lm_head", c.vocabSize, hidden);
        w.layers.resize(std::size_t(c.numLayers));
        for (int l = 0; l < c.numLayers; ++l) {
            startLayer(l);
            const std::string p = "model.layers." + std::to_string(l) + ".";
            auto& layer = w.layers[std::size_t(l)];
            layer.inputNorm = norm(p + "input_layernorm.weight", hidden);
            layer.postAttentionNorm = norm(p + "post_attention_layernorm.weight", hidden);
            layer.q = linear(p + "self_attn.q_proj", qOut, hidden);
            layer.k = linear(p + "self_attn.k_proj", kvOut, hidden);
            layer.v = linear(p + "self_attn.v_proj", kvOut, hidden);
            // o_proj and down_proj lead back to the hidden size, so their rows and columns are the
            // reverse of q_proj and up_proj.
            layer.o = linear(p + "self_attn.o_proj", hidden, qOut);
            layer.gate = linear(p + "mlp.gate_proj", inter, hidden);
            layer.up = linear(p + "mlp.up_proj", inter, hidden);
            layer.down = linear(p + "mlp.down_proj", hidden, inter);
        }
        w.finalNorm = norm("model.norm.weight", hidden);
        return w;
    }
};

// From model.safetensors, repacked (or dequantized) into memory of the process's own.
class SafetensorsSource : public WeightSource {
public:
    SafetensorsSource(const SafetensorsFile& file, const ModelConfig& config, kernels::ThreadPool& pool, bool dequantize)
        : m_file(file)
        , m_config(config)
        , m_pool(pool)
        , m_dequantize(dequantize)
    {
    }
    Linear linear(const std::string& module, std::int64_t rows, std::int64_t cols) override
    {
        return Linear::load(m_file, m_config, module, rows, cols, m_pool, m_dequantize);
    }
    std::vector<float> norm(const std::string& name, std::int64_t size) override
    {
        return loadNorm(m_file, name, size);
    }
    // While a layer is repacked, the next one is read from disk (matters when the file is not
    // in the page cache, e.g. the first launch after a download or a reboot).
    void startLayer(int layer) override
    {
        // startLayer(0) asks for layers 0 and 1, and startLayer(1) then asks for layer 2 alone. On
        // the last layer, layer + 1 matches no tensor and the loop does nothing.
        for (int l : { layer, layer + 1 }) {
            if (l < m_readAhead)
                continue;
            // The closing dot matters: without it the prefix for layer 1 would also match layers
            // 10 to 19.
            const std::string prefix = "model.layers." + std::to_string(l) + ".";
            for (const auto& t : m_file.tensors())
                if (t.name.starts_with(prefix))
                    m_file.readAhead(t.data);
            m_readAhead = l + 1;
        }
    }

private:
    const SafetensorsFile& m_file;
    const ModelConfig& m_config;
    kernels::ThreadPool& m_pool;
    bool m_dequantize;
    // The first layer not yet requested. Layers below it are skipped, which relies on build()
    // going through them in ascending order.
    int m_readAhead = 0;
};

// Writes every weight of model.safetensors into a packed weights file, one at a time: what
// is in memory at once is one repacked matrix (the embedding, at most), not the model.
class PackingSource : public SafetensorsSource {
public:
    // Passes false for dequantize, so quantized matrices keep the packed form that the file
    // stores.
    PackingSource(const SafetensorsFile& file, const ModelConfig& config, kernels::ThreadPool& pool,
        PackedWeightsFile::Writer& writer, std::stop_token cancel)
        : SafetensorsSource(file, config, pool, false)
        , m_writer(writer)
        , m_cancel(cancel)
    {
    }
    // The repacked matrix is a local that is freed on return, once the writer has been given its
    // data. The caller gets an empty Linear, so the Weights built by this source are of no use for
    // inference.
    Linear linear(const std::string& module, std::int64_t rows, std::int64_t cols) override
    {
        checkCancel();
        const Linear m = SafetensorsSource::linear(module, rows, cols);
        if (m.quantized()) {
            const auto& q = m.quantizedMatrix();
            m_writer.add(module, rows, cols, q.groupSize(), q.bits(), q.packedData());
        } else {
            // Dense matrices are stored as floats under the group size and bits reserved for them.
            // fromPacked looks them up with the same pair.
            m_writer.add(module, rows, cols, PackedWeightsFile::kFloatGroupSize, PackedWeightsFile::kFloatBits,
                reinterpret_cast<const std::uint8_t*>(m.denseWeights().data()));
        }
        return {};
    }
    std::vector<float> norm(const std::string& name, std::int64_t size) override
    {
        checkCancel();
        const std::vector<float> v = SafetensorsSource::norm(name, size);
        // A norm is stored as a matrix of one row. MappedSource::norm asks for the same 1 by size
        // shape, so the two have to change together.
        m_writer.add(name, 1, size, PackedWeightsFile::kFloatGroupSize, PackedWeightsFile::kFloatBits,
            reinterpret_cast<const std::uint8_t*>(v.data()));
        return {};
    }

private:
    // Runs before each weight, so a cancel takes effect once the matrix in hand is finished.
    // Model::load rethrows the ModelError instead of falling back to memory.
    void checkCancel() const
    {
        if (m_cancel.stop_requested())
            throw ModelError("the load was cancelled");
    }
    PackedWeightsFile::Writer& m_writer;
    std::stop_token m_cancel;
};

// From a mapped packed weights file: views of its data; norms copied (a few KiB each).
class MappedSource : public WeightSource {
public:
    MappedSource(const PackedWeightsFile& file, const ModelConfig& config)
        : m_file(file)
        , m_config(config)
    {
    }
    Linear linear(const std::string& module, std::int64_t rows, std::int64_t cols) override
    {
        // Counts requests, for the comparison with the file's entry count in buildMapped.
        ++m_used;
        return Linear::fromPacked(m_file, m_config, module, rows, cols);
    }
    std::vector<float> norm(const std::string& name, std::int64_t size) override
    {
        ++m_used;
        const auto data = m_file.find(name, 1, size, PackedWeightsFile::kFloatGroupSize, PackedWeightsFile::kFloatBits);
        if (data.empty())
            throw PackedWeightsError(m_file.path().filename().string() + " holds no '" + name + "' of ["
                + std::to_string(size) + "]; the files do not match");
        std::vector<float> out(static_cast<std::size_t>(size));
        std::memcpy(out.data(), data.data(), data.size());
        return out;
    }
    std::size_t used() const { return m_used; }

private:
    const PackedWeightsFile& m_file;
    const ModelConfig& m_config;
    std::size_t m_used = 0;
};

// A missing entry has already thrown during build(), so a differing count means the file holds
// weights the config does not describe. With tied embeddings a model has 1 embedding, 9 weights a
// layer and 1 final norm: a config of 2 layers uses 20, while a file made for 3 holds 29.
Weights buildMapped(const PackedWeightsFile& file, const ModelConfig& config)
{
    MappedSource source(file, config);
    Weights w = source.build(config);
    if (source.used() != file.entryCount())
        throw PackedWeightsError(file.path().filename().string() + " holds " + std::to_string(file.entryCount())
            + " weights where config.json describes " + std::to_string(source.used()) + "; the files do not match");
    return w;
}

// What model.safetensors holds beyond what config.json describes.
void checkAgainstConfig(const SafetensorsFile& file, const ModelConfig& c)
{
    // Without this check a separate output matrix would be ignored and the embedding used in its
    // place.
    if (c.tieWordEmbeddings && file.contains("lm_head.weight"))
        throw ModelError("config.json: field \"tie_word_embeddings\" is true but model.safetensors holds an "
                         "'lm_head.weight'; the files do not match");
    // Layers count from 0, so the first one beyond the config has the index numLayers: with 32
    // layers it is model.layers.32. Without the check, surplus layers would be dropped silently.
    const std::string extra = "model.layers." + std::to_string(c.numLayers) + ".input_layernorm.weight";
    if (file.contains(extra))
        throw ModelError("model.safetensors holds tensor '" + extra
            + "' beyond config.json field \"num_hidden_layers\" (" + std::to_string(c.numLayers)
            + "); the files do not match");
}

// "1.81 GB", "12.3 MB": for messages.
std::string describeBytes(std::uint64_t bytes)
{
    char text[32];
    // The unit changes at 2^30 bytes, but the numbers are decimal: 2^30 bytes print as "1.07 GB",
    // and 1050000000 bytes, just below the limit, as "1050.0 MB".
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.2f GB", double(bytes) / 1e9);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

// Asks for every weight in build()'s order and adds up what the packed file will hold: at most
// the file's size (each entry's data rounded up to a page, the header's page, the table).
class SizingSource : public WeightSource {
public:
    SizingSource(const SafetensorsFile& file, const ModelConfig& config)
        : m_file(file)
        , m_config(config)
    {
    }
    Linear linear(const std::string& module, std::int64_t rows, std::int64_t cols) override
    {
        const QuantizationConfig q = m_config.quantizationFor(module);
        std::uint64_t bytes = 0;
        try {
            // The same choice as in Linear::load: quantized if the file has ".scales" and the
            // config gives bits, float otherwise.
            bytes = m_file.find(module + ".scales") && q.bits != 0
                ? PackedWeightsFile::entryBytes(rows, cols, q.groupSize, q.bits)
                : PackedWeightsFile::entryBytes(rows, cols, PackedWeightsFile::kFloatGroupSize, PackedWeightsFile::kFloatBits);
        } catch (const std::invalid_argument&) {
            // Refused with the reason when it is packed.
        }
        add(module, bytes);
        return {};
    }
    std::vector<float> norm(const std::string& name, std::int64_t size) override
    {
        add(name, std::uint64_t(std::max<std::int64_t>(size, 0)) * 4);
        return {};
    }
    std::uint64_t total() const { return m_total; }

private:
    // Rounds the data up to a whole page and adds the table entry. A norm of 4096 floats named
    // "model.norm.weight" has 16384 bytes, exactly 4 pages, and adds 16384 + 4 + 17 + 40 = 16445.
    void add(const std::string& name, std::uint64_t bytes)
    {
        constexpr std::uint64_t kPage = 4096;
        m_total += (bytes + kPage - 1) / kPage * kPage + 4 + name.size() + 40;
    }
    const SafetensorsFile& m_file;
    const ModelConfig& m_config;
    std::uint64_t m_total = 2 * 4096;
};

// build() is run for its requests alone: the source looks up names and adds sizes, and no weight
// is converted.
std::uint64_t packedBytesFor(const SafetensorsFile& file, const ModelConfig& config)
{
    SizingSource sizing(file, config);
    sizing.build(config);
    return sizing.total();
}

std::string mappedText(const PackedWeightsFile& file)
{
    char share[64];
    std::snprintf(share, sizeof share, "mapped, %.0f %% through 2 MiB pages", 100.0 * file.hugePageShare());
    return share;
}

} // namespace

// The weights come from one of three places: an existing packed file that is mapped, a packed file
// written now from model.safetensors and then mapped, or memory of the process's own. While
// model.safetensors is present, most trouble with the packed file ends in packedStatus and the
// load goes on with the third. Without it, the packed file is the sole source and its refusal
// becomes an exception.
std::shared_ptr<const Model> Model::load(const std::filesystem::path& dir, const LoadOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    if (!std::filesystem::is_directory(dir))
        throw ModelError(dir.string()
            + " is not a folder; expected a model folder with config.json and model.safetensors");
    auto impl = std::make_unique<Impl>();
    impl->directory = dir;
    impl->config = ModelConfig::fromFile(dir / "config.json");
    // A reference into impl, so the eos id pushed into impl->config below is also seen through c.
    const ModelConfig& c = impl->config;

    if (options.loadTokenizer) {
        try {
            impl->tokenizer = Tokenizer::fromFile(dir / "tokenizer.json");
            impl->chatTemplate = ChatTemplate::fromTokenizerConfig(dir / "tokenizer_config.json");
        } catch (const TokenizerError& e) {
            throw ModelError(std::string(e.what()));
        } catch (const TemplateError& e) {
            throw ModelError(std::string(e.what()));
        }
        // Without eos ids in config.json, fall back to the template's end-of-turn token.
        if (c.eosTokenIds.empty())
            if (auto eos = impl->tokenizer->tokenId(impl->chatTemplate->eosToken()))
                impl->config.eosTokenIds.push_back(*eos);
        // A tokenizer smaller than vocab_size is accepted, since the surplus embedding rows are
        // merely unused. A larger one could produce ids that have no embedding row.
        if (impl->tokenizer->vocabSize() > std::size_t(c.vocabSize))
            throw ModelError("tokenizer.json has " + std::to_string(impl->tokenizer->vocabSize())
                + " tokens but config.json field \"vocab_size\" is " + std::to_string(c.vocabSize)
                + "; the files belong to different models");
    }

    const auto weightsPath = dir / "model.safetensors";
    // The packed file keeps matrices in their quantized form, so a load that asks for dense float
    // weights does not use it.
    const bool usePacked = !options.packedWeights.empty() && !options.dequantizeWeights;
    std::error_code ec;
    const bool haveSafetensors = std::filesystem::exists(weightsPath, ec);
    if (!haveSafetensors && !(usePacked && std::filesystem::exists(options.packedWeights, ec))) {
        if (std::filesystem::exists(dir / "model-00001-of-00002.safetensors"))
            throw ModelError("model weights split into several safetensors shards are not supported");
        // When a packed path was given the load goes on even if neither file exists, and the
        // checks after the open below report why it was refused.
        if (!usePacked)
            throw ModelError("model.safetensors is missing from " + dir.string() + "; incomplete download?");
    }
    std::optional<SafetensorsFile> file;
    // Describes the safetensors file that a packed file was made from. When model.safetensors is
    // absent, open() is given a null pointer instead of this.
    PackedSource source;
    if (haveSafetensors) {
        file.emplace(SafetensorsFile::open(weightsPath));
        checkAgainstConfig(*file, c);
        if (usePacked)
            source = packedSourceOf(*file);
    }
    // Uses the caller's context if there is one, otherwise one of its own. The local shared_ptr
    // keeps the pool alive while matrices are being repacked.
    const std::shared_ptr<ComputeContext> compute = options.compute ? options.compute : std::make_shared<ComputeContext>();
    kernels::ThreadPool& pool = compute->pool();

    // Stays empty until one of the packed paths succeeds. The fallback after this block loads into
    // memory when it is still empty.
    std::optional<Weights> weights;
    if (usePacked) {
        const std::filesystem::path& packedPath = options.packedWeights;
        std::string why;
        PackedWeightsFile::Refusal refusal {};
        // A file found unsound here, and the file it was (so that another writer's file that
        // took its place meanwhile is not the one removed).
        // (Not an optional: GCC 12 warns of its comparison as possibly uninitialized.)
        PackedFileStamp unsound {};
        bool isUnsound = false;
        // Without a stamp there is nothing to compare a later file with, so the file is then not
        // marked and not removed.
        auto markUnsound = [&](const std::optional<PackedFileStamp>& stamp) {
            isUnsound = stamp.has_value();
            if (stamp)
                unsound = *stamp;
        };
        // The stamp is taken before the open. If another process replaces the file in between, the
        // stamps differ at the end and the new file is kept.
        const std::optional<PackedFileStamp> found = packedFileStampOf(packedPath);
        impl->packed = PackedWeightsFile::open(packedPath, file ? &source : nullptr, &why, &refusal);
        // Only these two refusals mark the file found at this point for removal. Newer or older
        // layouts and system errors do not.
        if (refusal == PackedWeightsFile::Refusal::Damaged || refusal == PackedWeightsFile::Refusal::Obsolete)
            markUnsound(found);
        if (impl->packed) {
            try {
                // The full check is made when model.safetensors is there to rebuild from. Without
                // it the file is mapped as it is and packedVerified stays false.
                if (file && options.verifyPackedWeights) {
                    if (!impl->packed->verifyAll(&why, options.cancel)) {
                        // verifyAll also returns false when it was cancelled. The token is asked
                        // first, so that an interrupted check does not mark the file as damaged.
                        if (options.cancel.stop_requested())
                            throw ModelError("the load was cancelled");
                        markUnsound(impl->packed->stamp());
                        throw PackedWeightsError(why);
                    }
                    impl->packedVerified = true;
                }
                weights = buildMapped(*impl->packed, c);
                impl->packedStatus = mappedText(*impl->packed);
            } catch (const PackedWeightsError& e) {
                // Without model.safetensors there is nothing to rebuild from, so the error goes to
                // the caller. Otherwise the mapping is dropped and the file is written again
                // below.
                if (!file)
                    throw;
                why = e.what();
                impl->packed.reset();
                impl->packedVerified = false;
            }
        }
        // Another version's file is never taken for damage: without model.safetensors it may be
        // the only copy of the weights.
        const bool newer = refusal == PackedWeightsFile::Refusal::NewerLayout;
        const bool olderStandalone = refusal == PackedWeightsFile::Refusal::OlderLayout;
        // A newer layout is not overwritten even though model.safetensors is here. The weights are
        // then loaded into memory by the fallback below, while a file with an older layout is
        // rewritten.
        if (!impl->packed && file && newer) {
            impl->packedStatus = "not used: " + why + " by a newer version, which this one cannot read; left as it is";
        } else if (!impl->packed && file) {
            // Sized before the writer is created, so a disk that is too full is noticed without
            // first writing part of the file.
            const std::uint64_t need = packedBytesFor(*file, c) + options.freeSpaceMargin;
            std::error_code spaceError;
            const auto space = std::filesystem::space(packedPath.parent_path(), spaceError);
            // If the free space cannot be determined the write is tried anyway, and a failure
            // there is caught like other write errors.
            if (!spaceError && space.available < need) {
                why = "not written: not enough free disk space for " + packedPath.filename().string() + ": it needs "
                    + describeBytes(need) + " and " + describeBytes(space.available) + " are free in "
                    + packedPath.parent_path().string();
            } else {
                // Written from model.safetensors, checked in full, then mapped: the weights are the
                // file's pages from the first load on, as on every later one.
                try {
                    // The inner block destroys the writer before the file is opened for reading.
                    // The stamp is taken after finish(), when the file is complete at its final
                    // path.
                    std::optional<PackedFileStamp> written;
                    {
                        PackedWeightsFile::Writer writer(packedPath, source);
                        PackingSource packing(*file, c, pool, writer, options.cancel);
                        packing.build(c);
                        writer.finish();
                        written = packedFileStampOf(packedPath);
                    }
                    isUnsound = false; // written over
#if defined(__GLIBC__)
                    // The repacked matrices were freed one by one; give their memory back.
                    ::malloc_trim(0);
#endif
                    // The new file goes through the same open and full check as one found on disk,
                    // and is used only if both succeed.
                    impl->packed = PackedWeightsFile::open(packedPath, &source, &why);
                    if (!impl->packed) {
                        why = "written but not readable: " + why;
                        markUnsound(written);
                    } else if (!impl->packed->verifyAll(&why)) {
                        // The stamp belongs to the open file, so it has to be read before reset()
                        // lets that file go.
                        markUnsound(impl->packed->stamp());
                        impl->packed.reset();
                        why = "written but " + why;
                    }
                } catch (const ModelError&) {
                    // Cancellation and bad tensors arrive as ModelError. Loading into memory would
                    // not cure them, so they end the load. Other exceptions, such as a failed
                    // write, leave a reason in why and the load goes on without the packed file.
                    throw;
                } catch (const std::exception& e) {
                    why = std::string("not written: ") + e.what();
                }
            }
            if (impl->packed) {
                // verifyAll has just passed on this file, so packedVerified is set even when
                // options.verifyPackedWeights is false.
                weights = buildMapped(*impl->packed, c);
                impl->packedVerified = true;
                impl->packedStatus = "written and " + mappedText(*impl->packed);
            } else {
                impl->packedStatus = why;
            }
        }
        // A file that failed its check is not left behind (model.safetensors, which it was made
        // from, is here): unless a file written meanwhile has taken its place.
        if (file && isUnsound) {
            std::error_code ec;
            // Removes the path only if it still leads to the file that was judged. A missing file
            // or a different stamp leaves things as they are.
            if (const auto now = packedFileStampOf(packedPath); now && *now == unsound)
                std::filesystem::remove(packedPath, ec);
        }
        // From here to the end of the block the packed file was the sole source. The particular
        // refusals come first, because the last message tells the user to download the model
        // again, which would be wrong advice for a file that may be intact.
        if (!impl->packed && !file && newer)
            throw ModelError(packedPath.string() + " was " + why
                + " by a newer version of the app, which this version cannot read; it is left as it is: "
                  "the newer version uses it");
        if (!impl->packed && !file && olderStandalone)
            throw ModelError(packedPath.string() + " was " + why
                + ", which this version cannot read; it is left as it is");
        // A file the system would not let us open or map may be sound: not a reason to fetch
        // the model again.
        if (!impl->packed && !file && refusal == PackedWeightsFile::Refusal::System)
            throw ModelError(packedPath.string() + " cannot be used: " + why);
        if (!impl->packed && !file)
            throw PackedWeightsError(packedPath.string() + " cannot be used (" + why + ") and "
                + weightsPath.filename().string() + " is not in " + dir.string()
                + " to make it again from; the model must be downloaded again");
    }
    // Reached without a packed path, with dequantizeWeights, or after the packed file could not be
    // used. The weights then live in this process's own memory.
    if (!weights) {
        if (!file)
            throw ModelError("model.safetensors is missing from " + dir.string() + "; incomplete download?");
        weights = SafetensorsSource(*file, c, pool, options.dequantizeWeights).build(c);
    }
    impl->embedding = std::move(weights->embedding);
    impl->lmHead = std::move(weights->lmHead);
    impl->layers = std::move(weights->layers);
    impl->finalNorm = std::move(weights->finalNorm);
    // By now the weights are copies of their own or refer to the packed file, so nothing in impl
    // depends on the safetensors data.
    if (file)
        file->release();
    impl->ropeFrequencies = c.ropeFrequencies();

    auto model = std::shared_ptr<Model>(new Model(std::move(impl)));
    if (options.lockWeights) {
        // Locking keeps the weights (the packed file's pages, or memory of their own) from being
        // reclaimed while the app idles. Within RLIMIT_MEMLOCK only; without it they stay unlocked.
        bool locked = true;
        // The first mlock that fails clears locked, and the remaining matrices are skipped. Those
        // locked before stay locked, although weightsLocked() then reports false. Dense matrices
        // and norms are passed over.
        auto lock = [&](const Linear& m) {
            if (locked && m.quantized() && m.quantizedMatrix().storageBytes() > 0)
                locked
                    = ::mlock(m.quantizedMatrix().tileGroup(0, 0), m.quantizedMatrix().storageBytes()) == 0;
        };
        auto& im = *model->m_impl;
        lock(im.embedding);
        if (im.lmHead)
            lock(*im.lmHead);
        for (const auto& layer : im.layers)
            for (const Linear* m :
                { &layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down })
                lock(*m);
        im.locked = locked;
    }
    // Taken last, so the reported time includes writing, checking and locking.
    model->m_impl->loadSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return model;
}

const ModelConfig& Model::config() const
{
    return m_impl->config;
}

const std::filesystem::path& Model::directory() const
{
    return m_impl->directory;
}

// Null when the model was loaded with loadTokenizer false. The pointer is valid as long as the
// Model.
const Tokenizer* Model::tokenizer() const
{
    return m_impl->tokenizer ? &*m_impl->tokenizer : nullptr;
}

const ChatTemplate* Model::chatTemplate() const
{
    return m_impl->chatTemplate ? &*m_impl->chatTemplate : nullptr;
}

// The template's token comes first. The id from the config is used when the template has none or
// was not loaded, and the result is empty if that id is -1 or there is no tokenizer.
std::string Model::bosToken() const
{
    if (m_impl->chatTemplate && !m_impl->chatTemplate->bosToken().empty())
        return m_impl->chatTemplate->bosToken();
    if (m_impl->tokenizer && m_impl->config.bosTokenId >= 0)
        return m_impl->tokenizer->tokenString(m_impl->config.bosTokenId);
    return {};
}

// Sums the output matrix and the seven matrices of each layer, which are run through for a token.
// A separate embedding is left out because a lookup reads one row of it, and the small norm
// vectors are not counted.
std::uint64_t Model::bytesPerToken() const
{
    std::uint64_t total = m_impl->head().storageBytes();
    for (const auto& layer : m_impl->layers)
        for (const Linear* m :
            { &layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down })
            total += m->storageBytes();
    return total;
}

// The embedding is added when there is a separate lmHead. With tied embeddings head() has already
// brought it into the sum, and adding it again would count it twice.
std::uint64_t Model::weightBytes() const
{
    return bytesPerToken() + (m_impl->lmHead ? m_impl->embedding.storageBytes() : 0);
}

bool Model::weightsLocked() const
{
    return m_impl->locked;
}

std::string Model::packedWeightsStatus() const
{
    return m_impl->packedStatus;
}

// Empty when the weights live in the process's own memory. The device, inode and modification time
// identify the file that was mapped, even if another has since taken its path.
std::optional<Model::PackedWeights> Model::packedWeights() const
{
    if (!m_impl->packed)
        return std::nullopt;
    const PackedFileStamp& stamp = m_impl->packed->stamp();
    return PackedWeights { m_impl->packed->path(), m_impl->packed->fileSize(), m_impl->packed->checksumText(),
        m_impl->packedVerified, stamp.device, stamp.inode, stamp.modified };
}

// Judges the file by itself: with a null source, open() is not told of any model.safetensors to
// compare it with. The result separates damage from cases where no verdict was possible, so a
// caller should not delete a file on Unchecked.
PackedWeightsCheck checkPackedWeights(const std::filesystem::path& path, std::stop_token cancel)
{
    PackedWeightsCheck check;
    PackedWeightsFile::Refusal refusal {};
    const auto file = PackedWeightsFile::open(path, nullptr, &check.reason, &refusal);
    if (!file) {
        // What it could not judge (another version's layout, a file it may not open) is
        // left as it is.
        const bool damaged
            = refusal == PackedWeightsFile::Refusal::Damaged || refusal == PackedWeightsFile::Refusal::Obsolete;
        check.result = damaged ? PackedWeightsCheck::Result::Damaged : PackedWeightsCheck::Result::Unchecked;
        return check;
    }
    if (!file->verifyAll(&check.reason, cancel)) {
        // A false return after a cancel proves nothing about the file, so it is reported as
        // Unchecked and not as Damaged.
        check.result = cancel.stop_requested() ? PackedWeightsCheck::Result::Unchecked
                                               : PackedWeightsCheck::Result::Damaged;
        return check;
    }
    check.result = PackedWeightsCheck::Result::Sound;
    // The checksum and the file's identity are filled in for a sound file alone. The other results
    // carry a reason instead.
    check.checksum = file->checksumText();
    check.device = file->stamp().device;
    check.inode = file->stamp().inode;
    check.size = file->stamp().size;
    check.modified = file->stamp().modified;
    return check;
}

namespace {

// Calls fn(first byte, byte count) for every quantized matrix of the model.
template <class Fn> void forEachWeightRange(const Model::Impl& impl, Fn&& fn)
{
    // Dense matrices are skipped, so touching and advising cover quantized storage only.
    // tileGroup(0, 0) is taken as the start of one contiguous block of storageBytes() bytes.
    auto visit = [&](const Linear& m) {
        if (m.quantized() && m.storageBytes() > 0)
            fn(reinterpret_cast<const std::uint8_t*>(m.quantizedMatrix().tileGroup(0, 0)), m.storageBytes());
    };
    visit(impl.embedding);
    if (impl.lmHead)
        visit(*impl.lmHead);
    for (const auto& layer : impl.layers)
        for (const Linear* m : { &layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down })
            visit(*m);
}

} // namespace

// Brings the weights back into memory and returns when that is done, so it can take long after
// they were reclaimed. It changes no state and may run on the warmer's thread while the model is
// in use.
void Model::touchWeights() const
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    unsigned sum = 0;
    forEachWeightRange(*m_impl, [&](const std::uint8_t* first, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
        // Pages that were reclaimed come back in large reads and mappings (whole huge pages of
        // the packed file where it has them) instead of one 4 KiB fault at a time; cheap when
        // they are all present. The read below still reaches memory reclaimed under the kernel.
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(first) & ~std::uintptr_t(page - 1);
        ::madvise(reinterpret_cast<void*>(begin), reinterpret_cast<std::uintptr_t>(first) + bytes - begin,
            MADV_POPULATE_READ);
#endif
        // The volatile access keeps the compiler from dropping reads whose sum is not used. One
        // byte a page is enough to fault the page in: at 4096 bytes a page, 1 MiB takes 256 reads.
        const volatile std::uint8_t* at = first;
        for (std::size_t i = 0; i < bytes; i += page)
            sum += at[i];
    });
    static_cast<void>(sum);
}

// Asks the kernel to read the weights ahead and does not wait for them, unlike touchWeights. It is
// a hint, so the result of madvise is ignored.
void Model::adviseWeights() const
{
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    forEachWeightRange(*m_impl, [&](const std::uint8_t* first, std::size_t bytes) {
        // madvise wants a page-aligned start; the range is widened to whole pages.
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(first) & ~(page - 1);
        // The end is computed from first and not from begin, so widening the start does not cut
        // off the tail. With 4096-byte pages, first 0x5010 and 0x100 bytes give begin 0x5000 and a
        // length of 0x110.
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(first) + bytes;
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
    });
}

// Lives on the heap so that the thread's pointer to it stays valid wherever the WeightWarmer
// object itself is.
struct WeightWarmer::State {
    // Shared ownership keeps the model and its mapping alive while the thread may still be reading
    // them.
    std::shared_ptr<const Model> model;
    std::chrono::milliseconds interval;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by mutex: the destructor sets it and the thread reads it in the wait predicate.
    bool stop = false;
    std::thread thread;
};

WeightWarmer::WeightWarmer(std::shared_ptr<const Model> model, std::chrono::milliseconds interval)
    : m_state(std::make_unique<State>())
{
    m_state->model = std::move(model);
    // At least 100 ms, so an interval of zero or less cannot turn the loop into a busy one.
    m_state->interval = std::max(interval, std::chrono::milliseconds(100));
    // Started last, when the model and the interval are in place, because the thread reads both
    // without further synchronisation.
    m_state->thread = std::thread([s = m_state.get()] {
        std::unique_lock lock(s->mutex);
        // wait_for returns the predicate's value: false after a full interval, which leads to a
        // touch, and true on stop, which ends the loop. The first touch therefore comes one
        // interval after construction.
        while (!s->wake.wait_for(lock, s->interval, [s] { return s->stop; })) {
            // The lock is released during the slow part so that the destructor can set stop
            // meanwhile. The predicate is tested before the next wait, so a stop set during a
            // touch is not missed.
            lock.unlock();
            s->model->touchWeights();
            lock.lock();
        }
    });
}

WeightWarmer::~WeightWarmer()
{
    {
        // Setting stop under the mutex closes the gap between the thread's test of the predicate
        // and its going to sleep. Without it the notification could fall into that gap and the
        // thread would sleep for a whole interval more.
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    // The thread holds a raw pointer to the state, so it has to end before m_state is destroyed.
    // If it is in the middle of a touch, this waits until that is finished.
    m_state->thread.join();
}

double Model::loadSeconds() const
{
    return m_impl->loadSeconds;
}

} // namespace orisona
