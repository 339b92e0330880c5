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

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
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

    // Makes the cache hold exactly `tokens` and returns the logits (vocab_size floats) that
    // predict the token after them. Reuses the common prefix with the cached tokens; at least
    // the last token is computed. When `cancel` becomes true the call stops between layers,
    // keeps the completed prefix cached and returns an empty span.
    // Throws ContextError when tokens is empty, too long, or holds an unknown id.
    std::span<const float> prefill(
        std::span<const TokenId> tokens, const std::atomic<bool>* cancel = nullptr);
    // Appends one token and returns the logits after it. Throws ContextError when full.
    std::span<const float> decode(TokenId token);

    // The tokens the cache holds, in order.
    const std::vector<TokenId>& tokens() const { return m_tokens; }
    // How many tokens the last prefill() took from the cache instead of computing them.
    int reusedTokens() const { return m_reused; }
    // Forgets the cache (the memory stays allocated).
    void reset();

private:
    struct State;
    void forward(
        std::span<const TokenId> tokens, bool wantLogits, const std::atomic<bool>* cancel, bool& cancelled);
    void checkTokens(std::span<const TokenId> tokens) const;

    std::shared_ptr<const Model> m_model;
    std::unique_ptr<State> m_state;
    std::vector<TokenId> m_tokens;
    int m_reused = 0;
};

} // namespace orisona
