// The drafter on small token tables: longest matches in the corpus and the request, the
// share threshold, separators, and the policy that picks how many drafts a pass checks.
#include "orisona/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orisona {
namespace {

constexpr TokenId S = LookupCorpus::kSeparator;

// Two "verses" sharing "1 2 3", one of them twice with the same continuation, one with another:
//   1 2 3 4 5 | 1 2 3 4 5 | 1 2 3 9 | 7 7 7 8 | 6
const std::vector<TokenId> kCorpus = { 1, 2, 3, 4, 5, S, 1, 2, 3, 4, 5, S, 1, 2, 3, 9, S, 7, 7, 7, 8, S, 6 };

struct DraftCase {
    const char* name;
    std::vector<TokenId> request; // what the request holds so far
    int maxTokens;
    float minShare;
    Draft::Source source;
    int matchLength;
    std::vector<TokenId> expected;
};

class DrafterTable : public testing::TestWithParam<DraftCase> { };

TEST_P(DrafterTable, Drafts)
{
    const DraftCase& c = GetParam();
    auto corpus = std::make_shared<LookupCorpus>(kCorpus);
    DrafterOptions options;
    options.minShare = c.minShare;
    Drafter drafter(corpus, options);
    drafter.reset(c.request);
    const Draft draft = drafter.draft(c.maxTokens);
    EXPECT_EQ(draft.source, c.source);
    EXPECT_EQ(draft.matchLength, c.matchLength);
    EXPECT_EQ(draft.tokens, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lookups, DrafterTable,
    testing::Values(
        // "1 2 3" continues with 4 twice and 9 once: 4 has 2/3 of them, then 5 is certain, then
        // the passage ends.
        DraftCase { "corpus_majority", { 42, 1, 2, 3 }, 8, 0.5f, Draft::Source::Corpus, 3, { 4, 5 } },
        DraftCase { "corpus_capped", { 42, 1, 2, 3 }, 1, 0.5f, Draft::Source::Corpus, 3, { 4 } },
        // A share of 2/3 is below 0.7: nothing worth drafting.
        DraftCase { "corpus_below_share", { 42, 1, 2, 3 }, 8, 0.7f, Draft::Source::None, 0, {} },
        // "3 9" occurs once; the longer context "2 3 9" too: a certain continuation is empty (the
        // passage ends), so nothing.
        DraftCase { "corpus_passage_end", { 2, 3, 9 }, 8, 0.5f, Draft::Source::None, 0, {} },
        // The request matches "7 7" (it holds 7 7 7 itself); the corpus matches all three 7s.
        DraftCase { "corpus_longest_suffix", { 5, 7, 7, 7 }, 4, 0.5f, Draft::Source::Corpus, 3, { 8 } },
        DraftCase { "corpus_short_context", { 6 }, 4, 0.5f, Draft::Source::None, 0, {} },
        // The request repeats itself: "10 11" was followed by "12 13"; longer than any corpus match.
        DraftCase { "request_repeat", { 10, 11, 12, 13, 99, 10, 11 }, 8, 0.5f, Draft::Source::Request, 2,
            { 12, 13, 99, 10, 11 } },
        // The latest occurrence wins, and the draft stops at the end of what exists.
        DraftCase {
            "request_latest", { 5, 6, 1, 5, 6, 2, 5, 6 }, 8, 0.5f, Draft::Source::Request, 2, { 2, 5, 6 } },
        // Equal match lengths: the request's wording is preferred over the corpus.
        DraftCase {
            "request_wins_tie", { 1, 2, 3, 7, 1, 2, 3 }, 2, 0.5f, Draft::Source::Request, 3, { 7, 1 } },
        // A longer match in the corpus beats a shorter one in the request.
        DraftCase { "corpus_longer", { 3, 77, 1, 2, 3 }, 2, 0.5f, Draft::Source::Corpus, 3, { 4, 5 } },
        DraftCase { "nothing", { 50, 51 }, 8, 0.5f, Draft::Source::None, 0, {} },
        DraftCase { "empty_request", {}, 8, 0.5f, Draft::Source::None, 0, {} }),
    [](const testing::TestParamInfo<DraftCase>& info) { return std::string(info.param.name); });

TEST(LookupCorpus, MatchesStopAtSeparatorsAndRespectTheBound)
{
    LookupCorpus corpus(kCorpus);
    EXPECT_EQ(corpus.tokenCount(), kCorpus.size());
    // "5 1" spans a separator in the corpus: only "1" matches.
    const std::vector<TokenId> context = { 5, 1 };
    const auto match = corpus.longestMatch(context, 8);
    EXPECT_EQ(match.length, 1);
    EXPECT_EQ(match.end - match.begin, 3u);
    // maxMatch bounds the suffix tried.
    const std::vector<TokenId> longer = { 1, 2, 3 };
    EXPECT_EQ(corpus.longestMatch(longer, 2).length, 2);
    // Ids the corpus never saw (and beyond its largest id) match nothing.
    const std::vector<TokenId> unknown = { 1000000 };
    EXPECT_EQ(corpus.longestMatch(unknown, 8).length, 0);
    EXPECT_THROW(LookupCorpus({ 1, -5 }), std::invalid_argument);
}

TEST(LookupCorpus, BiblePassagesAreChapters)
{
    const auto passages = LookupCorpus::biblePassages(
        R"([{"a":"Gen","c":[["In the beginning.","And the earth."],["Thus the heavens."]]},{"a":"Jn","c":[["Jesus wept."]]}])");
    EXPECT_EQ(passages,
        (std::vector<std::string> {
            "In the beginning. And the earth.", "Thus the heavens.", "Jesus wept." }));
    EXPECT_THROW(LookupCorpus::biblePassages(R"({"a": 1})"), std::runtime_error);
    EXPECT_THROW(LookupCorpus::biblePassages("[{"), std::runtime_error);
}

TEST(DraftPolicy, ChoosesFromRatesAndMeasuredCosts)
{
    Draft draft;
    draft.source = Draft::Source::Corpus;
    draft.matchLength = 4;
    draft.tokens = std::vector<TokenId>(16, 1);
    DraftPolicy policy;
    // Cheap passes and an untried bucket: several drafts are worth checking.
    policy.notePass(1, 0.050);
    policy.notePass(2, 0.051);
    policy.notePass(4, 0.053);
    policy.notePass(8, 0.060);
    policy.notePass(16, 0.080);
    EXPECT_NEAR(policy.relativeCost(6), (0.053 + (0.060 - 0.053) / 2) / 0.050, 1e-9);
    EXPECT_NEAR(policy.relativeCost(17), (0.080 + (0.080 - 0.060) / 8) / 0.050, 1e-9);
    const int first = policy.choose(draft);
    EXPECT_GT(first, 1);
    // Drafts of this kind that always fail: soon none are checked.
    for (int i = 0; i < 30; ++i)
        policy.record(draft, std::max(1, policy.choose(draft)), 0);
    EXPECT_EQ(policy.choose(draft), 0);
    // Another bucket is unaffected; one that always succeeds drafts as far as it can.
    draft.matchLength = 7;
    for (int i = 0; i < 10; ++i)
        policy.record(draft, 16, 16);
    EXPECT_EQ(policy.choose(draft), 16);
    // Expensive passes: not worth it even at a good rate.
    DraftPolicy slow;
    slow.notePass(1, 0.050);
    slow.notePass(2, 0.100);
    slow.notePass(16, 0.800);
    draft.matchLength = 1;
    EXPECT_EQ(slow.choose(draft), 0);
    draft.tokens.clear();
    EXPECT_EQ(policy.choose(draft), 0);
}

} // namespace
} // namespace orisona
