/*
 * Loads a tokenizer.json into lookup tables and uses them to turn text into token ids and back.
 * Loading takes the model first and the added tokens last, and refuses settings it does not
 * implement. encode() carves out added tokens, cuts the remaining text with the split patterns and
 * merges the bytes of each piece by rank. decode() and StreamDecoder join the bytes of tokens and
 * turn them into valid UTF-8. After loading, the tables are only read; the word cache is the one
 * part that changes, under a mutex.
 */
#include "orisona/tokenizer.h"

#include "tokenizer/bytelevel.h"
#include "tokenizer/flatmap.h"
#include "tokenizer/largearray.h"
#include "tokenizer/regexsplit.h"
#include "tokenizer/utf8.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <limits>
#include <mutex>
#include <queue>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace sj = simdjson;

namespace orisona {
namespace {

// Stored in the offset tables for ids that have no token; known() tests for it.
constexpr std::uint32_t kNoToken = std::numeric_limits<std::uint32_t>::max();
// Ids beyond this are refused at load: a real vocabulary is far smaller, and per-id tables are
// sized by the largest id.
constexpr std::int64_t kMaxTokenId = 1 << 24;
// Entries of the encoded-word cache before it is emptied; real text needs a few thousand.
constexpr std::size_t kWordCacheCapacity = 1 << 16;

// A token matched verbatim in the text before any splitting. lstrip and rstrip stretch the match
// over neighbouring white space, and `normalized` selects the matching pass in encode().
struct AddedToken {
    TokenId id = 0;
    std::string content;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
};

// Hash and equality that accept string_view for lookups in a map keyed by std::string.
struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return tok::hashBytes(s); }
};
struct TransparentEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The same set as kWhiteSpace in regexsplit.cpp. Change both together, or lstrip and rstrip will
// disagree with \s.
bool isUnicodeWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

// Converts a token's byte-level spelling to the bytes it stands for; false when a character is
// outside the alphabet.
bool spellingToBytes(std::string_view spelling, std::string& out)
{
    // On failure `out` keeps whatever was converted so far, so a caller must not use it then. An
    // empty spelling succeeds with empty bytes.
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(spelling.data());
    const auto* end = p + spelling.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            // Printable ASCII stands for itself; space and controls are not in the alphabet.
            if (c < 0x21 || c == 0x7F)
                return false;
            out.push_back(char(c));
            ++p;
        } else if ((c & 0xE0) == 0xC0 && p + 1 < end) {
            // For 'Ġ', bytes C4 A0, this is (0x04 << 6) | 0x20 = 0x120, which byteOf() turns into
            // 0x20, a space.
            const char32_t cp = (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
            const int b = tok::kByteLevel.byteOf(cp);
            if (b < 0)
                return false;
            out.push_back(char(b));
            p += 2;
        } else {
            return false; // every character of the alphabet is below U+0800
        }
    }
    return true;
}

// A missing key, a null and a value of another type all make get() return an error, and so give
// `fallback`.
bool boolField(sj::dom::element e, const char* key, bool fallback)
{
    bool value;
    return e[key].get(value) ? fallback : value;
}

std::string jsonType(sj::dom::element e)
{
    switch (e.type()) {
    case sj::dom::element_type::ARRAY:
        return "an array";
    case sj::dom::element_type::OBJECT:
        return "an object";
    case sj::dom::element_type::STRING:
        return "a string";
    case sj::dom::element_type::BOOL:
        return "a boolean";
    case sj::dom::element_type::NULL_VALUE:
        return "null";
    default:
        return "a number";
    }
}

} // namespace

// Filled by load() and then held through a pointer to const. The cache members are mutable so that
// the const encoding methods can still update them.
struct Tokenizer::Impl {
    std::string source;

    // Per id: the bytes it decodes to (rawArena) and its tokenizer.json spelling (spellArena).
    std::string rawArena;
    std::string spellArena;
    // These tables and `special` are indexed by id and keep one common length: setToken() grows
    // them together and load() trims them together.
    std::vector<std::uint32_t> rawOffset, rawLength, spellOffset, spellLength;
    std::vector<std::uint8_t> special;

    // BPE vocabulary keyed by the bytes a token stands for; spellings outside the byte-level
    // alphabet (never produced by encoding) are only reachable through tokenId().
    tok::StringIdMap byBytes;
    std::unordered_map<std::string, TokenId, TransparentHash, TransparentEqual> bySpelling;
    // The token of each single byte, from which bpe() starts; -1 where the vocabulary has none.
    std::array<TokenId, 256> byteToken {};
    tok::PairMap merges;
    // When set, encodeWord() first tries a piece as one whole token.
    bool ignoreMerges = false;

    // In file order; the lists in addedByFirstByte hold indices into this vector.
    std::vector<AddedToken> added;
    // For each first byte, the added tokens starting with it, longest first; [0] holds the tokens
    // matched on raw text (normalized = false), [1] the others.
    std::array<std::vector<std::vector<std::uint32_t>>, 2> addedByFirstByte;
    // Lets encode() skip the scan of the text for a set without tokens.
    std::array<bool, 2> hasAdded {};

    // Applied in order, each to the pieces left by the one before. Scratch::matchData[k] belongs
    // to splits[k].
    std::vector<tok::RegexSplit> splits;
    std::vector<TokenId> prefix, suffix; // added by the post-processor

    // Guards wordCache; encodeWord() takes it through Scratch::cacheLock.
    mutable std::mutex cacheMutex;
    mutable std::unordered_map<std::string, std::vector<TokenId>, TransparentHash, TransparentEqual>
        wordCache;

    // For malformed input; unsupported() is for well-formed settings that this code does not
    // implement. Both throw, so callers need no return after them.
    [[noreturn]] void fail(const std::string& what) const { throw TokenizerError(source + ": " + what); }
    [[noreturn]] void unsupported(const std::string& what) const
    {
        throw TokenizerError(source + ": " + what
            + " is not supported; this runtime reads byte-level BPE tokenizers such as Llama 3's");
    }

    // `json` is followed by at least SIMDJSON_PADDING readable bytes.
    void load(const char* json, std::size_t length);
    void loadModel(sj::dom::object model);
    void loadAdded(sj::dom::array tokens);
    void loadNormalizer(sj::dom::element e);
    void loadPreTokenizer(sj::dom::element e, bool& byteLevelSeen);
    void loadPostProcessor(sj::dom::element e);
    void loadDecoder(sj::dom::element e);
    void setToken(TokenId id, std::string_view spelling, std::string_view bytes);

    // Does no check: `id` must be known. The view points into rawArena.
    std::string_view bytesOf(TokenId id) const
    {
        return { rawArena.data() + rawOffset[std::size_t(id)], rawLength[std::size_t(id)] };
    }
    // Ids may have holes, so being in range is not enough. The sign is tested before the cast,
    // which would turn -1 into a huge index.
    bool known(TokenId id) const
    {
        return id >= 0 && std::size_t(id) < rawOffset.size() && rawOffset[std::size_t(id)] != kNoToken;
    }
    void checkId(TokenId id) const
    {
        if (!known(id))
            throw TokenizerError("unknown token id " + std::to_string(id) + " (the vocabulary has ids 0 to "
                + std::to_string(rawOffset.size() - 1) + ")");
    }

    struct Scratch;
    void encodeSegment(std::string_view text, tok::Piece seg, std::vector<TokenId>& out, Scratch& s) const;
    void encodeWord(std::string_view word, std::vector<TokenId>& out, Scratch& s) const;
    void bpe(std::string_view word, std::vector<TokenId>& out, Scratch& s) const;
};

// Per-call working memory, so that encoding a long text allocates only a few times.
struct Tokenizer::Impl::Scratch {
    // A node of a doubly linked list kept in an array: `prev` is -1 at the start and `next` is the
    // symbol count at the end. Merged-away symbols stay in place with `alive` false, so positions
    // held in the heap remain valid.
    struct Symbol {
        TokenId id;
        std::int32_t prev;
        std::int32_t next;
        bool alive;
    };
    // A possible merge of the symbol at `pos` with its successor at the time of pushing.
    // Candidates are not removed when a neighbour changes; bpe() drops the stale ones as they are
    // popped.
    struct Candidate {
        std::int32_t rank;
        std::int32_t pos;
        TokenId id;
        // std::priority_queue is a max-heap: "less" means lower priority, i.e. higher rank,
        // then the position further right.
        bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::vector<Symbol> symbols;
    std::vector<Candidate> heap;
    std::vector<tok::Piece> pieces, next;
    std::vector<pcre2_real_match_data_8*> matchData;
    // Taken at the first cache use and held until the scratch is destroyed, so a call locks once
    // and not once per word. Other calls that need the cache wait until then.
    std::unique_lock<std::mutex> cacheLock;

    // Also runs when encoding throws, so match data is not leaked.
    ~Scratch()
    {
        for (auto* md : matchData)
            tok::RegexSplit::freeMatchData(md);
    }
};

// Appends both texts to the arenas and points `id`, which must not be negative, at them. Calling
// it again for the same id redirects the id but leaves the earlier bytes in place, where byBytes
// may still refer to them.
void Tokenizer::Impl::setToken(TokenId id, std::string_view spelling, std::string_view bytes)
{
    const std::size_t i = std::size_t(id);
    if (i >= rawOffset.size()) {
        // Growing by half keeps ids that arrive in order cheap: with 1000 entries, id 1000 gives
        // max(1001, 1500) = 1500. A far larger id gets just the room it needs.
        const std::size_t n = std::max(i + 1, rawOffset.size() * 3 / 2);
        rawOffset.resize(n, kNoToken);
        rawLength.resize(n, 0);
        spellOffset.resize(n, kNoToken);
        spellLength.resize(n, 0);
        special.resize(n, 0);
    }
    rawOffset[i] = std::uint32_t(rawArena.size());
    rawLength[i] = std::uint32_t(bytes.size());
    rawArena.append(bytes);
    spellOffset[i] = std::uint32_t(spellArena.size());
    spellLength[i] = std::uint32_t(spelling.size());
    spellArena.append(spelling);
}

// The order matters. Added tokens may override vocabulary entries, so loadAdded() follows
// loadModel(), and the tables can be trimmed only after both have stored their ids.
void Tokenizer::Impl::load(const char* json, std::size_t length)
{
    // Size the parser's buffers up front so they can be advised to use huge pages before
    // parsing first touches them (see largearray.h).
    sj::dom::parser parser;
    if (parser.allocate(length) || parser.doc.allocate(length))
        fail("is too large to parse");
    tok::adviseHugePages(parser.doc.tape.get(), (length + 3) * sizeof(std::uint64_t));
    tok::adviseHugePages(parser.doc.string_buf.get(), 5 * length / 3);
    if (parser.implementation)
        tok::adviseHugePages(
            parser.implementation->structural_indexes.get(), (length + 3) * sizeof(std::uint32_t));
    sj::dom::element root;
    // `false` tells simdjson not to make its own padded copy, which is why the callers must supply
    // the padding after `json`.
    if (auto err = parser.parse(json, length, false).get(root))
        fail(std::string("not valid JSON (") + sj::error_message(err)
            + "); incomplete download or corrupt file?");
    sj::dom::object top;
    if (root.get(top))
        fail("the top level is " + jsonType(root) + ", expected an object");

    sj::dom::object model;
    // get() returns an error code that is zero on success, so a plain `if` here means "missing or
    // of the wrong type" and `!` means "found".
    if (top["model"].get(model))
        fail("no \"model\" object; incomplete download or corrupt file?");
    loadModel(model);

    sj::dom::element e;
    if (!top["normalizer"].get(e))
        loadNormalizer(e);
    bool byteLevel = false;
    if (!top["pre_tokenizer"].get(e))
        loadPreTokenizer(e, byteLevel);
    // bpe() starts from single bytes, which is what ByteLevel stands for. A file with no
    // pre-tokenizer at all ends here too.
    if (!byteLevel)
        unsupported("a pre-tokenizer without ByteLevel");
    if (!top["post_processor"].get(e))
        loadPostProcessor(e);
    // A missing decoder and a null one are both refused.
    if (top["decoder"].get(e) || e.is_null())
        unsupported("a tokenizer without a decoder");
    loadDecoder(e);

    sj::dom::array addedTokens;
    if (!top["added_tokens"].get(addedTokens))
        loadAdded(addedTokens);

    // Per-id tables grew geometrically; trim them to the largest id in use.
    std::size_t size = rawOffset.size();
    while (size > 0 && rawOffset[size - 1] == kNoToken)
        --size;
    for (auto* table : { &rawOffset, &rawLength, &spellOffset, &spellLength }) {
        table->resize(size);
        table->shrink_to_fit();
    }
    special.resize(size);

    // A byte without a token gets -1 and does not stop the load; bpe() reports it if a text needs
    // that byte.
    for (int b = 0; b < 256; ++b) {
        const char c = char(b);
        byteToken[std::size_t(b)] = byBytes.find(rawArena, std::string_view(&c, 1));
    }
    // The map stores offsets and not pointers, so its entries stay correct if the arena is
    // reallocated here.
    rawArena.shrink_to_fit();
    spellArena.shrink_to_fit();
}

// Checks the options, then fills the vocabulary, then the merges. The merges need the complete
// vocabulary, since each refers to the ids of its two parts and of their joined bytes.
void Tokenizer::Impl::loadModel(sj::dom::object model)
{
    // Stands when the file gives no type.
    std::string_view type = "BPE";
    sj::dom::element e;
    if (!model["type"].get(e) && e.get(type))
        fail("\"model.type\" is not a string");
    if (type != "BPE")
        unsupported("model type \"" + std::string(type) + "\"");
    bool flag = false;
    if (!model["byte_fallback"].get(flag) && flag)
        unsupported("BPE with byte_fallback");
    // A null or zero dropout equals none; anything else, including a value that is not a number,
    // is refused.
    if (!model["dropout"].get(e) && !e.is_null()) {
        double d = 0;
        if (e.get(d) || d != 0.0)
            unsupported("BPE with dropout");
    }
    // Absent, null and empty all mean that the option is off.
    for (const char* key : { "continuing_subword_prefix", "end_of_word_suffix" }) {
        std::string_view s;
        if (!model[key].get(e) && !e.is_null() && (e.get(s) || !s.empty()))
            unsupported(std::string("BPE with ") + key);
    }
    if (!model["ignore_merges"].get(e) && !e.is_null() && e.get(ignoreMerges))
        fail("\"model.ignore_merges\" is not a boolean");

    sj::dom::object vocab;
    if (model["vocab"].get(vocab))
        fail("no \"model.vocab\" object; incomplete download or corrupt file?");
    const std::size_t n = vocab.size();
    // Room for all entries up front spares the map from rehashing. The arena sizes are estimates
    // per token and merely save reallocations.
    byBytes.reserve(n);
    rawArena.reserve(n * 8);
    spellArena.reserve(n * 9);
    // Ids are usually 0..n-1; setToken() grows the tables for any others.
    for (auto* table : { &rawOffset, &spellOffset })
        table->assign(n, kNoToken);
    rawLength.assign(n, 0);
    spellLength.assign(n, 0);
    special.assign(n, 0);
    // Inserts go to random places of a table larger than the cache: hash and prefetch a batch
    // first, then insert it.
    struct PendingInsert {
        TokenId id;
        std::uint32_t length;
        std::uint64_t hash;
    };
    constexpr std::size_t kInsertBatch = 16;
    std::array<PendingInsert, kInsertBatch> inserts;
    std::size_t insertCount = 0;
    auto flushInserts = [&]() {
        for (std::size_t k = 0; k < insertCount; ++k) {
            const PendingInsert& p = inserts[k];
            // False means that another id already has the same bytes, for example when one key is
            // listed twice with different ids.
            if (!byBytes.insertHashed(rawArena, rawOffset[std::size_t(p.id)], p.length, p.id, p.hash))
                fail("token id " + std::to_string(p.id) + " repeats another token of the vocabulary");
        }
        insertCount = 0;
    };
    std::string bytes;
    for (auto [key, value] : vocab) {
        std::int64_t id;
        // Checked as 64-bit before the narrowing cast to TokenId, and bounded so that one stray id
        // cannot blow up the per-id tables.
        if (value.get(id) || id < 0 || id >= kMaxTokenId)
            fail("vocabulary entry \"" + std::string(key) + "\" has no valid id");
        // Works inside a batch as well, because setToken() records the id at once and only the map
        // insert is delayed.
        if (known(TokenId(id)))
            fail("token id " + std::to_string(id) + " appears twice in the vocabulary");
        if (spellingToBytes(key, bytes)) {
            setToken(TokenId(id), key, bytes);
            const std::uint64_t h = tok::hashBytes(bytes);
            byBytes.prefetch(h);
            inserts[insertCount++] = { TokenId(id), std::uint32_t(bytes.size()), h };
            if (insertCount == kInsertBatch)
                flushInserts();
        } else {
            // The reference decodes such a token as its own UTF-8 text.
            setToken(TokenId(id), key, key);
            bySpelling.emplace(std::string(key), TokenId(id));
        }
    }
    // The last batch is usually not full: 100 byte-level entries make six batches of 16 and leave
    // 4. They must be in the map before the merges look them up.
    flushInserts();

    sj::dom::array mergeList;
    if (model["merges"].get(mergeList))
        fail("no \"model.merges\" array; incomplete download or corrupt file?");
    merges.reserve(mergeList.size());
    // Each merge needs three vocabulary lookups at random places of a table larger than the
    // cache: they are issued in batches, hashes and prefetches first, so the misses overlap.
    struct Pending {
        // Views into the parsed document, which lives as long as the parser in load().
        std::string_view left, right;
        std::string a, b, joined; // bytes of left, right, and both
        std::uint64_t ha = 0, hb = 0, hj = 0;
        std::int32_t rank = 0;
    };
    constexpr std::size_t kBatch = 16;
    std::array<Pending, kBatch> batch;
    std::size_t pending = 0;
    std::string slowA, slowB, slowJoined;
    // Handles both kinds of spelling, inside and outside the byte-level alphabet, and gives -1
    // when there is no such token. `buf` is only working space.
    auto idBySpelling = [&](std::string_view spelling, std::string& buf) -> TokenId {
        if (spellingToBytes(spelling, buf))
            return byBytes.find(rawArena, buf);
        auto it = bySpelling.find(spelling);
        return it == bySpelling.end() ? -1 : it->second;
    };
    auto record = [&](std::int32_t rank, std::string_view left, std::string_view right, TokenId ia,
                      TokenId ib, TokenId ij) {
        if (ia < 0 || ib < 0 || ij < 0)
            fail("merge " + std::to_string(rank) + " (\"" + std::string(left) + " " + std::string(right)
                + "\") uses a token that is not in the vocabulary");
        // The result is ignored on purpose: a repeated pair keeps its first rank.
        merges.insert(ia, ib, { rank, ij });
    };
    // Two stages: a batch's vocabulary lookups (prefetched while it was parsed) give the pairs,
    // whose merge-table slots are prefetched in turn and filled one batch later.
    struct Resolved {
        std::int32_t rank;
        std::string_view left, right;
        TokenId ia, ib, ij;
    };
    std::array<Resolved, kBatch> ready;
    std::size_t readyCount = 0;
    auto insertReady = [&]() {
        for (std::size_t k = 0; k < readyCount; ++k)
            record(ready[k].rank, ready[k].left, ready[k].right, ready[k].ia, ready[k].ib, ready[k].ij);
        readyCount = 0;
    };
    auto resolve = [&]() {
        // Empties `ready` before it is refilled. Inserting the older batch first also keeps the
        // merges in rank order, on which the treatment of repeated pairs depends.
        insertReady();
        for (std::size_t k = 0; k < pending; ++k) {
            const Pending& p = batch[k];
            ready[k] = { p.rank, p.left, p.right, byBytes.findHashed(rawArena, p.a, p.ha),
                byBytes.findHashed(rawArena, p.b, p.hb), byBytes.findHashed(rawArena, p.joined, p.hj) };
            // An id of -1 does no harm here, as a prefetch is only a hint; record() rejects the
            // merge later.
            merges.prefetch(ready[k].ia, ready[k].ib);
        }
        readyCount = pending;
        pending = 0;
    };
    std::int32_t rank = 0;
    for (sj::dom::element m : mergeList) {
        std::string_view left, right;
        std::string_view line;
        // A merge is either one string, such as "Ġ t", or a pair of strings. The string form must
        // hold exactly one space, otherwise the border between the tokens would be unclear.
        if (!m.get(line)) {
            const auto space = line.find(' ');
            if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
                fail("merge " + std::to_string(rank) + " (\"" + std::string(line) + "\") is not two tokens");
            left = line.substr(0, space);
            right = line.substr(space + 1);
        } else {
            sj::dom::array pair;
            if (m.get(pair) || pair.size() != 2 || pair.at(0).get(left) || pair.at(1).get(right))
                fail("merge " + std::to_string(rank) + " is neither \"a b\" nor a pair of strings");
        }
        // The slot counts only once `pending` is raised below, so one left half-filled by a failed
        // conversion is simply reused.
        Pending& p = batch[pending];
        if (spellingToBytes(left, p.a) && spellingToBytes(right, p.b)) {
            p.left = left;
            p.right = right;
            p.rank = rank;
            p.joined.assign(p.a).append(p.b);
            p.ha = tok::hashBytes(p.a);
            p.hb = tok::hashBytes(p.b);
            p.hj = tok::hashBytes(p.joined);
            byBytes.prefetch(p.ha);
            byBytes.prefetch(p.hb);
            byBytes.prefetch(p.hj);
            if (++pending == kBatch)
                resolve();
        } else {
            // A token outside the byte-level alphabet: rare, looked up directly, after the
            // merges before it (the first listing of a pair keeps its rank).
            resolve();
            insertReady();
            slowJoined.assign(left).append(right);
            // slowA can serve twice, whatever the order of evaluation, because idBySpelling()
            // returns an id and not a view of the buffer.
            record(rank, left, right, idBySpelling(left, slowA), idBySpelling(right, slowB),
                idBySpelling(slowJoined, slowA));
        }
        // The rank is the position in the list, counted for both branches; a lower rank merges
        // earlier.
        ++rank;
    }
    // resolve() inserts the batch before and leaves its own in `ready`, so both calls are needed.
    // With 40 byte-level merges, the loop has inserted 0 to 15 by now, resolve() inserts 16 to 31
    // and insertReady() the last eight.
    resolve();
    insertReady();
}

// Added contents go into neither byBytes nor bySpelling: encode() finds them through
// addedByFirstByte, and tokenId() by going through `added`.
void Tokenizer::Impl::loadAdded(sj::dom::array tokens)
{
    std::string bytes;
    for (sj::dom::element t : tokens) {
        AddedToken tok;
        std::int64_t id;
        std::string_view content;
        // Empty content is refused because the lists below are keyed by the first byte, and an
        // empty match would keep encode() from advancing.
        if (t["id"].get(id) || id < 0 || id >= kMaxTokenId || t["content"].get(content) || content.empty())
            fail("an entry of \"added_tokens\" lacks a valid id or content");
        tok.id = TokenId(id);
        tok.content = std::string(content);
        tok.special = boolField(t, "special", false);
        tok.lstrip = boolField(t, "lstrip", false);
        tok.rstrip = boolField(t, "rstrip", false);
        tok.normalized = boolField(t, "normalized", false);
        if (boolField(t, "single_word", false))
            unsupported("added token \"" + tok.content + "\" with single_word");
        // encode() cuts the text at the ends of a match, so a content ending inside a character
        // would leave pieces that are not valid UTF-8.
        if (!utf8::isValid(content))
            fail("added token " + std::to_string(id) + " is not valid UTF-8");
        // The ByteLevel decoder turns a token whose every character is in its alphabet into
        // those bytes, and keeps any other token as its text.
        if (!spellingToBytes(content, bytes))
            bytes = tok.content;
        if (known(tok.id)) {
            // Already in the vocabulary (as in Qwen's files): the added entry's spelling wins.
            rawOffset[std::size_t(id)] = kNoToken;
        }
        setToken(tok.id, content, bytes);
        special[std::size_t(id)] = tok.special;
        added.push_back(std::move(tok));
    }
    // No normalizer that changes text is accepted, so both sets match the same text. They differ
    // in precedence: encode() carves out set 0 first.
    for (int set = 0; set < 2; ++set) {
        addedByFirstByte[set].assign(256, {});
        for (std::uint32_t i = 0; i < added.size(); ++i) {
            if (added[i].normalized != (set == 1))
                continue;
            addedByFirstByte[set][static_cast<unsigned char>(added[i].content[0])].push_back(i);
            hasAdded[set] = true;
        }
        // encode() takes the first hit, so "<a>" must come before "<a" or it could never match.
        // The stable sort keeps file order among equal lengths.
        for (auto& list : addedByFirstByte[set])
            std::stable_sort(list.begin(), list.end(), [&](std::uint32_t x, std::uint32_t y) {
                return added[x].content.size() > added[y].content.size();
            });
    }
}

// Accepts only what leaves the text unchanged: null, or a Sequence whose members are all accepted
// in turn, such as an empty one. encode() has no normalizing step.
void Tokenizer::Impl::loadNormalizer(sj::dom::element e)
{
    if (e.is_null())
        return;
    std::string_view type;
    if (e["type"].get(type))
        fail("\"normalizer\" has no type");
    sj::dom::array list;
    if (type == "Sequence" && !e["normalizers"].get(list)) {
        for (sj::dom::element n : list)
            loadNormalizer(n);
        return;
    }
    unsupported("normalizer \"" + std::string(type) + "\"");
}

// Flattens the tree of pre-tokenizers into `splits`, in order. `byteLevelSeen` is shared through
// the recursion, so a step after ByteLevel is refused even when the two sit in different nested
// Sequences.
void Tokenizer::Impl::loadPreTokenizer(sj::dom::element e, bool& byteLevelSeen)
{
    if (e.is_null())
        return;
    std::string_view type;
    if (e["type"].get(type))
        fail("\"pre_tokenizer\" has no type");
    if (byteLevelSeen)
        unsupported("pre-tokenizer \"" + std::string(type) + "\" after ByteLevel");
    if (type == "Sequence") {
        sj::dom::array list;
        if (e["pretokenizers"].get(list))
            fail("pre-tokenizer Sequence has no \"pretokenizers\" array");
        for (sj::dom::element p : list)
            loadPreTokenizer(p, byteLevelSeen);
        return;
    }
    if (type == "Split") {
        std::string_view behavior;
        bool invert = false;
        if (e["behavior"].get(behavior))
            fail("Split pre-tokenizer has no behavior");
        if (!e["invert"].get(invert) && invert)
            unsupported("Split pre-tokenizer with invert");
        // Set on every path that goes on, since unsupported() does not return.
        tok::RegexSplit::Behavior b;
        if (behavior == "Isolated")
            b = tok::RegexSplit::Behavior::Isolated;
        else if (behavior == "Removed")
            b = tok::RegexSplit::Behavior::Removed;
        else
            unsupported("Split pre-tokenizer behavior \"" + std::string(behavior) + "\"");
        std::string_view pattern;
        if (!e["pattern"]["Regex"].get(pattern))
            splits.emplace_back(pattern, false, b);
        else if (!e["pattern"]["String"].get(pattern) && !pattern.empty())
            splits.emplace_back(pattern, true, b);
        else
            fail("Split pre-tokenizer has no \"Regex\" or \"String\" pattern");
        return;
    }
    if (type == "ByteLevel") {
        const bool prefixSpace = boolField(e, "add_prefix_space", false);
        // Absent counts as true, so a bare ByteLevel step still adds a split; files that bring
        // their own Split need to turn it off.
        const bool useRegex = boolField(e, "use_regex", true);
        if (prefixSpace)
            unsupported("ByteLevel pre-tokenizer with add_prefix_space");
        if (useRegex)
            // The GPT-2 pattern the reference applies when use_regex is on.
            splits.emplace_back(
                R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)", false,
                tok::RegexSplit::Behavior::Isolated);
        byteLevelSeen = true;
        return;
    }
    unsupported("pre-tokenizer \"" + std::string(type) + "\"");
}

// Reduces the template to the ids placed before and after the text. A single template of a start
// token, sequence A and an end token puts the first id in `prefix` and the last in `suffix`.
void Tokenizer::Impl::loadPostProcessor(sj::dom::element e)
{
    if (e.is_null())
        return;
    std::string_view type;
    if (e["type"].get(type))
        fail("\"post_processor\" has no type");
    if (type == "ByteLevel")
        return; // only adjusts offsets
    if (type == "Sequence") {
        sj::dom::array list;
        if (e["processors"].get(list))
            fail("post-processor Sequence has no \"processors\" array");
        for (sj::dom::element p : list)
            loadPostProcessor(p);
        return;
    }
    if (type == "TemplateProcessing") {
        // Both templates would write to the same two lists and mix their ids.
        if (!prefix.empty() || !suffix.empty())
            unsupported("more than one TemplateProcessing post-processor");
        sj::dom::array single;
        if (e["single"].get(single))
            fail("TemplateProcessing has no \"single\" template");
        bool sequenceSeen = false;
        for (sj::dom::element item : single) {
            std::string_view name;
            if (!item["Sequence"]["id"].get(name)) {
                // encode() takes one text, so the template must contain sequence "A" exactly once.
                if (name != "A" || sequenceSeen)
                    unsupported(
                        "TemplateProcessing single template with sequence \"" + std::string(name) + "\"");
                sequenceSeen = true;
                continue;
            }
            if (item["SpecialToken"]["id"].get(name))
                fail("TemplateProcessing item is neither Sequence nor SpecialToken");
            sj::dom::array ids;
            // The item only names the token. Its ids come from the template's own table, and there
            // may be several for one name.
            if (e["special_tokens"][name]["ids"].get(ids))
                fail("TemplateProcessing names special token \"" + std::string(name) + "\" without its ids");
            for (sj::dom::element idElement : ids) {
                std::int64_t id;
                if (idElement.get(id) || id < 0 || id >= kMaxTokenId)
                    fail("TemplateProcessing special token \"" + std::string(name) + "\" has an invalid id");
                (sequenceSeen ? suffix : prefix).push_back(TokenId(id));
            }
        }
        if (!sequenceSeen)
            fail("TemplateProcessing single template has no sequence");
        return;
    }
    unsupported("post-processor \"" + std::string(type) + "\"");
}

// Stores nothing, because decode() always joins token bytes as ByteLevel does; this only checks
// that the file asks for that. A Sequence of one member counts as that member.
void Tokenizer::Impl::loadDecoder(sj::dom::element e)
{
    std::string_view type;
    if (e["type"].get(type))
        fail("\"decoder\" has no type");
    if (type == "ByteLevel")
        return;
    sj::dom::array list;
    if (type == "Sequence" && !e["decoders"].get(list) && list.size() == 1) {
        for (sj::dom::element only : list)
            loadDecoder(only);
        return;
    }
    unsupported("decoder \"" + std::string(type) + "\"");
}

// Byte-pair merging of one pre-token, in the reference's order: always the pair of lowest
// rank, the leftmost one on a tie.
void Tokenizer::Impl::bpe(std::string_view word, std::vector<TokenId>& out, Scratch& s) const
{
    // Starts with one symbol per byte, linked to its neighbours. Merging only relinks them, so
    // nothing is shifted in the array.
    auto& sym = s.symbols;
    sym.clear();
    for (std::size_t i = 0; i < word.size(); ++i) {
        const TokenId id = byteToken[static_cast<unsigned char>(word[i])];
        if (id < 0)
            throw TokenizerError(source + ": the vocabulary has no token for byte "
                + std::to_string(static_cast<unsigned char>(word[i])));
        sym.push_back({ id, std::int32_t(i) - 1, std::int32_t(i + 1), true });
    }
    const std::int32_t n = std::int32_t(sym.size());
    auto& heap = s.heap;
    heap.clear();
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        const auto m = merges.find(sym[i].id, sym[i + 1].id);
        if (m.rank >= 0)
            heap.push_back({ m.rank, i, m.id });
    }
    // Building the heap once from all first candidates is linear, cheaper than pushing them one by
    // one.
    std::make_heap(heap.begin(), heap.end());
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end());
        // Say (b,c) has rank 0, (a,b) has rank 1 and the word is "abc". Position 1 is popped first
        // and leaves a, bc. The older candidate for (a,b) at position 0 comes next, but its right
        // neighbour is now bc, so the lookup below no longer gives ab and it is dropped.
        const Scratch::Candidate top = heap.back();
        heap.pop_back();
        Scratch::Symbol& left = sym[top.pos];
        // The symbol was absorbed by its left neighbour, or has become the last one and has no
        // partner.
        if (!left.alive || left.next >= n)
            continue;
        Scratch::Symbol& right = sym[left.next];
        // Looked up again because either symbol may have changed since the push. A pair without a
        // merge gives id -1, which no queued candidate carries.
        const auto m = merges.find(left.id, right.id);
        if (m.id != top.id)
            continue;
        // The left symbol takes the merged id and keeps its position; the right one drops out of
        // the list.
        left.id = top.id;
        right.alive = false;
        left.next = right.next;
        if (right.next < n)
            sym[right.next].prev = top.pos;
        // Only the pairs on either side of the new symbol are new, so these two lookups are enough
        // to keep the heap complete.
        if (left.prev >= 0) {
            const auto pm = merges.find(sym[left.prev].id, left.id);
            if (pm.rank >= 0) {
                heap.push_back({ pm.rank, left.prev, pm.id });
                std::push_heap(heap.begin(), heap.end());
            }
        }
        if (left.next < n) {
            const auto nm = merges.find(left.id, sym[left.next].id);
            if (nm.rank >= 0) {
                heap.push_back({ nm.rank, top.pos, nm.id });
                std::push_heap(heap.begin(), heap.end());
            }
        }
    }
    // Only right-hand symbols are absorbed, so symbol 0 always survives and the walk can start
    // there. An empty word adds nothing.
    for (std::int32_t i = 0; i < n; i = sym[i].next)
        out.push_back(sym[i].id);
}

void Tokenizer::Impl::encodeWord(std::string_view word, std::vector<TokenId>& out, Scratch& s) const
{
    // A single byte has nothing to merge, so this avoids the cache and its lock. If the lookup
    // fails, the word takes the normal path, where bpe() throws for a byte without a token.
    if (ignoreMerges || word.size() == 1) {
        const TokenId id = byBytes.find(rawArena, word);
        if (id >= 0) {
            out.push_back(id);
            return;
        }
    }
    if (!s.cacheLock.owns_lock())
        s.cacheLock = std::unique_lock(cacheMutex);
    if (auto it = wordCache.find(word); it != wordCache.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return;
    }
    // Marks where this word's ids begin in `out`, so that only they are cached. If bpe() throws,
    // nothing is stored.
    const std::size_t before = out.size();
    bpe(word, out, s);
    // Dropping everything keeps memory bounded without tracking use; ids do not depend on what is
    // cached, only speed does.
    if (wordCache.size() >= kWordCacheCapacity)
        wordCache.clear();
    wordCache.emplace(
        std::string(word), std::vector<TokenId>(out.begin() + std::ptrdiff_t(before), out.end()));
}

void Tokenizer::Impl::encodeSegment(
    std::string_view text, tok::Piece seg, std::vector<TokenId>& out, Scratch& s) const
{
    // Each pass reads `pieces`, fills `next` and swaps the two, which reuses their memory. Offsets
    // always refer to the whole `text`. With no splits, the segment goes to encodeWord() in one
    // piece.
    s.pieces.assign(1, seg);
    for (std::size_t k = 0; k < splits.size(); ++k) {
        // Created during the first segment, and reused for the later segments of the same call.
        if (s.matchData.size() <= k)
            s.matchData.push_back(splits[k].newMatchData());
        s.next.clear();
        for (const tok::Piece& p : s.pieces)
            splits[k].split(text, p, s.next, s.matchData[k]);
        std::swap(s.pieces, s.next);
    }
    for (const tok::Piece& p : s.pieces)
        encodeWord(text.substr(p.begin, p.end - p.begin), out, s);
}

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl)
    : m_impl(std::move(impl))
{
}

// Copies the input because a string_view cannot promise the padding that load() needs. The tables
// hold their own copies, so the buffer may go afterwards. `source` only serves to name the input
// in error messages.
Tokenizer Tokenizer::fromJson(std::string_view json, std::string_view source)
{
    tok::LargeBuffer buffer(json.size() + sj::SIMDJSON_PADDING);
    std::memcpy(buffer.data(), json.data(), json.size());
    std::memset(buffer.data() + json.size(), 0, sj::SIMDJSON_PADDING);
    auto impl = std::make_shared<Impl>();
    impl->source = std::string(source);
    impl->load(buffer.data(), json.size());
    return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::fromFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw TokenizerError("cannot open " + path.string() + ": " + std::strerror(errno));
    // Closes the file on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw TokenizerError("cannot read " + path.string() + ": not a regular file");
    const auto size = std::uint64_t(st.st_size);
    if (size > (std::uint64_t(1) << 32))
        throw TokenizerError(path.string() + " is larger than 4 GiB; not a tokenizer.json");
    auto impl = std::make_shared<Impl>();
    impl->source = path.string();

    // The parser reads up to SIMDJSON_PADDING bytes past the end. When the file's last page has
    // that much room, map the file (the kernel zero-fills the rest of the page) and skip a copy.
    const auto page = std::uint64_t(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a file of 10000 bytes uses 1808 bytes of its last page and leaves 2288
    // readable zeros. One of 8192 bytes ends exactly on a page border, where reading on could
    // fault, so it is copied instead.
    if (size > 0 && size % page != 0 && size % page + sj::SIMDJSON_PADDING <= page) {
        int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
        flags |= MAP_POPULATE;
#endif
        void* map = ::mmap(nullptr, std::size_t(size), PROT_READ, flags, fd, 0);
        // A failed mapping is not an error; the read path below takes over.
        if (map != MAP_FAILED) {
            // Unmapping on return is fine, since load() keeps no pointer into the JSON.
            struct Unmapper {
                void* p;
                std::size_t n;
                ~Unmapper() { ::munmap(p, n); }
            } unmapper { map, std::size_t(size) };
            impl->load(static_cast<const char*>(map), std::size_t(size));
            return Tokenizer(std::move(impl));
        }
    }
    tok::LargeBuffer buffer(std::size_t(size) + sj::SIMDJSON_PADDING);
    std::size_t got = 0;
    while (got < size) {
        // read() may deliver less than asked, so it is repeated until all has arrived. An
        // interrupted call is retried; zero means that the file is now shorter than fstat()
        // reported.
        const ssize_t n = ::read(fd, buffer.data() + got, std::size_t(size) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw TokenizerError("cannot read " + path.string() + " (short read)");
        got += std::size_t(n);
    }
    std::memset(buffer.data() + got, 0, sj::SIMDJSON_PADDING);
    impl->load(buffer.data(), got);
    return Tokenizer(std::move(impl));
}

// Added tokens found in the text become their ids whatever `addSpecialTokens` says; the flag
// governs only the ids that the post-processor puts around the text.
std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const
{
    const Impl& d = *m_impl;
    // Must come first: the split patterns run with PCRE2_NO_UTF_CHECK and rely on valid text.
    if (const auto bad = utf8::firstInvalid(text); bad != std::string_view::npos)
        throw TokenizerError("text to encode is not valid UTF-8 (at byte " + std::to_string(bad) + ")");
    // Segments and pieces hold 32-bit offsets.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max())
        throw TokenizerError("text to encode is larger than 4 GiB");
    std::vector<TokenId> out;
    out.reserve(text.size() / 3 + 8);
    if (addSpecialTokens)
        out.insert(out.end(), d.prefix.begin(), d.prefix.end());

    Impl::Scratch s;
    // Segments of text between added tokens: {begin, end, id or -1}.
    struct Segment {
        std::uint32_t begin, end;
        TokenId id;
    };
    std::vector<Segment> segments { { 0, std::uint32_t(text.size()), -1 } };
    // The second pass searches only the text that the first left over; segments that already have
    // an id pass through unchanged.
    for (int set = 0; set < 2; ++set) {
        if (!d.hasAdded[set])
            continue;
        std::vector<Segment> next;
        for (const Segment& seg : segments) {
            if (seg.id >= 0) {
                next.push_back(seg);
                continue;
            }
            // Start of the text in this segment that has not been emitted yet.
            std::uint32_t gap = seg.begin;
            for (std::uint32_t i = seg.begin; i < seg.end;) {
                const auto& candidates = d.addedByFirstByte[set][static_cast<unsigned char>(text[i])];
                const AddedToken* hit = nullptr;
                for (std::uint32_t c : candidates) {
                    const std::string& content = d.added[c].content;
                    // Limited to the segment, so a match cannot run into a token found earlier.
                    if (content.size() <= seg.end - i && text.compare(i, content.size(), content) == 0) {
                        hit = &d.added[c];
                        break;
                    }
                }
                if (!hit) {
                    // Stepping by bytes is enough: contents are valid UTF-8, so none begins with a
                    // continuation byte and no match starts inside a character.
                    ++i;
                    continue;
                }
                std::uint32_t mBegin = i, mEnd = i + std::uint32_t(hit->content.size());
                // In "a  <x>" the match at 3 moves back over two spaces to 1, which gives text
                // [0,1) and token [1,6).
                if (hit->lstrip) {
                    // Swallow white space before the token, back to the previous token's end.
                    while (mBegin > gap) {
                        std::uint32_t p = mBegin - 1;
                        // Back up to the lead byte, since utf8::next() reads forward from the
                        // start of a character.
                        while (p > gap && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80)
                            --p;
                        std::size_t q = p;
                        if (!isUnicodeWhiteSpace(utf8::next(text, q)))
                            break;
                        mBegin = p;
                    }
                }
                if (hit->rstrip) {
                    while (mEnd < seg.end) {
                        std::size_t q = mEnd;
                        if (!isUnicodeWhiteSpace(utf8::next(text, q)))
                            break;
                        mEnd = std::uint32_t(q);
                    }
                }
                if (mBegin > gap)
                    next.push_back({ gap, mBegin, -1 });
                next.push_back({ mBegin, mEnd, hit->id });
                // Goes on after any swallowed white space, so tokens do not overlap. Contents are
                // not empty, so `i` always advances.
                gap = i = mEnd;
            }
            // A segment without a hit comes through here whole.
            if (gap < seg.end)
                next.push_back({ gap, seg.end, -1 });
        }
        segments = std::move(next);
    }
    for (const Segment& seg : segments) {
        if (seg.id >= 0)
            out.push_back(seg.id);
        else
            d.encodeSegment(text, { seg.begin, seg.end }, out, s);
    }
    if (addSpecialTokens)
        out.insert(out.end(), d.suffix.begin(), d.suffix.end());
    return out;
}

// The bytes of all tokens are joined before UTF-8 is checked, because one character may be spread
// over several tokens. An unknown id throws.
std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const
{
    const Impl& d = *m_impl;
    std::string bytes;
    bytes.reserve(ids.size() * 4);
    for (TokenId id : ids) {
        d.checkId(id);
        if (skipSpecialTokens && d.special[std::size_t(id)])
            continue;
        bytes.append(d.bytesOf(id));
    }
    if (utf8::isValid(bytes))
        return bytes;
    std::string out;
    out.reserve(bytes.size() + 16);
    utf8::appendLossy(out, bytes);
    return out;
}

// Added tokens come first, as their spelling also wins at load. Other tokens are looked up by
// their spelling in the file, so the form is "Ġthe" and not " the".
std::optional<TokenId> Tokenizer::tokenId(std::string_view token) const
{
    const Impl& d = *m_impl;
    for (const AddedToken& a : d.added)
        if (a.content == token)
            return a.id;
    if (auto it = d.bySpelling.find(token); it != d.bySpelling.end())
        return it->second;
    std::string bytes;
    if (spellingToBytes(token, bytes)) {
        const TokenId id = d.byBytes.find(d.rawArena, bytes);
        if (id >= 0)
            return id;
    }
    return std::nullopt;
}

// The spelling from the file, where tokenBytes() gives what the token decodes to: "Ġthe" here is "
// the" there.
std::string Tokenizer::tokenString(TokenId id) const
{
    const Impl& d = *m_impl;
    d.checkId(id);
    return d.spellArena.substr(d.spellOffset[std::size_t(id)], d.spellLength[std::size_t(id)]);
}

// May be only part of a UTF-8 character, so the result need not be valid text.
std::string Tokenizer::tokenBytes(TokenId id) const
{
    const Impl& d = *m_impl;
    d.checkId(id);
    return std::string(d.bytesOf(id));
}

// An unknown id gives false, where tokenString() and tokenBytes() throw.
bool Tokenizer::isSpecial(TokenId id) const
{
    const Impl& d = *m_impl;
    return d.known(id) && d.special[std::size_t(id)];
}

// The largest id plus one, not the number of tokens: ids 0, 1 and 5 give 6.
std::size_t Tokenizer::vocabSize() const
{
    return m_impl->rawOffset.size();
}

StreamDecoder::StreamDecoder(Tokenizer tokenizer, bool skipSpecialTokens)
    : m_tokenizer(std::move(tokenizer))
    , m_skipSpecial(skipSpecialTokens)
{
}

// Returns the text that is complete so far and holds an unfinished character back for the next
// call. If '€' (E2 82 AC) arrives as E2 82 and then AC, the first call returns nothing and the
// second the whole character.
std::string StreamDecoder::push(TokenId id)
{
    const auto& d = m_tokenizer.impl();
    d.checkId(id);
    // Leaves before touching m_pending, so a skipped token does not lose held-back bytes.
    if (m_skipSpecial && d.special[std::size_t(id)])
        return {};
    std::string bytes = std::move(m_pending);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    m_pending.clear();
    bytes.append(d.bytesOf(id));
    const std::size_t tail = utf8::incompleteTail(bytes);
    // The tail has to be copied before resize() cuts it off.
    m_pending.assign(bytes, bytes.size() - tail, tail);
    bytes.resize(bytes.size() - tail);
    // Cutting the tail does not rule out bad bytes further in, hence the check.
    if (utf8::isValid(bytes))
        return bytes;
    std::string out;
    utf8::appendLossy(out, bytes);
    return out;
}

// To be called after the last token: no further bytes can complete the held-back tail, so it is
// put out as it is through appendLossy().
std::string StreamDecoder::flush()
{
    std::string out;
    utf8::appendLossy(out, m_pending);
    m_pending.clear();
    return out;
}

// Discards held-back bytes without returning them, so that they do not leak into the next
// sequence.
void StreamDecoder::reset()
{
    m_pending.clear();
}

} // namespace orisona
