#pragma once
// One conversation's state on a Model: the KV cache (f16, one row per token already seen), the
// token sequence it holds, scratch buffers and a thread pool for the kernels.
//
// prefill() reuses the longest common token prefix of what the cache holds and computes only
// the rest, so a follow-up request that repeats the system prompt and earlier turns costs
// only its new tokens.
//
// Thread contract: a Session is used by one thread at a time (it is not locked); several
// Sessions may share one Model concurrently. Moving it between threads between calls is fine.
#include "orisona/model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

namespace orisona {

using TokenId = std::int32_t;

struct SessionOptions {
    // Tokens the KV cache can hold (prompt plus reply), at most max_position_embeddings; 0 = 4096.
    int maxContextTokens = 0;
    // Kernel threads including the calling one; 0 = every available core. Ignored when
    // `compute` is set.
    int threads = 0;
    // The process's compute threads, shared with other Sessions and loads; null = a pool of
    // `threads` owned by this Session.
    std::shared_ptr<ComputeContext> compute;
    // Largest number of prompt tokens computed in one batch (bounds scratch memory).
    int prefillChunk = 512;
};

// A request or prompt that does not fit the context, or an id outside the vocabulary.
class ContextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    explicit Session(std::shared_ptr<const Model> model, const SessionOptions& options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Model& model() const { return *m_model; }
    int maxContextTokens() const;
    int threads() const;
    // The most tokens one pass computes (the prefill chunk): the limit of decodeMany().
    int maxPassTokens() const;

    // Makes the cache hold exactly `tokens` and returns the logits (vocab_size floats) that
    // predict the token after them. Reuses the common prefix with the cached tokens; at least
    // the last token is computed. When stop is requested on `cancel` the call stops between
    // layers, keeps the completed prefix cached and returns an empty span.
    // Throws ContextError when tokens is empty, too long, or holds an unknown id.
    std::span<const float> prefill(std::span<const TokenId> tokens, std::stop_token cancel = {});
    // Appends one token and returns the logits after it. Throws ContextError when full.
    std::span<const float> decode(TokenId token);
    // Appends `tokens` in one pass (the weights are read once for all of them) and returns the
    // logits after each: tokens.size() rows of vocab_size floats, row i exactly what decode()
    // would give after tokens[0..i]. When stop is requested on `cancel` the pass stops between
    // layers, appends nothing and returns an empty span. Throws ContextError when they do not
    // fit or are more than one prefill chunk.
    std::span<const float> decodeMany(std::span<const TokenId> tokens, std::stop_token cancel = {});
    // Forgets every cached token from `count` on (e.g. drafts that were not accepted); their rows
    // are overwritten by later passes. A count beyond tokens().size() changes nothing.
    void truncate(std::size_t count);

    // Makes the cache hold `tokens` like prefill() but computes no logits, and nothing at all
    // when the cache already holds them: for priming a prefix in the background. Works in
    // pieces of at most `chunk` tokens (0: the session's prefillChunk) so that a cancel loses
    // little; returns false when cancelled, with every completed piece kept.
    bool prefillCache(std::span<const TokenId> tokens, std::stop_token cancel = {}, int chunk = 0);

    // The tokens the cache holds, in order. Invariant, also after a cancel or an exception:
    // the cache holds the K and V rows of exactly these tokens.
    const std::vector<TokenId>& tokens() const { return m_tokens; }
    // How many tokens the last prefill() took from the cache instead of computing them.
    int reusedTokens() const { return m_reused; }
    // How many tokens the last prefill() or prefillCache() ran through the layers (a cancelled
    // call counts the pieces it completed).
    int computedTokens() const { return m_computed; }
    // Every token run through the layers since construction: prefills and decode steps.
    std::int64_t totalComputedTokens() const { return m_totalComputed; }
    // Forgets the cache (the memory stays allocated).
    void reset();

    // Shape of the KV cache rows: per layer and KV head, one row of headDim f16 values per token.
    struct KvShape {
        int layers = 0;
        int kvHeads = 0;
        int headDim = 0;
    };
    KvShape kvShape() const;
    // Rows [0, count) of one layer's keys (values == false) or values for one KV head,
    // count * headDim f16 bit patterns. count must not exceed tokens().size().
    std::span<const std::uint16_t> kvRows(int layer, int kvHead, bool values, int count) const;
    // Replaces the cache with `tokens` whose rows `fill` writes, called for layer 0..layers-1,
    // then keys before values, then KV head 0..kvHeads-1 (the order a file is read in). When
    // fill returns false or throws, the cache is left empty. Throws ContextError like prefill().
    using KvFill = std::function<bool(int layer, int kvHead, bool values, std::span<std::uint16_t> rows)>;
    bool restore(std::span<const TokenId> tokens, const KvFill& fill);
    // Reads one byte of every page of the cached rows, so that memory reclaimed while idle is
    // back before the next request. Same thread contract as the other members.
    void touchCache() const;

private:
    struct State;
    enum class Logits { None, Last, All };
    // How attention runs: per token (decode steps and the passes that check drafts, which
    // must agree bit for bit), or over blocks of tokens (prompts).
    enum class Attention { PerToken, Blocks };
    void forward(std::span<const TokenId> tokens, Logits logits, Attention attention, const std::stop_token& cancel,
        bool& cancelled);
    void checkTokens(std::span<const TokenId> tokens) const;
    std::size_t truncateToCommonPrefix(std::span<const TokenId> tokens, std::size_t keepAtMost);

    std::shared_ptr<const Model> m_model;
    std::unique_ptr<State> m_state;
    std::vector<TokenId> m_tokens;
    int m_reused = 0;
    int m_computed = 0;
    std::int64_t m_totalComputed = 0;
};

} // namespace orisona
