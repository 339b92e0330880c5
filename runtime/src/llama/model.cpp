#include "llama/weights.h"

#include "kernels/vectorops.h"
#include "safetensors/safetensors.h"

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/mman.h>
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
    for (auto d : dims)
        s += (s.size() > 1 ? ", " : "") + std::to_string(d);
    return s + "]";
}

void expectShape(const TensorInfo& t, std::initializer_list<std::int64_t> dims)
{
    if (t.shape != std::vector<std::int64_t>(dims))
        badTensor(t, "has shape " + t.shapeString() + ", expected " + shapeText(dims));
}

// Any float tensor to f32 (norm weights, dense fallback matrices).
std::vector<float> toFloat(const TensorInfo& t)
{
    std::size_t count = 1;
    for (auto d : t.shape)
        count *= std::size_t(d);
    std::vector<float> out(count);
    switch (t.dtype) {
    case DType::F16:
        kernels::f16ToF32(t.data.data(), out.data(), std::int64_t(count));
        break;
    case DType::BF16:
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

std::vector<float> loadNorm(const SafetensorsFile& file, const std::string& name, std::int64_t size)
{
    const auto& t = file.tensor(name);
    expectShape(t, { size });
    return toFloat(t);
}

} // namespace

Linear Linear::load(const SafetensorsFile& file, const ModelConfig& config, const std::string& module,
    std::int64_t rows, std::int64_t cols, kernels::ThreadPool& pool, bool dequantize,
    const PackedWeightsFile* packed)
{
    Linear out;
    out.m_rows = rows;
    out.m_cols = cols;
    const auto& weight = file.tensor(module + ".weight");
    const TensorInfo* scales = file.find(module + ".scales");
    if (!scales) {
        expectShape(weight, { rows, cols });
        file.prefetch(weight.data);
        out.m_dense = toFloat(weight);
        file.dropPages(weight.data);
        return out;
    }
    const auto& biases = file.tensor(module + ".biases");
    const QuantizationConfig q = config.quantizationFor(module);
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
    if (cols % q.groupSize != 0)
        badTensor(weight,
            "has " + std::to_string(cols) + " inputs, not a multiple of the group size "
                + std::to_string(q.groupSize));
    expectShape(weight, { rows, cols * q.bits / 32 });
    expectShape(*scales, { rows, cols / q.groupSize });
    expectShape(biases, { rows, cols / q.groupSize });
    const auto mapped = packed ? packed->find(module, rows, cols, q.groupSize, q.bits)
                               : std::span<const std::uint8_t>();
    if (!mapped.empty()) {
        out.m_quantized
            = kernels::QuantizedMatrix::view(mapped.data(), mapped.size(), rows, cols, q.groupSize, q.bits);
    } else {
        for (const auto* t : { &weight, scales, &biases })
            file.prefetch(t->data);
        try {
            out.m_quantized = kernels::QuantizedMatrix::fromMlx(
                weight.data, scales->data, biases.data, rows, cols, q.groupSize, q.bits, &pool);
        } catch (const std::invalid_argument& e) {
            badTensor(weight, std::string("cannot be repacked: ") + e.what());
        }
        for (const auto* t : { &weight, scales, &biases })
            file.dropPages(t->data);
    }
    if (dequantize) {
        out.m_dense.resize(std::size_t(rows * cols));
        for (std::int64_t r = 0; r < rows; ++r)
            out.m_quantized.dequantizeRow(r, out.m_dense.data() + r * cols);
        out.m_quantized = {};
    }
    return out;
}

std::uint64_t Linear::storageBytes() const
{
    return quantized() ? m_quantized.storageBytes() : m_dense.size() * sizeof(float);
}

void Linear::apply(const float* x, std::int64_t n, float* y, kernels::ThreadPool& pool) const
{
    if (quantized()) {
        if (n == 1)
            kernels::matvec(m_quantized, x, y, pool);
        else
            kernels::matmul(m_quantized, x, n, y, pool);
        return;
    }
    pool.parallelFor(m_rows, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = 0; t < n; ++t)
            for (std::int64_t r = begin; r < end; ++r)
                y[t * m_rows + r] = kernels::dot(m_dense.data() + r * m_cols, x + t * m_cols, m_cols);
    });
}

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
Model::~Model() = default;

std::shared_ptr<const Model> Model::load(const std::filesystem::path& dir, const LoadOptions& options)
{
    const auto started = std::chrono::steady_clock::now();
    if (!std::filesystem::is_directory(dir))
        throw ModelError(dir.string()
            + " is not a folder; expected a model folder with config.json and model.safetensors");
    auto impl = std::make_unique<Impl>();
    impl->directory = dir;
    impl->config = ModelConfig::fromFile(dir / "config.json");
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
        if (impl->tokenizer->vocabSize() > std::size_t(c.vocabSize))
            throw ModelError("tokenizer.json has " + std::to_string(impl->tokenizer->vocabSize())
                + " tokens but config.json field \"vocab_size\" is " + std::to_string(c.vocabSize)
                + "; the files belong to different models");
    }

    const auto weightsPath = dir / "model.safetensors";
    if (!std::filesystem::exists(weightsPath)) {
        if (std::filesystem::exists(dir / "model-00001-of-00002.safetensors"))
            throw ModelError("model weights split into several safetensors shards are not supported");
        throw ModelError("model.safetensors is missing from " + dir.string() + "; incomplete download?");
    }
    SafetensorsFile file = SafetensorsFile::open(weightsPath);
    const std::shared_ptr<ComputeContext> compute = options.compute ? options.compute : std::make_shared<ComputeContext>();
    kernels::ThreadPool& pool = compute->pool();
    const bool usePacked = !options.packedWeights.empty() && !options.dequantizeWeights;
    PackedSource source;
    if (usePacked) {
        source = packedSourceOf(file);
        std::string why;
        impl->packed = PackedWeightsFile::open(options.packedWeights, source, &why);
        if (impl->packed) {
            char share[64];
            std::snprintf(share, sizeof share, "mapped, %.0f %% through 2 MiB pages",
                100.0 * impl->packed->hugePageShare());
            impl->packedStatus = share;
        } else {
            impl->packedStatus = why;
        }
    }
    const PackedWeightsFile* packed = impl->packed.get();

    const std::int64_t hidden = c.hiddenSize;
    const std::int64_t qOut = std::int64_t(c.numHeads) * c.headDim;
    const std::int64_t kvOut = std::int64_t(c.numKvHeads) * c.headDim;
    const std::int64_t inter = c.intermediateSize;
    const bool dq = options.dequantizeWeights;
    // The embedding first: while it is repacked, little else is resident, which bounds the
    // peak at one model copy plus the largest tensor.
    impl->embedding = Linear::load(file, c, "model.embed_tokens", c.vocabSize, hidden, pool, dq, packed);
    if (!c.tieWordEmbeddings)
        impl->lmHead = Linear::load(file, c, "lm_head", c.vocabSize, hidden, pool, dq, packed);
    else if (file.contains("lm_head.weight"))
        throw ModelError("config.json: field \"tie_word_embeddings\" is true but model.safetensors holds an "
                         "'lm_head.weight'; the files do not match");
    // While a layer is repacked, the next one is read from disk (matters when the file is not
    // in the page cache, e.g. the first launch after a download or a reboot).
    auto readAheadLayer = [&](int l) {
        if (packed)
            return; // the quantized weights come from the packed file
        const std::string prefix = "model.layers." + std::to_string(l) + ".";
        for (const auto& t : file.tensors())
            if (t.name.starts_with(prefix))
                file.readAhead(t.data);
    };
    readAheadLayer(0);
    impl->layers.resize(std::size_t(c.numLayers));
    for (int l = 0; l < c.numLayers; ++l) {
        readAheadLayer(l + 1);
        const std::string p = "model.layers." + std::to_string(l) + ".";
        auto& layer = impl->layers[std::size_t(l)];
        layer.inputNorm = loadNorm(file, p + "input_layernorm.weight", hidden);
        layer.postAttentionNorm = loadNorm(file, p + "post_attention_layernorm.weight", hidden);
        layer.q = Linear::load(file, c, p + "self_attn.q_proj", qOut, hidden, pool, dq, packed);
        layer.k = Linear::load(file, c, p + "self_attn.k_proj", kvOut, hidden, pool, dq, packed);
        layer.v = Linear::load(file, c, p + "self_attn.v_proj", kvOut, hidden, pool, dq, packed);
        layer.o = Linear::load(file, c, p + "self_attn.o_proj", hidden, qOut, pool, dq, packed);
        layer.gate = Linear::load(file, c, p + "mlp.gate_proj", inter, hidden, pool, dq, packed);
        layer.up = Linear::load(file, c, p + "mlp.up_proj", inter, hidden, pool, dq, packed);
        layer.down = Linear::load(file, c, p + "mlp.down_proj", hidden, inter, pool, dq, packed);
    }
    impl->finalNorm = loadNorm(file, "model.norm.weight", hidden);
    const std::string extra = "model.layers." + std::to_string(c.numLayers) + ".input_layernorm.weight";
    if (file.contains(extra))
        throw ModelError("model.safetensors holds tensor '" + extra
            + "' beyond config.json field \"num_hidden_layers\" (" + std::to_string(c.numLayers)
            + "); the files do not match");
    if (usePacked) {
        // Write the packed file when any matrix had to be repacked (none there yet, stale, or
        // missing entries); the next load maps it.
        std::vector<std::pair<std::string, const kernels::QuantizedMatrix*>> matrices;
        bool repacked = false;
        auto add = [&](const std::string& name, const Linear& m) {
            if (!m.quantized())
                return;
            matrices.emplace_back(name, &m.quantizedMatrix());
            repacked = repacked || m.quantizedMatrix().ownsStorage();
        };
        add("model.embed_tokens", impl->embedding);
        if (impl->lmHead)
            add("lm_head", *impl->lmHead);
        for (int l = 0; l < c.numLayers; ++l) {
            const std::string p = "model.layers." + std::to_string(l) + ".";
            const auto& layer = impl->layers[std::size_t(l)];
            add(p + "self_attn.q_proj", layer.q);
            add(p + "self_attn.k_proj", layer.k);
            add(p + "self_attn.v_proj", layer.v);
            add(p + "self_attn.o_proj", layer.o);
            add(p + "mlp.gate_proj", layer.gate);
            add(p + "mlp.up_proj", layer.up);
            add(p + "mlp.down_proj", layer.down);
        }
        if (repacked && !matrices.empty()) {
            // Written beside the first use of the model: the load does not wait for 1.8 GB to
            // reach the disk. Matrices are immutable, so sessions may read them meanwhile.
            impl->packedStatus = "writing";
            impl->packedWriting = true;
            Impl* state = impl.get();
            impl->packedWriter = std::thread([state, path = options.packedWeights, source,
                                                 matrices = std::move(matrices)] {
                std::string status;
                try {
                    PackedWeightsFile::write(path, source, matrices, &state->cancelPackedWrite);
                    status = "written";
                } catch (const std::exception& e) {
                    status = std::string("not written: ") + e.what();
                }
                std::lock_guard lock(state->packedMutex);
                state->packedStatus = status;
                state->packedWriting = false;
                state->packedDone.notify_all();
            });
        }
    }
    file.release();
    impl->ropeFrequencies = c.ropeFrequencies();

    auto model = std::shared_ptr<Model>(new Model(std::move(impl)));
    if (options.lockWeights) {
        // Weights live in anonymous memory now; locking keeps them from being swapped out while
        // the app idles. Within RLIMIT_MEMLOCK only; without it they stay unlocked.
        bool locked = true;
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

const Tokenizer* Model::tokenizer() const
{
    return m_impl->tokenizer ? &*m_impl->tokenizer : nullptr;
}

const ChatTemplate* Model::chatTemplate() const
{
    return m_impl->chatTemplate ? &*m_impl->chatTemplate : nullptr;
}

std::string Model::bosToken() const
{
    if (m_impl->chatTemplate && !m_impl->chatTemplate->bosToken().empty())
        return m_impl->chatTemplate->bosToken();
    if (m_impl->tokenizer && m_impl->config.bosTokenId >= 0)
        return m_impl->tokenizer->tokenString(m_impl->config.bosTokenId);
    return {};
}

std::uint64_t Model::bytesPerToken() const
{
    std::uint64_t total = m_impl->head().storageBytes();
    for (const auto& layer : m_impl->layers)
        for (const Linear* m :
            { &layer.q, &layer.k, &layer.v, &layer.o, &layer.gate, &layer.up, &layer.down })
            total += m->storageBytes();
    return total;
}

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
    std::lock_guard lock(m_impl->packedMutex);
    return m_impl->packedStatus;
}

void Model::waitForPackedWeights() const
{
    std::unique_lock lock(m_impl->packedMutex);
    m_impl->packedDone.wait(lock, [&] { return !m_impl->packedWriting; });
}

Model::Impl::~Impl()
{
    cancelPackedWrite.store(true);
    if (packedWriter.joinable())
        packedWriter.join();
}

namespace {

// Calls fn(first byte, byte count) for every quantized matrix of the model.
template <class Fn> void forEachWeightRange(const Model::Impl& impl, Fn&& fn)
{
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
        const volatile std::uint8_t* at = first;
        for (std::size_t i = 0; i < bytes; i += page)
            sum += at[i];
    });
    static_cast<void>(sum);
}

void Model::adviseWeights() const
{
    const std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    forEachWeightRange(*m_impl, [&](const std::uint8_t* first, std::size_t bytes) {
        // madvise wants a page-aligned start; the range is widened to whole pages.
        const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(first) & ~(page - 1);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(first) + bytes;
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_WILLNEED);
    });
}

struct WeightWarmer::State {
    std::shared_ptr<const Model> model;
    std::chrono::milliseconds interval;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

WeightWarmer::WeightWarmer(std::shared_ptr<const Model> model, std::chrono::milliseconds interval)
    : m_state(std::make_unique<State>())
{
    m_state->model = std::move(model);
    m_state->interval = std::max(interval, std::chrono::milliseconds(100));
    m_state->thread = std::thread([s = m_state.get()] {
        std::unique_lock lock(s->mutex);
        while (!s->wake.wait_for(lock, s->interval, [s] { return s->stop; })) {
            lock.unlock();
            s->model->touchWeights();
            lock.lock();
        }
    });
}

WeightWarmer::~WeightWarmer()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
    }
    m_state->wake.notify_all();
    m_state->thread.join();
}

double Model::loadSeconds() const
{
    return m_impl->loadSeconds;
}

} // namespace orisona
