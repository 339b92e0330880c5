/*
 * Runs tokens through the layers of a transformer and returns logits, keeping the K and V rows of
 * earlier tokens so that they are not computed again. The public calls check size and token ids,
 * cut the cache where needed and hand at most one chunk at a time to forward, which does the
 * numeric work. The token list m_tokens ties them together: its length is both the number of valid
 * cache rows per KV head and the position of the next token. Returned logits are views into one
 * shared buffer, so a later pass that runs the head overwrites them.
 */
#include "orisona/session.h"

#include "kernels/vectorops.h"
#include "llama/weights.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <span>
#include <utility>

#include <unistd.h>

namespace orisona {
namespace {

// Several linear maps of the same input: for one quantized token, one job over the threads
// (the input is quantized once); otherwise one map after another.
// The number of maps is a template parameter, so the target array always fits them.
template <std::size_t N>
void applyShared(const std::pair<const Linear*, float*> (&maps)[N], const float* x, std::int64_t n,
    kernels::ThreadPool& pool)
{
    static_assert(N > 0);
    // Sharing one quantized input needs the same width and group size in each map, with the first
    // as the reference. The && order matters: quantizedMatrix() is reached only after quantized()
    // held for that map and for the first one.
    bool fused = n == 1;
    for (const auto& [linear, y] : maps)
        fused = fused && linear->quantized()
            && linear->quantizedMatrix().cols() == maps[0].first->quantizedMatrix().cols()
            && linear->quantizedMatrix().groupSize() == maps[0].first->quantizedMatrix().groupSize();
    if (!fused) {
        for (const auto& [linear, y] : maps)
            linear->apply(x, n, y, pool);
        return;
    }
    std::array<kernels::MatvecTarget, N> targets;
    for (std::size_t i = 0; i < N; ++i)
        targets[i] = { &maps[i].first->quantizedMatrix(), maps[i].second };
    kernels::matvecMany(targets, x, pool);
}

// Query tokens whose attention is computed together over the cached rows.
constexpr std::int64_t kQueryBlock = 16;

} // namespace

// KV cache: per layer, K and V as f16, [numKvHeads][capacity][headDim]: each KV head's rows are
// contiguous, so attention streams them (allocated for the whole context up front but only
// touched as it fills). Scratch buffers are
// sized for one prefill chunk.
struct Session::State {
    // Declared before pool because members are initialized in declaration order and the reference
    // is taken from this object. Holding it here also keeps the pool alive for as long as the
    // session.
    std::shared_ptr<ComputeContext> compute;
    kernels::ThreadPool& pool;
    // Rows reserved per KV head, which also makes it the stride from one head to the next inside a
    // layer's arrays.
    int capacity = 0;
    // Longest pass that the scratch buffers can hold; callers of forward must split or refuse
    // anything longer.
    int chunk = 0;
    // Elements per token across all KV heads: 8 heads of 64 give 512.
    std::int64_t kvWidth = 0;
    std::vector<std::unique_ptr<std::uint16_t[]>> keys, values;

    // One row per token of the pass, reused by each layer. x carries the running sum from layer to
    // layer; the others are overwritten in each.
    std::vector<float> x, norm, q, k, v, attn, gate, up, out;
    std::vector<float> cosTable, sinTable; // [chunk][headDim / 2]
    // Starts with room for one row and grows in forward when several tokens need logits, which can
    // move it and invalidate spans handed out earlier.
    std::vector<float> logits;

    explicit State(std::shared_ptr<ComputeContext> context)
        : compute(std::move(context))
        , pool(compute->pool())
    {
    }
};

Session::Session(std::shared_ptr<const Model> model, const SessionOptions& options)
    : m_model(std::move(model))
{
    if (!m_model)
        throw std::invalid_argument("Session needs a model");
    const ModelConfig& c = m_model->config();
    m_state = std::make_unique<State>(options.compute ? options.compute : std::make_shared<ComputeContext>(options.threads));
    auto& s = *m_state;
    // Zero or a negative request means 4096, and the model's position limit caps either: asking
    // for 8192 with a limit of 2048 gives 2048.
    s.capacity = std::min(options.maxContextTokens > 0 ? options.maxContextTokens : 4096, c.maxPositionEmbeddings);
    // Kept between 1 and the capacity, so the prefill loops always advance: 0 becomes 1, and 512
    // with a capacity of 256 becomes 256.
    s.chunk = std::max(1, std::min(options.prefillChunk, s.capacity));
    s.kvWidth = std::int64_t(c.numKvHeads) * c.headDim;
    // Widened before multiplying so the product is not formed in int. A capacity of 4096 with 8 KV
    // heads of 64 gives 2,097,152 elements, or 4 MiB, for each of a layer's two arrays.
    const std::size_t cacheElements = std::size_t(s.capacity) * std::size_t(s.kvWidth);
    for (int l = 0; l < c.numLayers; ++l) {
        // new[] without () leaves the pages untouched until a position is written.
        s.keys.emplace_back(new std::uint16_t[cacheElements]);
        s.values.emplace_back(new std::uint16_t[cacheElements]);
    }
    const std::size_t n = std::size_t(s.chunk);
    // Wider than kvWidth when several query heads share one KV head.
    const std::size_t qWidth = std::size_t(c.numHeads) * std::size_t(c.headDim);
    s.x.resize(n * std::size_t(c.hiddenSize));
    s.norm.resize(n * std::size_t(c.hiddenSize));
    s.q.resize(n * qWidth);
    s.k.resize(n * std::size_t(s.kvWidth));
    s.v.resize(n * std::size_t(s.kvWidth));
    s.attn.resize(n * qWidth);
    s.gate.resize(n * std::size_t(c.intermediateSize));
    s.up.resize(n * std::size_t(c.intermediateSize));
    s.out.resize(n * std::size_t(c.hiddenSize));
    s.cosTable.resize(n * std::size_t(c.headDim / 2));
    s.sinTable.resize(n * std::size_t(c.headDim / 2));
    s.logits.resize(std::size_t(c.vocabSize));
}

Session::~Session() = default;

int Session::maxContextTokens() const
{
    return m_state->capacity;
}

int Session::maxPassTokens() const
{
    return m_state->chunk;
}

int Session::threads() const
{
    return m_state->pool.size();
}

// Dropping the tokens is enough to empty the cache, since rows count only up to m_tokens.size().
// The arrays stay allocated and m_totalComputed keeps running.
void Session::reset()
{
    m_tokens.clear();
    m_reused = 0;
    m_computed = 0;
}

// Called before the cache or token list is changed, so a bad id throws with the session as it was.
// It also guards the embedding lookup in forward, which uses the id as a row index.
void Session::checkTokens(std::span<const TokenId> tokens) const
{
    const int vocab = m_model->config().vocabSize;
    for (TokenId t : tokens)
        if (t < 0 || t >= vocab)
            throw ContextError(
                "token id " + std::to_string(t) + " is outside the vocabulary of " + std::to_string(vocab));
}

// Keeps the cached tokens that the new list starts with and returns their number. With 5 7 9 2
// cached and 5 7 8 requested, 2 tokens stay and the next pass starts at position 2.
std::size_t Session::truncateToCommonPrefix(std::span<const TokenId> tokens, std::size_t keepAtMost)
{
    std::size_t common = 0;
    while (common < m_tokens.size() && common < tokens.size() && m_tokens[common] == tokens[common])
        ++common;
    common = std::min(common, keepAtMost);
    // Rows past the common prefix are simply overwritten by the next forward pass.
    m_tokens.resize(common);
    return common;
}

// Returns the logits after the last token, or an empty span when cancelled. Chunks finished before
// the cancel stay in the cache, so a repeated call with the same prompt picks up after them.
std::span<const float> Session::prefill(std::span<const TokenId> tokens, std::stop_token cancel)
{
    // Must come first: the tokens.size() - 1 below would wrap around for an empty prompt.
    if (tokens.empty())
        throw ContextError("cannot run an empty prompt");
    if (tokens.size() > std::size_t(m_state->capacity))
        throw ContextError("the prompt of " + std::to_string(tokens.size())
            + " tokens does not fit the context of " + std::to_string(m_state->capacity) + " tokens");
    checkTokens(tokens);
    // The logits of the last token are not cached: compute at least that one again.
    const std::size_t common = truncateToCommonPrefix(tokens, tokens.size() - 1);
    m_reused = int(common);
    m_computed = 0;

    bool cancelled = false;
    std::size_t done = common;
    while (done < tokens.size()) {
        // With 1000 tokens to run and a chunk of 512, the passes take 512 and 488 tokens, and only
        // the second pays for the head.
        const std::size_t n = std::min(tokens.size() - done, std::size_t(m_state->chunk));
        const bool last = done + n == tokens.size();
        forward(tokens.subspan(done, n), last ? Logits::Last : Logits::None, Attention::Blocks, cancel, cancelled);
        if (cancelled)
            return {};
        done += n;
        m_computed += int(n);
    }
    return { m_state->logits.data(), std::size_t(m_model->config().vocabSize) };
}

// Fills the cache without producing logits, so a prompt that is already cached in full needs no
// pass at all. An empty list is accepted and leaves the cache empty.
bool Session::prefillCache(std::span<const TokenId> tokens, std::stop_token cancel, int chunk)
{
    if (tokens.size() > std::size_t(m_state->capacity))
        throw ContextError("the prompt of " + std::to_string(tokens.size())
            + " tokens does not fit the context of " + std::to_string(m_state->capacity) + " tokens");
    checkTokens(tokens);
    const std::size_t common = truncateToCommonPrefix(tokens, tokens.size());
    m_reused = int(common);
    m_computed = 0;
    // The caller may shorten the passes but not exceed the scratch buffers: with a session chunk
    // of 512, 128 stays 128, while 2000 and 0 both give 512.
    const std::size_t piece = std::size_t(chunk > 0 ? std::min(chunk, m_state->chunk) : m_state->chunk);
    bool cancelled = false;
    std::size_t done = common;
    while (done < tokens.size()) {
        const std::size_t n = std::min(tokens.size() - done, piece);
        forward(tokens.subspan(done, n), Logits::None, Attention::Blocks, cancel, cancelled);
        if (cancelled)
            return false;
        done += n;
        m_computed += int(n);
    }
    return true;
}

Session::KvShape Session::kvShape() const
{
    const ModelConfig& c = m_model->config();
    return { c.numLayers, c.numKvHeads, c.headDim };
}

// A view of one head's first count rows, not a copy: later passes or a restore can change what it
// shows.
std::span<const std::uint16_t> Session::kvRows(int layer, int kvHead, bool values, int count) const
{
    const ModelConfig& c = m_model->config();
    // The sign of count is tested before the cast, which would turn a negative value into a huge
    // one. The limit is the token list rather than the capacity, because rows beyond it hold stale
    // or unwritten data.
    if (layer < 0 || layer >= c.numLayers || kvHead < 0 || kvHead >= c.numKvHeads || count < 0
        || std::size_t(count) > m_tokens.size())
        throw std::out_of_range("KV rows outside the cache");
    const auto& store = values ? m_state->values : m_state->keys;
    // Heads are spaced by the full capacity, however few rows are filled: with 4096 rows of 64,
    // head 2 starts at element 524288.
    const std::size_t at = std::size_t(kvHead) * std::size_t(m_state->capacity) * std::size_t(c.headDim);
    return { store[std::size_t(layer)].get() + at, std::size_t(count) * std::size_t(c.headDim) };
}

// Lets the callback write the rows instead of computing them, layer by layer, keys before values,
// one KV head per call. If it returns false or throws, the session is left empty.
bool Session::restore(std::span<const TokenId> tokens, const KvFill& fill)
{
    if (tokens.size() > std::size_t(m_state->capacity))
        throw ContextError("the prompt of " + std::to_string(tokens.size())
            + " tokens does not fit the context of " + std::to_string(m_state->capacity) + " tokens");
    checkTokens(tokens);
    const ModelConfig& c = m_model->config();
    // Empty while the rows are rewritten: a failed fill leaves no token without its rows.
    m_tokens.clear();
    m_reused = 0;
    m_computed = 0;
    const std::size_t rows = tokens.size() * std::size_t(c.headDim);
    for (int l = 0; l < c.numLayers; ++l)
        for (bool values : { false, true })
            for (int h = 0; h < c.numKvHeads; ++h) {
                auto& store = values ? m_state->values : m_state->keys;
                std::uint16_t* at
                    = store[std::size_t(l)].get() + std::size_t(h) * std::size_t(m_state->capacity) * std::size_t(c.headDim);
                if (!fill(l, h, values, std::span<std::uint16_t>(at, rows)))
                    return false;
            }
    // The rows become valid only here, after each fill has succeeded.
    m_tokens.assign(tokens.begin(), tokens.end());
    return true;
}

void Session::touchCache() const
{
    const ModelConfig& c = m_model->config();
    // Elements per memory page: a page of 4096 bytes gives a stride of 2048.
    const std::size_t step = std::size_t(::sysconf(_SC_PAGESIZE)) / sizeof(std::uint16_t);
    const std::size_t rows = m_tokens.size() * std::size_t(c.headDim);
    unsigned sum = 0;
    for (int l = 0; l < c.numLayers; ++l)
        for (const auto* store : { &m_state->keys, &m_state->values })
            for (int h = 0; h < c.numKvHeads; ++h) {
                // volatile keeps the compiler from dropping reads whose result is not used.
                const volatile std::uint16_t* at = (*store)[std::size_t(l)].get()
                    + std::size_t(h) * std::size_t(m_state->capacity) * std::size_t(c.headDim);
                for (std::size_t i = 0; i < rows; i += step)
                    sum += at[i];
            }
    static_cast<void>(sum);
}

std::span<const float> Session::decode(TokenId token)
{
    // forward does not check the capacity itself, so a full cache has to be refused here, before a
    // row is written past a head's share.
    if (m_tokens.size() >= std::size_t(m_state->capacity))
        throw ContextError("the context of " + std::to_string(m_state->capacity) + " tokens is full");
    const TokenId one[1] = { token };
    checkTokens(one);
    bool cancelled = false;
    // The empty stop token can never request a stop, so this pass always runs to the end and
    // cancelled needs no check.
    forward(one, Logits::Last, Attention::PerToken, {}, cancelled);
    return { m_state->logits.data(), std::size_t(m_model->config().vocabSize) };
}

// Appends several tokens in one pass and returns a row of vocabSize logits for each, in order: row
// i predicts what follows tokens[i]. A caller that rejects some of them can drop the tail with
// truncate. When cancelled, none of the tokens is added.
std::span<const float> Session::decodeMany(std::span<const TokenId> tokens, std::stop_token cancel)
{
    if (tokens.empty())
        return {};
    if (m_tokens.size() + tokens.size() > std::size_t(m_state->capacity))
        throw ContextError("the context of " + std::to_string(m_state->capacity) + " tokens is full");
    // Refused rather than split, since the result must be one block of logits from a single pass.
    if (tokens.size() > std::size_t(m_state->chunk))
        throw ContextError("a pass of " + std::to_string(tokens.size()) + " tokens is longer than the chunk of "
            + std::to_string(m_state->chunk));
    checkTokens(tokens);
    bool cancelled = false;
    forward(tokens, Logits::All, Attention::PerToken, cancel, cancelled);
    if (cancelled)
        return {};
    return { m_state->logits.data(), tokens.size() * std::size_t(m_model->config().vocabSize) };
}

// Shortens only; a count at or above the current length changes nothing. The next pass overwrites
// the rows from position count onwards.
void Session::truncate(std::size_t count)
{
    if (count < m_tokens.size())
        m_tokens.resize(count);
}

// Runs `tokens` (at positions m_tokens.size() onwards, at most one chunk) through every layer,
// writing their K and V rows into the cache; with wantLogits the head runs on the last token.
void Session::forward(std::span<const TokenId> tokens, Logits logits, Attention attention,
    const std::stop_token& cancel, bool& cancelled)
{
    const Model::Impl& m = m_model->impl();
    const ModelConfig& c = m.config;
    State& s = *m_state;
    auto& pool = s.pool;
    const std::int64_t n = std::int64_t(tokens.size());
    // Position of the first new token and also its row in the cache. m_tokens must not grow before
    // the layers are done.
    const std::int64_t start = std::int64_t(m_tokens.size());
    const std::int64_t hidden = c.hiddenSize;
    const std::int64_t headDim = c.headDim;
    const std::int64_t half = headDim / 2;
    const std::int64_t qWidth = std::int64_t(c.numHeads) * headDim;
    const std::int64_t kvWidth = s.kvWidth;
    const std::int64_t inter = c.intermediateSize;
    // Query heads served by each KV head: 32 and 8 give 4.
    const int groupSize = c.numHeads / c.numKvHeads;
    const float eps = float(c.rmsNormEps);
    const float attnScale = float(1.0 / std::sqrt(double(headDim)));

    for (std::int64_t t = 0; t < n; ++t)
        m.embedding.row(tokens[std::size_t(t)], s.x.data() + t * hidden);
    // Angles in double: position * frequency reaches 1e5 radians at long contexts.
    for (std::int64_t t = 0; t < n; ++t)
        for (std::int64_t i = 0; i < half; ++i) {
            const double angle = double(start + t) * m.ropeFrequencies[std::size_t(i)];
            s.cosTable[std::size_t(t * half + i)] = float(std::cos(angle));
            s.sinTable[std::size_t(t * half + i)] = float(std::sin(angle));
        }

    // Rotates each head's vector in place by the token's angles, pairing element i with i + half:
    // for headDim 4 the pairs are (0, 2) and (1, 3).
    auto rope = [&](float* rows, std::int64_t heads) {
        for (std::int64_t t = 0; t < n; ++t) {
            const float* cs = s.cosTable.data() + t * half;
            const float* sn = s.sinTable.data() + t * half;
            for (std::int64_t h = 0; h < heads; ++h) {
                float* x = rows + (t * heads + h) * headDim;
                for (std::int64_t i = 0; i < half; ++i) {
                    // Both values are read first because the next line overwrites x[i].
                    const float a = x[i], b = x[i + half];
                    x[i] = a * cs[i] - b * sn[i];
                    x[i + half] = a * sn[i] + b * cs[i];
                }
            }
        }
    };

    for (std::size_t l = 0; l < m.layers.size(); ++l) {
        // Leaving here skips the append to m_tokens, so rows already written by earlier layers lie
        // past the valid length and are overwritten later.
        if (cancel.stop_requested()) {
            cancelled = true;
            return;
        }
        const LayerWeights& layer = m.layers[l];
        for (std::int64_t t = 0; t < n; ++t)
            kernels::rmsNorm(
                s.x.data() + t * hidden, layer.inputNorm.data(), hidden, eps, s.norm.data() + t * hidden);
        applyShared({ { &layer.q, s.q.data() }, { &layer.k, s.k.data() }, { &layer.v, s.v.data() } },
            s.norm.data(), n, pool);
        rope(s.q.data(), c.numHeads);
        // Keys are rotated before they are stored, so cached rows already carry their position and
        // must stay at it. Values are not rotated.
        rope(s.k.data(), c.numKvHeads);
        std::uint16_t* keys = s.keys[l].get();
        std::uint16_t* values = s.values[l].get();
        for (std::int64_t t = 0; t < n; ++t)
            for (std::int64_t h = 0; h < c.numKvHeads; ++h) {
                // Row start + t inside head h: for h = 1, capacity 4096, start 10, t = 2 and
                // headDim 64 this is (4096 + 12) * 64 = 262912. The whole pass is stored before
                // attention starts, since its later tokens also read the rows of its earlier ones.
                const std::int64_t at = (h * s.capacity + start + t) * headDim;
                kernels::f32ToF16(s.k.data() + t * kvWidth + h * headDim, keys + at, headDim);
                kernels::f32ToF16(s.v.data() + t * kvWidth + h * headDim, values + at, headDim);
            }

        // Causal attention. The query heads h with h / groupSize == kvHead share its contiguous
        // rows. Per token: one work item per (token, KV head), the rows read and converted for
        // each token. In blocks: one per (KV head, block of kQueryBlock tokens), each block
        // reading and converting the rows once for all its tokens.
        if (attention == Attention::PerToken) {
            pool.parallelFor(n * c.numKvHeads, [&](std::int64_t begin, std::int64_t end) {
                // One buffer per share of work, sized for the last token, which sees the most
                // rows.
                std::vector<float> scores(std::size_t(groupSize) * std::size_t(start + n));
                for (std::int64_t item = begin; item < end; ++item) {
                    // With 8 KV heads, item 11 is token 1, KV head 3. Each item writes its own
                    // stretch of s.attn, so the threads need no locking.
                    const std::int64_t t = item / c.numKvHeads;
                    const std::int64_t kvHead = item % c.numKvHeads;
                    // A token sees the earlier rows and its own, which is what makes this causal:
                    // start 10 and t = 2 give 13 rows.
                    const std::int64_t count = start + t + 1;
                    const std::int64_t headRows = kvHead * s.capacity * headDim;
                    const std::int64_t firstHead = kvHead * groupSize;
                    kernels::dotRowsF16(s.q.data() + t * qWidth + firstHead * headDim, groupSize,
                        keys + headRows, headDim, count, headDim, attnScale, scores.data(), count);
                    // Each query head has its own run of count scores and is normalized
                    // separately.
                    for (int h = 0; h < groupSize; ++h)
                        kernels::softmax(scores.data() + h * count, count);
                    kernels::weightedSumRowsF16(scores.data(), groupSize, count, values + headRows, headDim,
                        count, headDim, s.attn.data() + t * qWidth + firstHead * headDim);
                }
            });
        } else {
            // Rounded up so a partial block is included: 40 tokens make blocks of 16, 16 and 8.
            const std::int64_t blocks = (n + kQueryBlock - 1) / kQueryBlock;
            pool.parallelFor(c.numKvHeads * blocks, [&](std::int64_t begin, std::int64_t end) {
                std::vector<float> scratch(std::size_t(kernels::attentionScratchFloats(
                    groupSize, std::min<std::int64_t>(n, kQueryBlock), start + n, headDim)));
                for (std::int64_t item = begin; item < end; ++item) {
                    const std::int64_t kvHead = item / blocks;
                    // Blocks alternate from both ends (0, last, 1, last - 1, ...): later blocks
                    // see more rows, and a thread's contiguous share then gets a fair mix.
                    const std::int64_t k = item % blocks;
                    // For 5 blocks, k = 0 to 4 maps to 0, 4, 1, 3, 2, so each block is visited
                    // exactly once.
                    const std::int64_t block = k % 2 == 0 ? k / 2 : blocks - 1 - k / 2;
                    const std::int64_t t0 = block * kQueryBlock;
                    const std::int64_t tokensHere = std::min<std::int64_t>(kQueryBlock, n - t0);
                    const std::int64_t headRows = kvHead * s.capacity * headDim;
                    // Queries and results share one layout, so a single offset serves both. qWidth
                    // is passed as the step from one token to the next.
                    const std::int64_t at = t0 * qWidth + kvHead * groupSize * headDim;
                    kernels::attendCausalF16(s.q.data() + at, qWidth, groupSize, tokensHere, start + t0,
                        keys + headRows, values + headRows, headDim, headDim, attnScale, s.attn.data() + at,
                        qWidth, scratch.data());
                }
            });
        }
        layer.o.apply(s.attn.data(), n, s.out.data(), pool);
        // Adds the attention result to the running sum in x, which the feed-forward half then
        // normalizes afresh.
        kernels::add(s.out.data(), s.x.data(), n * hidden);

        for (std::int64_t t = 0; t < n; ++t)
            kernels::rmsNorm(s.x.data() + t * hidden, layer.postAttentionNorm.data(), hidden, eps,
                s.norm.data() + t * hidden);
        applyShared({ { &layer.gate, s.gate.data() }, { &layer.up, s.up.data() } }, s.norm.data(), n, pool);
        // The product replaces the gate values in place, and the down projection reads it from
        // there.
        kernels::siluMultiply(s.gate.data(), s.up.data(), s.gate.data(), n * inter);
        layer.down.apply(s.gate.data(), n, s.out.data(), pool);
        kernels::add(s.out.data(), s.x.data(), n * hidden);
    }
    // Only now do the new rows count as valid, because all layers have written theirs.
    m_tokens.insert(m_tokens.end(), tokens.begin(), tokens.end());
    m_totalComputed += n;
    if (logits == Logits::None)
        return;
    // The head on the last token only, or on every token (drafts being checked).
    const std::int64_t first = logits == Logits::All ? 0 : n - 1;
    const std::size_t rows = std::size_t(n - first);
    // Needed when more than one token wants logits; the buffer never shrinks, so callers take its
    // length from the row count and not from its size.
    if (s.logits.size() < rows * std::size_t(c.vocabSize))
        s.logits.resize(rows * std::size_t(c.vocabSize));
    // Packs the wanted rows at the front of norm, as the head reads from row 0: for the last of
    // 512 tokens, row 511 of x lands in row 0.
    for (std::int64_t t = first; t < n; ++t)
        kernels::rmsNorm(s.x.data() + t * hidden, m.finalNorm.data(), hidden, eps,
            s.norm.data() + (t - first) * hidden);
    m.head().apply(s.norm.data(), std::int64_t(rows), s.logits.data(), pool);
}

} // namespace orisona
