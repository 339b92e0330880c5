/*
 * Proposes the tokens a reply is likely to write next, by finding where its latest tokens occurred
 * before, and decides how many of them are worth checking. The corpus keeps reference text as
 * sorted suffixes, with verse tables when it is built from a Bible; the name table turns written
 * references into verse numbers and back. The drafter is reset with a request and then pushed each
 * token in order, which updates its n-gram index, the quotation being followed and the reference
 * last read. Its draft goes to the policy, which picks a length from acceptance rates and pass
 * times. Those are learned from the results reported back after each pass.
 */
#include "orisona/lookup.h"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace orisona {

LookupCorpus::LookupCorpus(std::vector<TokenId> tokens)
    : m_tokens(std::move(tokens))
{
    const auto started = std::chrono::steady_clock::now();
    // Positions are stored as 32-bit integers, so a larger corpus could not be indexed.
    if (m_tokens.size() >= std::size_t(UINT32_MAX))
        throw std::invalid_argument("a lookup corpus holds at most 2^32 - 1 tokens");
    TokenId largest = -1;
    for (TokenId t : m_tokens) {
        if (t < kSeparator)
            throw std::invalid_argument("a lookup corpus holds token ids and separators only");
        largest = std::max(largest, t);
    }
    // Counting sort by the first token, then each bucket sorted by the tokens after it.
    m_bucketStart.assign(std::size_t(largest) + 2, 0);
    // Counts go one slot late so that the running sum turns them into bucket starts. Tokens 1, 0,
    // 1 give counts 0, 1, 2 and then starts 0, 1, 3: bucket 0 is row 0, bucket 1 is rows 1 and 2.
    for (TokenId t : m_tokens)
        if (t != kSeparator)
            ++m_bucketStart[std::size_t(t) + 1];
    for (std::size_t i = 1; i < m_bucketStart.size(); ++i)
        m_bucketStart[i] += m_bucketStart[i - 1];
    m_suffixes.resize(m_bucketStart.back());
    // The next free row of each bucket. It is a copy because filling advances it, while the real
    // starts are still needed for sorting and lookups.
    std::vector<std::uint32_t> fill(m_bucketStart.begin(), m_bucketStart.end() - 1);
    for (std::uint32_t p = 0; p < m_tokens.size(); ++p)
        if (m_tokens[p] != kSeparator)
            m_suffixes[fill[std::size_t(m_tokens[p])]++] = p;

    const std::uint32_t n = std::uint32_t(m_tokens.size());
    auto token = [&](std::uint32_t p) { return p < n ? m_tokens[p] : kSeparator; };
    // Ordered by up to kSortDepth tokens; a separator ends a suffix; ties by position, so the
    // order (and every draft) is the same on every run.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
        // Starts at 1 since a bucket's suffixes share their first token. The depth limit bounds
        // the cost on long repeats, but it also means rows are unordered beyond kSortDepth, so
        // searches must not narrow on offsets at or past it.
        for (std::uint32_t d = 1; d < std::uint32_t(kSortDepth); ++d) {
            const TokenId ta = token(a + d), tb = token(b + d);
            if (ta != tb)
                return ta < tb;
            if (ta == kSeparator)
                break;
        }
        return a < b;
    };
    for (std::size_t t = 0; t + 1 < m_bucketStart.size(); ++t)
        if (m_bucketStart[t + 1] - m_bucketStart[t] > 1)
            std::sort(m_suffixes.begin() + m_bucketStart[t], m_suffixes.begin() + m_bucketStart[t + 1], less);
    m_buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Encodes each passage with a leading space, as it would read in running text, and ends it with a
// separator so that no draft runs from one passage into the next. Returns null when cancelled;
// that is checked before each passage.
std::shared_ptr<const LookupCorpus> LookupCorpus::fromPassages(
    const Tokenizer& tokenizer, std::span<const std::string> passages, std::stop_token cancel)
{
    const auto started = std::chrono::steady_clock::now();
    std::vector<TokenId> tokens;
    for (const std::string& passage : passages) {
        if (cancel.stop_requested())
            return nullptr;
        const std::vector<TokenId> ids = tokenizer.encode(" " + passage, /*addSpecialTokens=*/false);
        tokens.insert(tokens.end(), ids.begin(), ids.end());
        tokens.push_back(kSeparator);
    }
    auto corpus = std::make_shared<LookupCorpus>(std::move(tokens));
    // Replaces the time the constructor measured, so that encoding the passages is counted too.
    corpus->m_buildSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return corpus;
}

// Expects an array of books, each with an array of chapters under "c", each chapter an array of
// verse strings. One chapter becomes one passage: chapters ["A", "B"] and ["C"] give "A B" and
// "C". JSON of another shape ends in a runtime_error.
std::vector<std::string> LookupCorpus::biblePassages(std::string_view json)
{
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    std::vector<std::string> passages;
    try {
        for (simdjson::dom::element book : parser.parse(padded).get_array()) {
            for (simdjson::dom::element chapter : book["c"].get_array()) {
                std::string text;
                for (simdjson::dom::element verse : chapter.get_array()) {
                    if (!text.empty())
                        text += ' ';
                    text += std::string_view(verse.get_string());
                }
                passages.push_back(std::move(text));
            }
        }
    } catch (const simdjson::simdjson_error& e) {
        throw std::runtime_error(std::string("not a Bible in the expected layout: ") + e.what());
    }
    return passages;
}

// Builds the same kind of corpus as the passage version, but encodes verse by verse so that it can
// record where each verse starts. Returns null when cancelled, checked before each chapter, and
// throws runtime_error on JSON of another shape.
std::shared_ptr<const LookupCorpus> LookupCorpus::fromBible(
    const Tokenizer& tokenizer, std::string_view json, std::stop_token cancel)
{
    const auto started = std::chrono::steady_clock::now();
    simdjson::dom::parser parser;
    simdjson::padded_string padded(json);
    std::vector<TokenId> tokens;
    std::vector<std::uint32_t> verseStart;
    // For each book, the index of each chapter's first verse, closed by an end entry. A first book
    // with chapters of 3 and 2 verses gives 0, 3, 5. Indexes run on from book to book.
    std::vector<std::vector<std::uint32_t>> chapterFirstVerse;
    std::vector<TokenId> openingTokens;
    std::vector<std::uint32_t> openingStart;
    std::vector<std::uint8_t> openingCorpusLength;
    // Text as it runs on after a space.
    auto spaced = [](std::string_view text) {
        std::string out;
        out.reserve(text.size() + 1);
        out += ' ';
        out += text;
        return out;
    };
    try {
        for (simdjson::dom::element book : parser.parse(padded).get_array()) {
            std::vector<std::uint32_t>& chapters = chapterFirstVerse.emplace_back();
            for (simdjson::dom::element chapter : book["c"].get_array()) {
                if (cancel.stop_requested())
                    return nullptr;
                chapters.push_back(std::uint32_t(verseStart.size()));
                for (simdjson::dom::element verse : chapter.get_array()) {
                    const std::string_view text = verse.get_string();
                    verseStart.push_back(std::uint32_t(tokens.size()));
                    const std::vector<TokenId> ids = tokenizer.encode(spaced(text), false);
                    // The first word without the space before it, as it follows a quotation
                    // mark; kept only when it ends where one of the verse's tokens does.
                    const std::string_view word = text.substr(0, text.find(' '));
                    const std::vector<TokenId> head = tokenizer.encode(spaced(word), false);
                    // Each verse gets an entry here and a length below, even when its opening is
                    // not kept, so both tables stay in step with verseStart.
                    openingStart.push_back(std::uint32_t(openingTokens.size()));
                    // The length must fit the 8-bit table, where 0 is reserved for a verse without
                    // a usable opening. The comparison makes sure that skipping head.size() corpus
                    // tokens lands exactly after the first word.
                    if (!word.empty() && head.size() <= ids.size() && head.size() < 256
                        && std::equal(head.begin(), head.end(), ids.begin())) {
                        const std::vector<TokenId> bare = tokenizer.encode(word, false);
                        openingTokens.insert(openingTokens.end(), bare.begin(), bare.end());
                        openingCorpusLength.push_back(std::uint8_t(head.size()));
                    } else {
                        openingCorpusLength.push_back(0);
                    }
                    tokens.insert(tokens.end(), ids.begin(), ids.end());
                }
                // Separators stand between chapters and not between verses, so a match or draft
                // may run on into the next verse but stops at the chapter's end.
                tokens.push_back(kSeparator);
            }
            chapters.push_back(std::uint32_t(verseStart.size()));
        }
    } catch (const simdjson::simdjson_error& e) {
        throw std::runtime_error(std::string("not a Bible in the expected layout: ") + e.what());
    }
    // The end entry lets the last verse's opening be read as the range between two neighbouring
    // starts, like the others.
    openingStart.push_back(std::uint32_t(openingTokens.size()));

    auto corpus = std::make_shared<LookupCorpus>(std::move(tokens));
    corpus->m_verseStarts.assign(corpus->m_tokens.size(), false);
    for (std::uint32_t p : verseStart)
        if (p < corpus->m_verseStarts.size())
            corpus->m_verseStarts[p] = true;
    corpus->m_verseStart = std::move(verseStart);
    corpus->m_chapterFirstVerse = std::move(chapterFirstVerse);
    corpus->m_openingTokens = std::move(openingTokens);
    corpus->m_openingStart = std::move(openingStart);
    corpus->m_openingCorpusLength = std::move(openingCorpusLength);
    // Tokens a quotation mark that opens a quotation becomes, alone or after what precedes it.
    for (const char* mark : { "\"", " \"", ":\"", "(\"", " (\"", "\xE2\x80\x9C", " \xE2\x80\x9C", "\xC2\xAB",
             " \xC2\xAB", "\xE2\x80\x98", " \xE2\x80\x98" }) {
        const std::vector<TokenId> ids = tokenizer.encode(mark, false);
        // Quotations are detected from one token at a time, so a mark that encodes to several
        // tokens cannot be used.
        if (ids.size() == 1)
            corpus->m_quoteOpeners.push_back(ids[0]);
    }
    // opensQuotation searches this list by halving, which needs it sorted.
    std::sort(corpus->m_quoteOpeners.begin(), corpus->m_quoteOpeners.end());
    corpus->m_buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return corpus;
}

// Finds the corpus position of a verse; books count from 0, chapters and verses from 1. With
// chapter entries 0, 3, 5, chapter 2 verse 1 has index 3, while verse 3 would have index 5, which
// is the chapter's end, and gives nullopt.
std::optional<std::uint32_t> LookupCorpus::verseStart(int book, int chapter, int verse) const
{
    if (book < 0 || std::size_t(book) >= m_chapterFirstVerse.size() || chapter < 1 || verse < 1)
        return std::nullopt;
    const std::vector<std::uint32_t>& chapters = m_chapterFirstVerse[std::size_t(book)];
    // The last entry marks the end of the book, so a chapter number equal to the size is already
    // too large.
    if (std::size_t(chapter) >= chapters.size())
        return std::nullopt;
    const std::size_t index = std::size_t(chapters[std::size_t(chapter) - 1]) + std::size_t(verse) - 1;
    if (index >= chapters[std::size_t(chapter)])
        return std::nullopt;
    return m_verseStart[index];
}

// Gives the first word of a verse as it is written after a quotation mark, and the corpus position
// where the verse goes on. The result stays at its defaults when the position is not a verse start
// or no opening was kept for that verse.
LookupCorpus::QuoteOpening LookupCorpus::quoteOpening(std::uint32_t verseStartPosition) const
{
    QuoteOpening opening;
    const auto found = std::lower_bound(m_verseStart.begin(), m_verseStart.end(), verseStartPosition);
    if (found == m_verseStart.end() || *found != verseStartPosition)
        return opening;
    const std::size_t verse = std::size_t(found - m_verseStart.begin());
    if (m_openingCorpusLength[verse] == 0)
        return opening;
    opening.tokens.assign(m_openingTokens.begin() + std::ptrdiff_t(m_openingStart[verse]),
        m_openingTokens.begin() + std::ptrdiff_t(m_openingStart[verse + 1]));
    // Moves by the length of the word as encoded with its leading space, since that is how the
    // corpus holds it. The bare form in opening.tokens may have a different number of tokens.
    opening.rest = verseStartPosition + m_openingCorpusLength[verse];
    return opening;
}

// Maps a corpus position back to book, chapter and verse by taking the last verse that starts at
// or before it. A separator therefore counts as part of the verse before it, and a position ahead
// of the first verse gives nullopt.
std::optional<LookupCorpus::VersePlace> LookupCorpus::verseAt(std::size_t position) const
{
    const auto after = std::upper_bound(m_verseStart.begin(), m_verseStart.end(), position);
    if (after == m_verseStart.begin())
        return std::nullopt;
    const std::uint32_t index = std::uint32_t(after - m_verseStart.begin() - 1);
    for (std::size_t book = 0; book < m_chapterFirstVerse.size(); ++book) {
        const std::vector<std::uint32_t>& chapters = m_chapterFirstVerse[book];
        // A book with just its end entry has no chapters. The end entry of any other book tells
        // whether the verse lies further on.
        if (chapters.size() < 2 || index >= chapters.back())
            continue;
        // With entries 0, 3, 5 and index 4, the first larger entry is 5 and the one before it is
        // 3, which makes chapter 2, verse 2. Among equal entries the last is taken, so empty
        // chapters are passed over.
        const auto chapter = std::upper_bound(chapters.begin(), chapters.end(), index) - 1;
        return VersePlace { int(book), int(chapter - chapters.begin()) + 1, int(index - *chapter) + 1 };
    }
    return std::nullopt;
}

bool LookupCorpus::opensQuotation(TokenId token) const
{
    return std::binary_search(m_quoteOpeners.begin(), m_quoteOpeners.end(), token);
}

std::size_t LookupCorpus::memoryBytes() const
{
    // Uses capacity and not size, so memory that is reserved but unused counts as well. The
    // capacity of a vector<bool> is in bits, hence the division by eight.
    return m_tokens.capacity() * sizeof(TokenId) + m_suffixes.capacity() * sizeof(std::uint32_t)
        + m_bucketStart.capacity() * sizeof(std::uint32_t) + m_verseStart.capacity() * sizeof(std::uint32_t)
        + m_verseStarts.capacity() / 8 + m_openingTokens.capacity() * sizeof(TokenId)
        + m_openingStart.capacity() * sizeof(std::uint32_t) + m_openingCorpusLength.capacity();
}

// The row number is the book number, so the rows must follow the book order of the corpus. The
// first name of a row is the one written in citations, and all names are stored in lower case for
// lookup.
NamedBookReferences::NamedBookReferences(const std::vector<std::vector<std::string>>& names)
{
    for (const std::vector<std::string>& row : names)
        m_mainNames.push_back(row.empty() ? std::string() : row.front());
    for (std::size_t book = 0; book < names.size(); ++book)
        for (std::string name : names[book]) {
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            // try_emplace keeps an existing entry, so a name listed for two books belongs to the
            // earlier one.
            m_books.try_emplace(std::move(name), int(book));
        }
}

// Writes a reference such as "Matthew 6:26", or "Matthew 6:26-27" when lastVerse is 27. A book
// without a main name gives an empty string, which callers take as nothing to cite.
std::string NamedBookReferences::citation(const Verse& first, int lastVerse) const
{
    if (first.book < 0 || std::size_t(first.book) >= m_mainNames.size() || m_mainNames[std::size_t(first.book)].empty())
        return {};
    std::string text = m_mainNames[std::size_t(first.book)] + ' ' + std::to_string(first.chapter) + ':'
        + std::to_string(first.verse);
    if (lastVerse > first.verse)
        text += '-' + std::to_string(lastVerse);
    return text;
}

// Reads one book per line with its names divided by bars: "Psalms|Psalm" becomes a row of two
// names. Blank lines add no row, so they do not shift the book numbers. Empty names between bars
// are dropped.
std::vector<std::vector<std::string>> NamedBookReferences::parseTable(std::string_view text)
{
    std::vector<std::vector<std::string>> table;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        std::vector<std::string>& names = table.emplace_back();
        // When no bar is left, bar is the line's length, and the step past it ends the loop after
        // the last name.
        for (std::size_t at = 0; at <= line.size();) {
            const std::size_t bar = std::min(line.find('|', at), line.size());
            if (bar > at)
                names.emplace_back(line.substr(at, bar - at));
            at = bar + 1;
        }
    }
    return table;
}

// Reads a reference backwards from the end of the text, with `end` moving left as each part is
// recognised. For "Matthew 6:26-27" it reads 27, the dash, 26, the colon, 6 and the space, then
// looks up the name, and returns verse 26. If a part does not fit, the result is nullopt.
std::optional<VerseReferences::Verse> NamedBookReferences::citedAtEnd(std::string_view text) const
{
    std::size_t end = text.size();
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // A number of 1 to 3 digits ending at `end`, not part of a longer one.
    auto number = [&]() -> std::optional<int> {
        std::size_t begin = end;
        // Steps over as many as four digits, so that a number too long to be a chapter or verse is
        // noticed and refused and not cut to its last three digits.
        while (begin > 0 && isDigit(text[begin - 1]) && end - begin < 4)
            --begin;
        if (begin == end || end - begin > 3 || (begin > 0 && isDigit(text[begin - 1])))
            return std::nullopt;
        int value = 0;
        for (std::size_t i = begin; i < end; ++i)
            value = value * 10 + (text[i] - '0');
        // Moves the shared end past the number, and only on success, so the next part is read from
        // there.
        end = begin;
        return value;
    };
    std::optional<int> verse = number();
    if (!verse)
        return std::nullopt;
    // "1-3", "1–3": the range's first verse.
    if (end > 0 && text[end - 1] == '-') {
        --end;
        verse = number();
    } else if (end >= 3 && text.substr(end - 3, 3) == "\xE2\x80\x93") {
        end -= 3;
        verse = number();
    }
    if (!verse || end == 0 || (text[end - 1] != ':' && text[end - 1] != '.' && text[end - 1] != ','))
        return std::nullopt;
    --end;
    const std::optional<int> chapter = number();
    if (!chapter || end == 0 || text[end - 1] != ' ')
        return std::nullopt;
    --end;
    // The name: the last one to four words before the chapter, the longest that is a name.
    std::size_t starts[4];
    int words = 0;
    // Collects word starts from right to left, so starts[0] is the word nearest the chapter. A
    // bracket, quotation mark or newline closes the name, as does a second space in a row.
    for (std::size_t at = end; words < 4 && at > 0;) {
        std::size_t begin = at;
        while (begin > 0 && text[begin - 1] != ' ' && text[begin - 1] != '(' && text[begin - 1] != '"'
            && text[begin - 1] != '\n')
            --begin;
        if (begin == at)
            break;
        starts[words++] = begin;
        if (begin == 0 || text[begin - 1] != ' ')
            break;
        at = begin - 1;
    }
    // Longest candidate first. In "see 1 John 4:8" the lookup of "see 1 John" fails and "1 John"
    // is found before the shorter "John" can be tried.
    for (int w = words - 1; w >= 0; --w)
        if (const auto book = bookNamed(text.substr(starts[w], end - starts[w])))
            return Verse { *book, *chapter, *verse };
    return std::nullopt;
}

// Lowers the case the same way as the constructor did for its keys; the two must stay alike or
// names would no longer be found.
std::optional<int> NamedBookReferences::bookNamed(std::string_view name) const
{
    std::string key(name);
    for (char& c : key)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const auto found = m_books.find(key);
    if (found == m_books.end())
        return std::nullopt;
    return found->second;
}

// The token at an offset into the suffix of a row. Reading past the corpus gives a separator, the
// same rule the sort used, so searches see the order that the sort produced.
TokenId LookupCorpus::at(std::uint32_t row, int offset) const
{
    const std::size_t p = std::size_t(m_suffixes[row]) + std::size_t(offset);
    return p < m_tokens.size() ? m_tokens[p] : kSeparator;
}

// Finds the longest ending of the context that occurs in the corpus and returns the rows whose
// suffixes begin with it. Lengths are tried from long to short. An empty context, or one whose
// last token is not in the corpus, gives a match of length 0.
LookupCorpus::Match LookupCorpus::longestMatch(std::span<const TokenId> context, int maxMatch) const
{
    // A match may use at most half the sorted depth, so at least the other half is still in order
    // for continuation() to read on.
    const int longest = std::min({ maxMatch, kSortDepth / 2, int(context.size()) });
    for (int length = longest; length >= 1; --length) {
        const auto pattern = context.last(std::size_t(length));
        // Separators and ids above the corpus's largest have no bucket.
        if (pattern[0] < 0 || std::size_t(pattern[0]) + 1 >= m_bucketStart.size())
            continue;
        std::uint32_t begin = m_bucketStart[std::size_t(pattern[0])];
        std::uint32_t end = m_bucketStart[std::size_t(pattern[0]) + 1];
        // Narrow the bucket one offset at a time: rows that agree on offsets < d are ordered by d.
        for (int d = 1; d < length && begin < end; ++d) {
            const TokenId want = pattern[std::size_t(d)];
            // The first search finds the first row whose token is not below the wanted one, the
            // second the first row above it. Together they bound the rows that have exactly this
            // token.
            std::uint32_t lo = begin, hi = end;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (at(mid, d) < want)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            begin = lo;
            hi = end;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (at(mid, d) <= want)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            end = lo;
        }
        if (begin < end)
            return { length, begin, end };
    }
    return {};
}

// Extends a match token by token, taking the most frequent next token and keeping only the rows
// that have it. If 6 of 10 rows go on with one token and minShare is 0.5, it is appended and the
// next step judges shares among those 6. Stops without a clear favourite, at maxTokens or at the
// sorted depth.
void LookupCorpus::continuation(Match match, int maxTokens, float minShare, std::vector<TokenId>& out) const
{
    constexpr int kMaxGroups = 64; // next tokens examined per step; more means no clear favourite
    std::uint32_t begin = match.begin, end = match.end;
    for (int offset = match.length; offset < kSortDepth && maxTokens > 0 && begin < end;
         ++offset, --maxTokens) {
        std::uint32_t bestBegin = 0, bestEnd = 0;
        int groups = 0;
        for (std::uint32_t row = begin; row < end && groups < kMaxGroups; ++groups) {
            const TokenId token = at(row, offset);
            // Rows with the same token at this offset lie together, so a halving search finds the
            // end of the group without visiting each row.
            std::uint32_t lo = row, hi = end;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (at(mid, offset) == token)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // Rows that reach a separator cannot win, but they still count in the total below and
            // so lower the share of the others.
            if (token != kSeparator && lo - row > bestEnd - bestBegin) {
                bestBegin = row;
                bestEnd = lo;
            }
            row = lo;
            if (bestEnd - bestBegin >= end - row)
                break; // no later group can be larger
        }
        if (bestEnd == bestBegin || double(bestEnd - bestBegin) < double(minShare) * double(end - begin))
            return;
        out.push_back(at(bestBegin, offset));
        begin = bestBegin;
        end = bestEnd;
    }
}

Drafter::Drafter(std::shared_ptr<const LookupCorpus> corpus, DrafterOptions options)
    : Drafter(std::move(corpus), nullptr, nullptr, options)
{
}

Drafter::Drafter(std::shared_ptr<const LookupCorpus> corpus, std::shared_ptr<const VerseReferences> references,
    const Tokenizer* tokenizer, DrafterOptions options)
    : m_corpus(std::move(corpus))
    , m_options(options)
    , m_references(std::move(references))
    , m_tokenizer(tokenizer)
{
    // At least one token must be usable for a match, whatever the options ask for.
    m_options.maxMatch = std::max(1, m_options.maxMatch);
}

// Hashes the `length` tokens that end just before `end`; the caller ensures that many exist. The
// length is part of the start value, and the order of the tokens matters. Different n-grams can
// still share a key, which is why draft() compares the tokens themselves.
std::uint64_t Drafter::gramKey(std::size_t end, int length) const
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull * std::uint64_t(length);
    for (std::size_t i = end - std::size_t(length); i < end; ++i) {
        h ^= std::uint64_t(std::uint32_t(m_tokens[i])) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    }
    return h;
}

// Starts over with a new request by replaying its tokens through push(). The counters for citation
// age and text since a reference need no clearing, as they are set to 0 whenever the state they
// belong to is set.
void Drafter::reset(std::span<const TokenId> tokens)
{
    m_tokens.clear();
    m_grams.clear();
    m_places.clear();
    m_quoted = 0;
    m_text.clear();
    m_citedVerse.reset();
    m_opening = {};
    m_openingAt = 0;
    m_citation.clear();
    m_tokens.reserve(tokens.size() + 1024);
    m_grams.reserve(tokens.size() * std::size_t(m_options.maxMatch) + 1024);
    // Only the request's last tokens can be part of a quotation or reference still going on.
    constexpr std::size_t kTail = 32;
    // Has to be set before the replay, which reads it. For 100 tokens it is 68: the first 68 only
    // enter the n-gram index, and the last 32 are also searched for quotations and references.
    m_followFrom = tokens.size() > kTail ? tokens.size() - kTail : 0;
    for (TokenId t : tokens)
        push(t);
}

// Adds the next token; tokens must arrive in order, without gaps. N-grams are indexed before the
// token is stored, each with the position of the token that follows it. The newest ending is
// therefore not in the index yet, and draft() cannot find the reply's end as its own earlier
// occurrence.
void Drafter::push(TokenId token)
{
    // The n-grams that end here now have a token after them.
    const std::size_t end = m_tokens.size();
    // A repeated n-gram overwrites its older position, so drafts continue from the most recent
    // occurrence.
    for (int length = 1; length <= m_options.maxMatch && std::size_t(length) <= end; ++length)
        m_grams[gramKey(end, length)] = std::uint32_t(end);
    m_tokens.push_back(token);
    if (m_corpus && m_corpus->hasVerses() && m_options.followQuotations && end >= m_followFrom) {
        // The quotation is updated first: it may end on this token and leave a citation, whose age
        // readReference() then counts from the same token. An opening set by readReference() is
        // meant for the token after this one.
        followQuotation(token);
        readReference(token);
    }
}

// Moves the quotation state on by one token. An expected opening word is checked first, then the
// places already being followed, and only when neither holds is a new quotation searched for.
void Drafter::followQuotation(TokenId token)
{
    if (!m_opening.tokens.empty()) {
        if (token == m_opening.tokens[m_openingAt]) {
            if (++m_openingAt == m_opening.tokens.size()) {
                // The cited verse's first word is written: follow the verse from there.
                m_places.assign(1, m_opening.rest);
                m_quoted = int(m_opening.tokens.size());
                m_opening = {};
                m_openingAt = 0;
            }
            return;
        }
        m_opening = {};
        m_openingAt = 0;
    }
    if (!m_places.empty()) {
        // Each place is the corpus position of the token expected next. Places that predicted this
        // token move one on and are packed to the front; the others are dropped.
        std::size_t kept = 0;
        for (std::uint32_t p : m_places)
            if (m_corpus->token(p) == token)
                m_places[kept++] = p + 1;
        if (kept > 0) {
            m_places.resize(kept);
            ++m_quoted;
            return;
        }
        // Must come before the places and the count are cleared, since it works out from them
        // which verses were quoted.
        noteQuotationEnd(token);
        m_places.clear();
        m_quoted = 0;
    }
    // A quotation that begins here: a match that is long and rare enough to say where.
    const LookupCorpus::Match match = m_corpus->longestMatch(m_tokens, LookupCorpus::kSortDepth / 2);
    if (match.length < kMinQuoteMatch || match.end - match.begin > kMaxQuotePlaces)
        return;
    // A match of length 6 at position 40 is followed from 46, the first token not written yet.
    for (std::uint32_t row = match.begin; row < match.end; ++row)
        m_places.push_back(m_corpus->position(row) + std::uint32_t(match.length));
    std::sort(m_places.begin(), m_places.end());
    m_quoted = match.length;
}

// Prepares a citation when the token that broke off a quotation contains a closing mark. It also
// needs a single remaining place, as otherwise the verse would not be certain.
void Drafter::noteQuotationEnd(TokenId token)
{
    // A quotation of a few words may be a phrase the reply shares with the Bible, and one that
    // goes on in other words is not a quotation that ended: a reference after either is not
    // likely.
    constexpr int kCitedQuotation = 8;
    if (!m_references || !m_tokenizer || m_quoted < kCitedQuotation || m_places.size() != 1)
        return;
    if (token < 0 || std::size_t(token) >= m_tokenizer->vocabSize())
        return;
    const std::string bytes = m_tokenizer->tokenBytes(token);
    if (bytes.find('"') == std::string::npos && bytes.find("\xE2\x80\x9D") == std::string::npos
        && bytes.find("\xC2\xBB") == std::string::npos)
        return;
    // The place is one past the last quoted token. With place 120 and 20 tokens quoted, the
    // quotation covers 100 to 119, and the verses at those two positions become the ends of the
    // citation.
    const std::uint32_t last = m_places.front() - 1;
    const auto first = m_corpus->verseAt(last + 1 - std::uint32_t(m_quoted));
    const auto end = m_corpus->verseAt(last);
    // The written form has one chapter number, so a quotation that crosses chapters gets no
    // citation.
    if (!first || !end || first->book != end->book || first->chapter != end->chapter)
        return;
    m_citation = m_references->citation({ first->book, first->chapter, first->verse }, end->verse);
    m_citationAge = 0;
}

// Watches the written text for a reference, and then for the quotation mark that opens the cited
// verse. When the mark arrives, the verse's first word is set as the expected opening for
// followQuotation().
void Drafter::readReference(TokenId token)
{
    if (!m_references || !m_tokenizer || !m_corpus->hasVerses())
        return;
    // The citation is drafted after the quotation's last token and the one after it (a closing
    // mark written apart).
    if (!m_citation.empty() && ++m_citationAge > 2)
        m_citation.clear();
    // An id the tokenizer does not know (a model whose head is wider than its vocabulary) reads
    // as no text.
    const bool known = token >= 0 && std::size_t(token) < m_tokenizer->vocabSize();
    const std::string bytes = known ? m_tokenizer->tokenBytes(token) : std::string();
    // A reference is usually spread over several tokens, so it is read from collected text. The
    // text is cut to 64 bytes only after it passes 128, which avoids moving it on every token.
    m_text += bytes;
    constexpr std::size_t kKeep = 64; // a reference is shorter than this
    if (m_text.size() > 2 * kKeep)
        m_text.erase(0, m_text.size() - kKeep);
    if (m_citedVerse) {
        if (m_corpus->opensQuotation(token)) {
            m_opening = m_corpus->quoteOpening(*m_citedVerse);
            m_openingAt = 0;
            m_citedVerse.reset();
            return;
        }
        // "Psalm 46:1 says, "…" cites ahead; "(Psalm 46:1)" and a reference a sentence
        // before cite something else.
        m_sinceCited += bytes.size();
        if (m_sinceCited > 24 || bytes.find_first_of(")\n") != std::string::npos)
            m_citedVerse.reset();
    }
    // A reference ends in a digit, so other tokens cannot complete one. Each further digit reads
    // it again: after "46:1" a token "0" changes the cited verse from 1 to 10.
    if (bytes.find_first_of("0123456789") == std::string::npos)
        return;
    if (const auto verse = m_references->citedAtEnd(m_text))
        if (const auto start = m_corpus->verseStart(verse->book, verse->chapter, verse->verse)) {
            m_citedVerse = start;
            m_sinceCited = 0;
        }
}

// Drafts from the quotation state alone: a citation after a finished quotation, the rest of an
// expected opening and its verse, or the places being followed. The result is empty when none of
// these is active.
Draft Drafter::quotationDraft(int maxTokens) const
{
    Draft draft;
    if (!m_citation.empty() && m_places.empty() && m_opening.tokens.empty()) {
        // " (Matthew 6:26)": as the reply most often cites right after the closing mark.
        draft.source = Draft::Source::Citation;
        draft.tokens = m_tokenizer->encode(" (" + m_citation + ")", false);
        if (m_citationAge == 2 && !draft.tokens.empty())
            draft.tokens.erase(draft.tokens.begin()); // the quotation mark came first: " (" next
        if (draft.tokens.size() > std::size_t(maxTokens))
            draft.tokens.resize(std::size_t(maxTokens));
        return draft;
    }
    if (!m_opening.tokens.empty()) {
        draft.source = Draft::Source::Reference;
        draft.tokens.assign(m_opening.tokens.begin() + std::ptrdiff_t(m_openingAt), m_opening.tokens.end());
        if (draft.tokens.size() > std::size_t(maxTokens))
            draft.tokens.resize(std::size_t(maxTokens));
        for (std::uint32_t p = m_opening.rest;
             draft.tokens.size() < std::size_t(maxTokens) && m_corpus->token(p) != LookupCorpus::kSeparator; ++p) {
            // nextVerse is the index in the draft of the first token that begins another verse,
            // and SIZE_MAX means there is none. With one opening token left and a new verse three
            // tokens after rest, it is 4. The policy uses a separate rate at that index.
            if (m_corpus->startsVerse(p) && draft.nextVerse == SIZE_MAX)
                draft.nextVerse = draft.tokens.size();
            draft.tokens.push_back(m_corpus->token(p));
        }
        return draft;
    }
    if (m_places.empty())
        return draft;
    // Where the places disagree, the token most of them expect, while it has the share asked.
    std::vector<std::uint32_t> places = m_places;
    std::vector<TokenId> next;
    for (int i = 0; i < maxTokens && !places.empty(); ++i) {
        next.clear();
        for (std::uint32_t p : places)
            next.push_back(m_corpus->token(p));
        TokenId best = LookupCorpus::kSeparator;
        std::size_t bestCount = 0;
        for (std::size_t a = 0; a < next.size(); ++a) {
            // Each distinct token is counted once, at its first occurrence, and places that stand
            // at a separator have no vote.
            if (next[a] == LookupCorpus::kSeparator || (a > 0 && std::find(next.begin(), next.begin() + std::ptrdiff_t(a), next[a]) != next.begin() + std::ptrdiff_t(a)))
                continue;
            const std::size_t count = std::size_t(std::count(next.begin() + std::ptrdiff_t(a), next.end(), next[a]));
            if (count > bestCount) {
                best = next[a];
                bestCount = count;
            }
        }
        // With three places, two expecting the same token and minShare 0.6, the share is 0.67 and
        // the token is drafted. The third place is then dropped, and the next share is taken of
        // two.
        if (bestCount == 0 || double(bestCount) < double(m_options.minShare) * double(places.size()))
            break;
        std::size_t kept = 0;
        bool startsVerse = false;
        for (std::size_t a = 0; a < places.size(); ++a)
            if (next[a] == best) {
                startsVerse = startsVerse || m_corpus->startsVerse(places[a]);
                places[kept++] = places[a] + 1;
            }
        places.resize(kept);
        if (startsVerse && draft.nextVerse == SIZE_MAX)
            draft.nextVerse = draft.tokens.size();
        draft.tokens.push_back(best);
    }
    if (!draft.tokens.empty()) {
        draft.source = Draft::Source::Verse;
        draft.matchLength = m_quoted;
    }
    return draft;
}

// Chooses between the quotation, an earlier occurrence in the request or reply, and the corpus. It
// changes no state, so it can be called again between pushes. Without tokens or room the draft is
// empty.
Draft Drafter::draft(int maxTokens) const
{
    Draft best;
    if (maxTokens <= 0 || m_tokens.empty())
        return best;
    Draft quotation = m_corpus ? quotationDraft(maxTokens) : Draft {};
    const std::size_t n = m_tokens.size();
    // Longest n-gram first. After a b c a b with maxMatch 2, the ending a b was last followed at
    // position 2, so the draft is c a b, cut to maxTokens.
    for (int length = std::min<int>(m_options.maxMatch, int(n)); length >= 1; --length) {
        const auto found = m_grams.find(gramKey(n, length));
        if (found == m_grams.end())
            continue;
        const std::size_t e = found->second;
        if (e >= n || e < std::size_t(length)
            || !std::equal(m_tokens.begin() + std::ptrdiff_t(e) - length,
                m_tokens.begin() + std::ptrdiff_t(e), m_tokens.end() - length))
            continue; // a hash collision
        best.source = Draft::Source::Request;
        best.matchLength = length;
        const std::size_t stop = std::min(n, e + std::size_t(maxTokens));
        best.tokens.assign(m_tokens.begin() + std::ptrdiff_t(e), m_tokens.begin() + std::ptrdiff_t(stop));
        break;
    }
    // The verse being quoted, unless the reply repeats its own words for longer.
    if (!quotation.tokens.empty()
        && (quotation.source != Draft::Source::Verse || quotation.matchLength > best.matchLength))
        return quotation;
    if (m_corpus) {
        const LookupCorpus::Match match = m_corpus->longestMatch(m_tokens, m_options.maxMatch);
        // The corpus has to match longer than the request did, and must also offer a continuation;
        // otherwise the earlier draft stands.
        if (match.length > best.matchLength) {
            Draft corpus;
            corpus.source = Draft::Source::Corpus;
            corpus.matchLength = match.length;
            m_corpus->continuation(match, maxTokens, m_options.minShare, corpus.tokens);
            if (!corpus.tokens.empty())
                best = std::move(corpus);
        }
    }
    return best;
}

DraftPolicy::DraftPolicy()
{
    // A quotation that has matched a verse word for word for a while is likely to go on: its
    // first drafts are checked further than a fresh n-gram's, until the rates seen take over.
    constexpr double kQuotationPrior[] = { 0.5, 0.6, 0.75, 0.85, 0.9, 0.93, 0.95 };
    // Each prior weighs as much as two trials: 0.85 is entered as 1.7 accepted of 2. Real results
    // outweigh it after a few drafts.
    for (std::size_t i = 0; i < std::size(kQuotationPrior); ++i)
        m_rates[16 + i] = { 2 * kQuotationPrior[i], 2 };
    m_rates[23] = { 2 * 0.8, 2 }; // the verse a reference just before cites
}

// Sorts drafts into groups with their own acceptance rate: 0 to 7 for the request and 8 to 15 for
// the corpus by match length, 16 to 22 for followed verses, 23 for a reference and 24 for a
// citation. A corpus match of 12 is clamped to 8 and lands in 15; a verse followed for 10 tokens
// lands in 19.
int DraftPolicy::bucket(const Draft& draft)
{
    switch (draft.source) {
    case Draft::Source::Verse: {
        // A quotation followed longer is more likely to go on: its own rates by length.
        static constexpr int kAtLeast[] = { 0, 4, 6, 9, 13, 21, 33 };
        int b = 0;
        while (b + 1 < int(std::size(kAtLeast)) && draft.matchLength >= kAtLeast[b + 1])
            ++b;
        return 16 + b;
    }
    case Draft::Source::Reference:
        return 23;
    case Draft::Source::Citation:
        return 24;
    default:
        return (draft.source == Draft::Source::Corpus ? 8 : 0) + std::clamp(draft.matchLength, 1, 8) - 1;
    }
}

// Picks the draft length with the most expected tokens per unit of time; 0 means plain decoding is
// expected to be as good or better. At a rate of 0.5 and the unmeasured cost of 3% per token,
// lengths 3, 4 and 5 give 1.720, 1.730 and 1.712, so 4 is chosen.
int DraftPolicy::choose(const Draft& draft) const
{
    if (draft.tokens.empty())
        return 0;
    auto rateOf = [](const Rate& rate) { return std::clamp(rate.accepted / rate.trials, 0.0, 0.999); };
    const double a = rateOf(m_rates[std::size_t(bucket(draft))]);
    const double b = rateOf(m_rates[kNextVerseBucket]);
    const int longest = std::min<int>(int(draft.tokens.size()), kMaxPass - 1);
    int best = 0;
    double bestValue = 1.0, expected = 1.0, power = 1.0;
    for (int k = 1; k <= longest; ++k) {
        // A draft counts only if all before it were accepted, so the chances multiply. The step
        // into a new verse uses its own rate.
        power *= std::size_t(k - 1) == draft.nextVerse ? b : a;
        expected += power;
        const double value = expected / relativeCost(1 + k);
        if (value > bestValue) {
            best = k;
            bestValue = value;
        }
    }
    return best;
}

// Updates the rates after a pass and must be given the draft that was checked, since the group is
// worked out from it again. With k = 4 and 2 accepted, 3 were tested: two hits and one miss. The
// fourth says nothing and is left out.
void DraftPolicy::record(const Draft& draft, int k, int accepted)
{
    if (k <= 0)
        return;
    // Draft i is only put to the test when every one before it was accepted; the first token
    // of the next verse counts toward the rate of going on into it.
    constexpr double kDecay = 0.98;
    const int tested = std::min(accepted + 1, k);
    const bool boundaryTested = draft.nextVerse < std::size_t(tested);
    const bool boundaryAccepted = draft.nextVerse < std::size_t(accepted);
    Rate& rate = m_rates[std::size_t(bucket(draft))];
    // The decay of 0.98 for each recorded pass gives the rates a memory of roughly 50 passes, so
    // they adapt when the text changes character.
    rate.accepted = rate.accepted * kDecay + accepted - int(boundaryAccepted);
    rate.trials = rate.trials * kDecay + tested - int(boundaryTested);
    if (boundaryTested) {
        Rate& next = m_rates[kNextVerseBucket];
        next.accepted = next.accepted * kDecay + int(boundaryAccepted);
        next.trials = next.trials * kDecay + 1;
    }
}

void DraftPolicy::notePass(int n, double seconds)
{
    // Written as a negation so that a time that is not a number is refused too.
    if (n < 1 || n > kMaxPass || !(seconds > 0))
        return;
    double& average = m_seconds[std::size_t(n)];
    // Zero stands for a size not measured yet, so the first time is taken whole. Later ones move
    // the average by a fifth: 10 ms followed by 20 ms gives 12 ms.
    average = average == 0 ? seconds : 0.8 * average + 0.2 * seconds;
}

bool DraftPolicy::measured(int n) const
{
    return n >= 1 && n <= kMaxPass && m_seconds[std::size_t(n)] > 0;
}

// Estimates how long a pass of n tokens takes compared with a pass of one. It uses the measured
// time if there is one, then an estimate from neighbouring sizes, and a fixed 3% per extra token
// while too little is known: size 5 then costs 1.12.
double DraftPolicy::relativeCost(int n) const
{
    constexpr double kPriorPerToken = 0.03;
    if (n <= 1)
        return 1.0;
    const double one = m_seconds[1];
    if (one == 0)
        return 1.0 + kPriorPerToken * (n - 1);
    // A longer pass does more work: a measurement below one pass is noise.
    if (n <= kMaxPass && m_seconds[std::size_t(n)] > 0)
        return std::max(1.0, m_seconds[std::size_t(n)] / one);
    // Linear between the nearest measured sizes; past the largest, along the last two.
    int below = 1, above = 0;
    for (int i = 2; i <= kMaxPass; ++i) {
        if (m_seconds[std::size_t(i)] == 0)
            continue;
        if (i < n)
            below = i;
        else if (above == 0)
            above = i;
    }
    // Nothing larger was measured, so the line through the last two sizes is extended. With 10 ms
    // at size 1 and 13 ms at size 4 the slope is 1 ms, and size 6 costs 15 / 10 = 1.5. If only
    // size 1 is known, there is no slope and the fixed estimate is used.
    if (above == 0) {
        int previous = 0;
        for (int i = below - 1; i >= 1 && previous == 0; --i)
            if (m_seconds[std::size_t(i)] > 0)
                previous = i;
        if (previous == 0)
            return 1.0 + kPriorPerToken * (n - 1);
        const double slope
            = (m_seconds[std::size_t(below)] - m_seconds[std::size_t(previous)]) / (below - previous);
        return std::max(1.0, (m_seconds[std::size_t(below)] + slope * (n - below)) / one);
    }
    // Between two measured sizes: with 10 ms at size 1 and 14 ms at size 5, size 3 is put at 12
    // ms, a cost of 1.2.
    const double lo = m_seconds[std::size_t(below)], hi = m_seconds[std::size_t(above)];
    return std::max(1.0, (lo + (hi - lo) * double(n - below) / double(above - below)) / one);
}

} // namespace orisona
