#pragma once
// Drafts for lookup decoding: guesses of the next tokens taken from text the reply is likely to
// repeat, which the generator then checks in one forward pass (see generator.h).
//
// Two sources:
//  - a LookupCorpus: a fixed text (the King James Bible), tokenized by the model's tokenizer,
//    with a suffix array over its tokens. A suffix array rather than a suffix automaton: the
//    array is two int32 per token (9.7 MiB for the whole Bible with its index), while an
//    automaton over a 128k-id alphabet needs hashed transitions for up to 2n states (well over
//    32 MB); lookups of a few tokens are a handful of binary searches in a first-token bucket.
//  - the current request's own tokens (system prompt, history, the reply so far), indexed by
//    hashed n-grams of 1..maxMatch tokens that map to their latest occurrence.
//
// Thread contract: a LookupCorpus is immutable after construction and may be shared by any
// number of threads. A Drafter and a DraftPolicy belong to one generation at a time.
#include "orisona/tokenizer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orisona {

class LookupCorpus {
public:
    // Tokens between passages; never matched, never drafted.
    static constexpr TokenId kSeparator = -1;
    // How far past a match suffixes are ordered: a match plus its draft fits in it.
    static constexpr int kSortDepth = 32;

    // `tokens` holds passages separated by kSeparator.
    explicit LookupCorpus(std::vector<TokenId> tokens);
    // Each passage tokenized as running text that follows a space (as a quotation continues a
    // sentence), then joined. Null when stop was requested on `cancel` meanwhile.
    static std::shared_ptr<const LookupCorpus> fromPassages(const Tokenizer& tokenizer,
        std::span<const std::string> passages, std::stop_token cancel = {});
    // The chapters of a Bible in the app's JSON layout ([{"a": book, "c": [[verse, ...], ...]},
    // ...]), each chapter's verses joined by spaces. Throws std::runtime_error for another shape.
    static std::vector<std::string> biblePassages(std::string_view json);

    std::size_t tokenCount() const { return m_tokens.size(); }
    // Bytes held: the tokens, the suffix array and the first-token index.
    std::size_t memoryBytes() const;
    double buildSeconds() const { return m_buildSeconds; }

    // The suffixes that start with the longest suffix of `context` (at most maxMatch tokens,
    // at most kSortDepth / 2) found here: rows [begin, end) of the suffix array. length 0: none.
    struct Match {
        int length = 0;
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
    };
    Match longestMatch(std::span<const TokenId> context, int maxMatch) const;
    // Appends up to maxTokens tokens that follow `match`: each time the most frequent next
    // token, while its share of the matching suffixes is at least minShare.
    void continuation(Match match, int maxTokens, float minShare, std::vector<TokenId>& out) const;

private:
    // The token `offset` places into suffix-array row `row`, or kSeparator past the end.
    TokenId at(std::uint32_t row, int offset) const;

    std::vector<TokenId> m_tokens;
    std::vector<std::uint32_t> m_suffixes; // positions of non-separator tokens, sorted
    std::vector<std::uint32_t> m_bucketStart; // first token t -> its rows [start[t], start[t + 1])
    double m_buildSeconds = 0;
};

struct Draft {
    enum class Source { None, Request, Corpus };
    Source source = Source::None;
    int matchLength = 0; // tokens of context that matched
    std::vector<TokenId> tokens;
};

struct DrafterOptions {
    int maxMatch = 8; // longest context suffix looked up
    float minShare = 0.5f; // a corpus draft stops at a next token with a smaller share
};

class Drafter {
public:
    explicit Drafter(std::shared_ptr<const LookupCorpus> corpus = {}, DrafterOptions options = {});

    // Starts over with the request's tokens.
    void reset(std::span<const TokenId> tokens);
    void push(TokenId token);
    const std::vector<TokenId>& tokens() const { return m_tokens; }

    // Up to maxTokens guesses of what follows tokens(): from the source with the longer match
    // (the request on a tie: it is the reply's own wording).
    Draft draft(int maxTokens) const;

private:
    std::uint64_t gramKey(std::size_t end, int length) const;

    std::shared_ptr<const LookupCorpus> m_corpus;
    DrafterOptions m_options;
    std::vector<TokenId> m_tokens;
    // Hash of the n-gram ending before position e -> the latest such e (so m_tokens[e] follows it).
    std::unordered_map<std::uint64_t, std::uint32_t> m_grams;
};

// Picks how many drafted tokens a pass verifies: the count k that maximises expected tokens
// per unit of time, (1 + a + a^2 + ... + a^k) / cost(1 + k), with a the acceptance rate seen
// so far for drafts of the same source and match length, and cost(n) the measured time of an
// n-token pass over a 1-token pass. Rates that keep failing fall until drafting stops, so a
// model whose drafts are never accepted pays for a few passes only.
class DraftPolicy {
public:
    static constexpr int kMaxPass = 17; // 1 + the longest draft

    // k for this draft (0: a plain one-token pass).
    int choose(const Draft& draft) const;
    // What a pass with k drafts of `draft` gave: `accepted` of them were taken.
    void record(const Draft& draft, int k, int accepted);
    // A measured pass of n tokens.
    void notePass(int n, double seconds);
    // cost(n) as above, from the measurements (interpolated between measured counts; until any
    // pass longer than one is measured, a cost of 3 % per token).
    double relativeCost(int n) const;
    bool measured(int n) const;

private:
    static int bucket(const Draft& draft);
    struct Rate {
        // Prior: a rate of one half, weighing half a trial, so a few failures outweigh it.
        double accepted = 0.25;
        double trials = 0.5;
    };
    std::array<Rate, 16> m_rates {};
    std::array<double, kMaxPass + 1> m_seconds {}; // moving average per pass size; 0 = never
};

} // namespace orisona
