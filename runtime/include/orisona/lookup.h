#pragma once
// Drafts for lookup decoding: guesses of the next tokens taken from text the reply is likely to
// repeat, which the generator then checks in one forward pass (see generator.h).
//
// Three sources:
//  - the verse a reply is quoting: once a reply has begun a quotation that matches a verse, or
//    has written a reference (VerseReferences) and opened a quotation, the drafter follows that
//    verse's own text, and on into the verses after it, for as long as the reply keeps to it.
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
#include <optional>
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
    // The same Bible tokenized verse by verse (each verse as running text after a space), with
    // an index of where each verse starts, so that a quotation can be followed verse by verse
    // and a reference ("Psalm 46:1") found. Throws std::runtime_error like biblePassages(); null
    // when stop was requested on `cancel`.
    static std::shared_ptr<const LookupCorpus> fromBible(
        const Tokenizer& tokenizer, std::string_view json, std::stop_token cancel = {});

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

    // The token at `position`, kSeparator outside the corpus.
    TokenId token(std::size_t position) const
    {
        return position < m_tokens.size() ? m_tokens[position] : kSeparator;
    }
    // Where the suffix of row `row` starts.
    std::uint32_t position(std::uint32_t row) const { return m_suffixes[row]; }

    // The verse index; empty for a corpus made of plain passages.
    bool hasVerses() const { return !m_verseStart.empty(); }
    // Where verse `verse` of chapter `chapter` of book `book` starts (book 0-based in the
    // Bible's order, chapter and verse 1-based); nothing outside the text.
    std::optional<std::uint32_t> verseStart(int book, int chapter, int verse) const;
    // Whether a verse starts at `position`.
    bool startsVerse(std::size_t position) const
    {
        return position < m_verseStarts.size() && m_verseStarts[position];
    }
    // A verse as a quotation writes it: its first word right after an opening quotation mark
    // (without the space the corpus has before it), then the corpus from `rest` on. Empty
    // tokens when the first word does not end where the corpus's tokens do.
    struct QuoteOpening {
        std::vector<TokenId> tokens;
        std::uint32_t rest = 0;
    };
    QuoteOpening quoteOpening(std::uint32_t verseStartPosition) const;
    // Whether `token` ends with an opening quotation mark (", “, «, ‘, ').
    bool opensQuotation(TokenId token) const;
    // The verse that holds `position`, as book (0-based), chapter and verse (1-based).
    struct VersePlace {
        int book = -1;
        int chapter = 0;
        int verse = 0;
    };
    std::optional<VersePlace> verseAt(std::size_t position) const;

private:
    // The token `offset` places into suffix-array row `row`, or kSeparator past the end.
    TokenId at(std::uint32_t row, int offset) const;

    std::vector<TokenId> m_tokens;
    std::vector<std::uint32_t> m_suffixes; // positions of non-separator tokens, sorted
    std::vector<std::uint32_t> m_bucketStart; // first token t -> its rows [start[t], start[t + 1])
    double m_buildSeconds = 0;
    // Verse index (fromBible only). Verse i (in the Bible's order) starts at m_verseStart[i];
    // m_chapterFirstVerse[book][c] is the index of chapter c + 1's first verse, with one more
    // entry past the book's last verse.
    std::vector<std::uint32_t> m_verseStart;
    std::vector<std::vector<std::uint32_t>> m_chapterFirstVerse;
    std::vector<bool> m_verseStarts; // per token position
    // Per verse: its first word as written after a quotation mark, in m_openingTokens from
    // m_openingStart[i] to m_openingStart[i + 1], and how many corpus tokens that word takes.
    std::vector<TokenId> m_openingTokens;
    std::vector<std::uint32_t> m_openingStart;
    std::vector<std::uint8_t> m_openingCorpusLength;
    std::vector<TokenId> m_quoteOpeners; // sorted
};

// Verse references written in a reply ("Psalm 46:1", "1 Juan 4:19"), read from its text. The
// app implements it over its own book names; NamedBookReferences reads them from a table.
// Thread contract: called on the generating thread only; an implementation shared between
// generations must be safe to call from several threads at once.
class VerseReferences {
public:
    struct Verse {
        int book = 0; // 0-based, in the Bible's order (Genesis … Revelation)
        int chapter = 0; // 1-based
        int verse = 0; // 1-based; the first verse of a range
        bool operator==(const Verse&) const = default;
    };
    virtual ~VerseReferences() = default;
    // The verse cited by a reference that ends exactly at the end of `text` ("… Psalm 46:1",
    // "… Psalm 46:1-3"); nothing otherwise. `text` is the end of the reply so far, UTF-8, and
    // may begin inside a character.
    virtual std::optional<Verse> citedAtEnd(std::string_view text) const = 0;
    // How a reply cites verses `first.verse` to `lastVerse` of `first.chapter` ("Matthew
    // 6:31-32"), or empty: what a quotation of them is likely to be followed by.
    virtual std::string citation(const Verse& first, int lastVerse) const
    {
        (void)first;
        (void)lastVerse;
        return {};
    }
};

// References "<book name> <chapter>:<verse>[-<verse>]" with names from a table, compared
// without regard to ASCII letter case; "." and "," also separate chapter and verse.
class NamedBookReferences : public VerseReferences {
public:
    // names[i]: every name of book i.
    explicit NamedBookReferences(const std::vector<std::vector<std::string>>& names);
    // A table as text: one line per book in the Bible's order, its names separated by "|".
    static std::vector<std::vector<std::string>> parseTable(std::string_view text);
    std::optional<Verse> citedAtEnd(std::string_view text) const override;
    // With each book's first name.
    std::string citation(const Verse& first, int lastVerse) const override;

protected:
    // The book a whole name (one to four words as written) names.
    virtual std::optional<int> bookNamed(std::string_view name) const;

private:
    std::unordered_map<std::string, int> m_books; // lower-cased name -> book
    std::vector<std::string> m_mainNames;
};

struct Draft {
    // Verse: the verse being quoted (matchLength: the quotation's tokens so far); Reference:
    // the verse a reference just before an opening quotation mark cites; Citation: the
    // reference to the verses a quotation that just ended quoted.
    enum class Source { None, Request, Corpus, Verse, Reference, Citation };
    Source source = Source::None;
    int matchLength = 0; // tokens of context that matched
    std::vector<TokenId> tokens;
    // Verse and Reference drafts: tokens[nextVerse] is the first of the next verse (a reply
    // often stops quoting there); tokens.size() or more when the draft stays in one verse.
    std::size_t nextVerse = SIZE_MAX;
};

struct DrafterOptions {
    int maxMatch = 8; // longest context suffix looked up
    float minShare = 0.5f; // a corpus draft stops at a next token with a smaller share
    bool followQuotations = true; // off: n-gram matches only (to compare with)
};

class Drafter {
public:
    explicit Drafter(std::shared_ptr<const LookupCorpus> corpus = {}, DrafterOptions options = {});
    // With a reader of the references the reply writes: a quotation opened right after one is
    // drafted from the cited verse. `tokenizer` turns the reply's tokens into the text read.
    Drafter(std::shared_ptr<const LookupCorpus> corpus, std::shared_ptr<const VerseReferences> references,
        const Tokenizer* tokenizer, DrafterOptions options = {});

    // Starts over with the request's tokens.
    void reset(std::span<const TokenId> tokens);
    void push(TokenId token);
    const std::vector<TokenId>& tokens() const { return m_tokens; }

    // Up to maxTokens guesses of what follows tokens(): the quoted verse while the reply keeps
    // to one, else from the source with the longer match (the request on a tie: it is the
    // reply's own wording).
    Draft draft(int maxTokens) const;

    // Most places a quotation is followed at: more means it is not yet clear what is quoted.
    static constexpr std::size_t kMaxQuotePlaces = 64;
    // Tokens a quotation must match before it is followed.
    static constexpr int kMinQuoteMatch = 3;

private:
    std::uint64_t gramKey(std::size_t end, int length) const;
    void followQuotation(TokenId token);
    void readReference(TokenId token);
    void noteQuotationEnd(TokenId token);
    Draft quotationDraft(int maxTokens) const;

    std::shared_ptr<const LookupCorpus> m_corpus;
    DrafterOptions m_options;
    std::vector<TokenId> m_tokens;
    // Hash of the n-gram ending before position e -> the latest such e (so m_tokens[e] follows it).
    std::unordered_map<std::uint64_t, std::uint32_t> m_grams;

    // The quotation being followed: corpus positions of the token each place expects next, and
    // how many tokens the reply has quoted so far.
    std::vector<std::uint32_t> m_places;
    int m_quoted = 0;
    std::size_t m_followFrom = 0; // tokens before this index are not followed (see reset())
    // References: the end of the reply's text, the verse a reference there cited and the bytes
    // written since; an opening still to be written (m_opening from m_openingAt on).
    std::shared_ptr<const VerseReferences> m_references;
    const Tokenizer* m_tokenizer = nullptr;
    std::string m_text;
    std::optional<std::uint32_t> m_citedVerse;
    std::size_t m_sinceCited = 0;
    LookupCorpus::QuoteOpening m_opening;
    std::size_t m_openingAt = 0;
    // The citation of the quotation that ended with the last token or the one before.
    std::string m_citation;
    int m_citationAge = 0;
};

// Picks how many drafted tokens a pass verifies: the count k that maximises expected tokens
// per unit of time, (1 + a + a^2 + ... + a^k) / cost(1 + k), with a the acceptance rate seen
// so far for drafts of the same source and match length, and cost(n) the measured time of an
// n-token pass over a 1-token pass. Rates that keep failing fall until drafting stops, so a
// model whose drafts are never accepted pays for a few passes only.
class DraftPolicy {
public:
    static constexpr int kMaxPass = 17; // 1 + the longest draft
    static constexpr int kBuckets = 32;

    DraftPolicy();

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
    // Drafts that run from one verse into the next: how often the reply goes on quoting there.
    static constexpr int kNextVerseBucket = kBuckets - 1;
    struct Rate {
        // Prior: a rate of one half, weighing half a trial, so a few failures outweigh it.
        double accepted = 0.25;
        double trials = 0.5;
    };
    std::array<Rate, kBuckets> m_rates {};
    std::array<double, kMaxPass + 1> m_seconds {}; // moving average per pass size; 0 = never
};

} // namespace orisona
