#include "orisona/lookup.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace orisona {

LookupCorpus::LookupCorpus(std::vector<TokenId> tokens)
    : m_tokens(std::move(tokens))
{
    const auto started = std::chrono::steady_clock::now();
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
    for (TokenId t : m_tokens)
        if (t != kSeparator)
            ++m_bucketStart[std::size_t(t) + 1];
    for (std::size_t i = 1; i < m_bucketStart.size(); ++i)
        m_bucketStart[i] += m_bucketStart[i - 1];
    m_suffixes.resize(m_bucketStart.back());
    std::vector<std::uint32_t> fill(m_bucketStart.begin(), m_bucketStart.end() - 1);
    for (std::uint32_t p = 0; p < m_tokens.size(); ++p)
        if (m_tokens[p] != kSeparator)
            m_suffixes[fill[std::size_t(m_tokens[p])]++] = p;

    const std::uint32_t n = std::uint32_t(m_tokens.size());
    auto token = [&](std::uint32_t p) { return p < n ? m_tokens[p] : kSeparator; };
    // Ordered by up to kSortDepth tokens; a separator ends a suffix; ties by position, so the
    // order (and every draft) is the same on every run.
    auto less = [&](std::uint32_t a, std::uint32_t b) {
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
    corpus->m_buildSeconds
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return corpus;
}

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

std::size_t LookupCorpus::memoryBytes() const
{
    return m_tokens.capacity() * sizeof(TokenId) + m_suffixes.capacity() * sizeof(std::uint32_t)
        + m_bucketStart.capacity() * sizeof(std::uint32_t);
}

TokenId LookupCorpus::at(std::uint32_t row, int offset) const
{
    const std::size_t p = std::size_t(m_suffixes[row]) + std::size_t(offset);
    return p < m_tokens.size() ? m_tokens[p] : kSeparator;
}

LookupCorpus::Match LookupCorpus::longestMatch(std::span<const TokenId> context, int maxMatch) const
{
    const int longest = std::min({ maxMatch, kSortDepth / 2, int(context.size()) });
    for (int length = longest; length >= 1; --length) {
        const auto pattern = context.last(std::size_t(length));
        if (pattern[0] < 0 || std::size_t(pattern[0]) + 1 >= m_bucketStart.size())
            continue;
        std::uint32_t begin = m_bucketStart[std::size_t(pattern[0])];
        std::uint32_t end = m_bucketStart[std::size_t(pattern[0]) + 1];
        // Narrow the bucket one offset at a time: rows that agree on offsets < d are ordered by d.
        for (int d = 1; d < length && begin < end; ++d) {
            const TokenId want = pattern[std::size_t(d)];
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
            std::uint32_t lo = row, hi = end;
            while (lo < hi) {
                const std::uint32_t mid = lo + (hi - lo) / 2;
                if (at(mid, offset) == token)
                    lo = mid + 1;
                else
                    hi = mid;
            }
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
    : m_corpus(std::move(corpus))
    , m_options(options)
{
    m_options.maxMatch = std::max(1, m_options.maxMatch);
}

std::uint64_t Drafter::gramKey(std::size_t end, int length) const
{
    std::uint64_t h = 0x9E3779B97F4A7C15ull * std::uint64_t(length);
    for (std::size_t i = end - std::size_t(length); i < end; ++i) {
        h ^= std::uint64_t(std::uint32_t(m_tokens[i])) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    }
    return h;
}

void Drafter::reset(std::span<const TokenId> tokens)
{
    m_tokens.clear();
    m_grams.clear();
    m_tokens.reserve(tokens.size() + 1024);
    m_grams.reserve(tokens.size() * std::size_t(m_options.maxMatch) + 1024);
    for (TokenId t : tokens)
        push(t);
}

void Drafter::push(TokenId token)
{
    // The n-grams that end here now have a token after them.
    const std::size_t end = m_tokens.size();
    for (int length = 1; length <= m_options.maxMatch && std::size_t(length) <= end; ++length)
        m_grams[gramKey(end, length)] = std::uint32_t(end);
    m_tokens.push_back(token);
}

Draft Drafter::draft(int maxTokens) const
{
    Draft best;
    if (maxTokens <= 0 || m_tokens.empty())
        return best;
    const std::size_t n = m_tokens.size();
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
    if (m_corpus) {
        const LookupCorpus::Match match = m_corpus->longestMatch(m_tokens, m_options.maxMatch);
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

int DraftPolicy::bucket(const Draft& draft)
{
    const int length = std::clamp(draft.matchLength, 1, 8);
    return (draft.source == Draft::Source::Corpus ? 8 : 0) + length - 1;
}

int DraftPolicy::choose(const Draft& draft) const
{
    if (draft.tokens.empty())
        return 0;
    const Rate& rate = m_rates[std::size_t(bucket(draft))];
    const double a = std::clamp(rate.accepted / rate.trials, 0.0, 0.999);
    const int longest = std::min<int>(int(draft.tokens.size()), kMaxPass - 1);
    int best = 0;
    double bestValue = 1.0, expected = 1.0, power = 1.0;
    for (int k = 1; k <= longest; ++k) {
        power *= a;
        expected += power;
        const double value = expected / relativeCost(1 + k);
        if (value > bestValue) {
            best = k;
            bestValue = value;
        }
    }
    return best;
}

void DraftPolicy::record(const Draft& draft, int k, int accepted)
{
    if (k <= 0)
        return;
    // Draft i is only put to the test when every one before it was accepted.
    constexpr double kDecay = 0.98;
    Rate& rate = m_rates[std::size_t(bucket(draft))];
    rate.accepted = rate.accepted * kDecay + accepted;
    rate.trials = rate.trials * kDecay + std::min(accepted + 1, k);
}

void DraftPolicy::notePass(int n, double seconds)
{
    if (n < 1 || n > kMaxPass || !(seconds > 0))
        return;
    double& average = m_seconds[std::size_t(n)];
    average = average == 0 ? seconds : 0.8 * average + 0.2 * seconds;
}

bool DraftPolicy::measured(int n) const
{
    return n >= 1 && n <= kMaxPass && m_seconds[std::size_t(n)] > 0;
}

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
    const double lo = m_seconds[std::size_t(below)], hi = m_seconds[std::size_t(above)];
    return std::max(1.0, (lo + (hi - lo) * double(n - below) / double(above - below)) / one);
}

} // namespace orisona
