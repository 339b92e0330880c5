// Lookup decoding on the tiny models: the same tokens, text and cache as plain decoding,
// greedy and with one seed, whatever the drafts are (the reply itself, so that most are
// accepted; the reply with some tokens changed, so that passes end in a rejection; verses);
// the same token frequencies over many seeds; a cancel inside a pass.
#include "orisona/generator.h"
#include "orisona/lookup.h"
#include "orisona/session.h"
#include "orisona/tokenizer.h"

#include "tinymodels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace orisona {
namespace {

using testing_support::tinyModel;

const std::vector<std::string> kVerses = {
    "For God so loved the world, that he gave his only begotten Son, that whosoever believeth in him "
    "should not perish, but have everlasting life.",
    "The LORD is my shepherd; I shall not want.",
    "In the beginning was the Word, and the Word was with God, and the Word was God.",
};

struct Prompt {
    const char* name;
    std::vector<Message> messages;
};

const std::vector<Prompt> kPrompts = {
    { "question", { { "system", "Be brief." }, { "user", "What is grace?" } } },
    { "quote",
        { { "system", "You are a gentle companion for Bible study." },
            { "user", "Say John 3:16: For God so loved the world, that he gave his only begotten Son." } } },
    { "follow_up",
        { { "system", "Be brief." }, { "user", "Who is my shepherd?" },
            { "assistant", "The LORD is my shepherd; I shall not want." }, { "user", "And then?" } } },
};

// Bible: the verses and the reply as a Bible with a verse index (the reply's text its last
// verse), with references read, so that quotations are followed and citations drafted.
enum class Drafts { Verses, Reply, ReplyWithErrors, Bible };

struct Outcome {
    GenerationResult result;
    std::string text;
    std::vector<TokenId> cache;
    std::vector<float> nextLogits; // after a follow-up token: checks the cached rows themselves
};

Outcome runOnce(const std::shared_ptr<const Model>& model, const std::vector<Message>& messages,
    GenerationOptions options)
{
    Session session(model);
    Outcome run;
    options.date = CalendarDate { 2026, 3, 5 };
    run.result = generate(session, messages, options, [&](std::string_view piece) { run.text += piece; });
    run.cache = session.tokens();
    std::vector<TokenId> next = session.tokens();
    next.push_back(run.result.tokens.back());
    next.push_back(model->config().bosTokenId);
    const auto logits = session.prefill(next);
    run.nextLogits.assign(logits.begin(), logits.end());
    return run;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::shared_ptr<const LookupCorpus> corpusFor(
    Drafts drafts, const Model& model, const std::vector<TokenId>& reply)
{
    if (drafts == Drafts::Verses)
        return LookupCorpus::fromPassages(*model.tokenizer(), kVerses);
    if (drafts == Drafts::Bible) {
        std::string json = R"([{"a":"Gen","c":[[)";
        for (const std::string& verse : kVerses)
            json += jsonString(verse) + ",";
        json += jsonString(model.tokenizer()->decode(reply, /*skipSpecialTokens=*/true)) + "]]}]";
        return LookupCorpus::fromBible(*model.tokenizer(), json);
    }
    std::vector<TokenId> tokens = reply;
    if (drafts == Drafts::ReplyWithErrors)
        for (std::size_t i = 3; i < tokens.size(); i += 5)
            tokens[i] = (tokens[i] + 1) % model.config().vocabSize;
    return std::make_shared<LookupCorpus>(std::move(tokens));
}

class LookupEquality : public testing::TestWithParam<std::tuple<std::string, float, Drafts>> { };

TEST_P(LookupEquality, SameOutputAsPlainDecoding)
{
    const auto& [shape, temperature, drafts] = GetParam();
    const auto dir = tinyModel(shape);
    REQUIRE_MODEL(dir);
    auto model = Model::load(dir);
    int accepted = 0;
    for (const Prompt& prompt : kPrompts) {
        SCOPED_TRACE(prompt.name);
        GenerationOptions options;
        options.temperature = temperature;
        options.seed = 1234;
        options.maxSteps = 40;
        options.lookup = false;
        const Outcome plain = runOnce(model, prompt.messages, options);
        ASSERT_EQ(plain.result.passes, plain.result.generatedTokens - 1);

        options.lookup = true;
        options.lookupCorpus = corpusFor(drafts, *model, plain.result.tokens);
        if (drafts == Drafts::Bible)
            options.verseReferences
                = std::make_shared<NamedBookReferences>(std::vector<std::vector<std::string>> { { "Genesis", "John" } });
        const Outcome lookup = runOnce(model, prompt.messages, options);
        EXPECT_EQ(lookup.result.tokens, plain.result.tokens);
        EXPECT_EQ(lookup.text, plain.text);
        EXPECT_EQ(lookup.result.stopReason, plain.result.stopReason);
        EXPECT_EQ(lookup.cache, plain.cache) << "the cache holds what plain decoding leaves";
        EXPECT_EQ(lookup.nextLogits, plain.nextLogits) << "rows of rejected drafts were dropped";
        EXPECT_EQ(lookup.result.passes + lookup.result.acceptedTokens, lookup.result.generatedTokens - 1);
        accepted += lookup.result.acceptedTokens;
    }
    // The reply as its own corpus must be accepted at least in part: the multi-token path ran.
    if (drafts == Drafts::Reply || drafts == Drafts::ReplyWithErrors) {
        EXPECT_GT(accepted, 0);
    }
}

std::string equalityName(const testing::TestParamInfo<LookupEquality::ParamType>& info)
{
    std::string name = std::get<0>(info.param);
    for (char& c : name)
        if (c == '-')
            c = '_';
    const char* drafts[] = { "verses", "reply", "reply_with_errors", "bible" };
    return name + (std::get<1>(info.param) > 0 ? "_seeded_" : "_greedy_")
        + drafts[int(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Models, LookupEquality,
    testing::Combine(testing::Values("gqa", "mha", "dense-head"), testing::Values(0.0f, 0.8f),
        testing::Values(Drafts::Verses, Drafts::Reply, Drafts::ReplyWithErrors, Drafts::Bible)),
    equalityName);

// Puts the policy's pass costs back to those of a model whose passes are bound by reading its
// weights (3 % a token). A tiny model's passes cost in proportion to their tokens and are timed on
// a shared machine, so left to its own timings the policy drafts more or less from run to run;
// how long the drafts are is not what the tests below are about.
void pinPassCosts(DraftPolicy& policy)
{
    for (int round = 0; round < 40; ++round)
        for (int n = 1; n <= DraftPolicy::kMaxPass; ++n)
            policy.notePass(n, 1e-3 * (1.0 + 0.03 * (n - 1)));
}

// Over many seeds, the tokens drawn with lookup have the frequencies of plain decoding. The
// seeds differ between the two sides, so this does not rest on the identical-seed property.
TEST(LookupDecoding, TokenFrequenciesMatchPlainDecoding)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = Model::load(dir);
    const std::vector<Message> messages = { { "system", "Be brief." }, { "user", "What is grace?" } };
    Session session(model);
    constexpr int kRuns = 600;
    constexpr int kSteps = 6;
    GenerationOptions options;
    options.temperature = 0.8f;
    options.maxSteps = kSteps;
    options.date = CalendarDate { 2026, 3, 5 };
    // Drafts from a few earlier samples: often right, often wrong.
    std::vector<TokenId> seen;
    options.lookup = false;
    for (int i = 0; i < 100; ++i) {
        options.seed = 100000 + i;
        const auto r = generate(session, messages, options, {});
        seen.insert(seen.end(), r.tokens.begin(), r.tokens.end());
        seen.push_back(LookupCorpus::kSeparator);
    }
    auto corpus = std::make_shared<LookupCorpus>(seen);

    // Counts of (step, token) for each side.
    std::map<std::pair<int, TokenId>, int> counts[2];
    int accepted = 0;
    for (int side = 0; side < 2; ++side) {
        options.lookup = side == 1;
        options.lookupCorpus = side == 1 ? corpus : nullptr;
        DraftPolicy policy;
        options.draftPolicy = &policy;
        for (int i = 0; i < kRuns; ++i) {
            options.seed = std::uint64_t(side * kRuns + i + 1);
            pinPassCosts(policy);
            const auto r = generate(session, messages, options, {});
            if (side == 0) {
                ASSERT_EQ(r.draftedTokens, 0) << "lookup off drafts nothing, even with a policy at hand";
            }
            accepted += r.acceptedTokens;
            for (std::size_t step = 0; step < r.tokens.size(); ++step)
                ++counts[side][{ int(step), r.tokens[step] }];
        }
    }
    ASSERT_GT(accepted, kRuns / 10) << "drafts were accepted often enough to matter";
    // Two-sample chi-square over the bins with enough counts; the rest pooled per step.
    std::map<std::pair<int, TokenId>, int> keys;
    for (const auto& side : counts)
        for (const auto& [key, n] : side)
            keys[key] += n;
    double chi = 0;
    int bins = 0;
    std::map<int, std::pair<int, int>> pooled;
    for (const auto& [key, total] : keys) {
        const int a = counts[0][key], b = counts[1][key];
        if (total < 20) {
            pooled[key.first].first += a;
            pooled[key.first].second += b;
            continue;
        }
        chi += double(a - b) * double(a - b) / double(a + b);
        ++bins;
    }
    for (const auto& [step, ab] : pooled)
        if (ab.first + ab.second > 0) {
            chi += double(ab.first - ab.second) * double(ab.first - ab.second) / double(ab.first + ab.second);
            ++bins;
        }
    // Equal sample sizes: chi ~ chi-square with bins - kSteps degrees of freedom. Reject at
    // p < 0.001 (Wilson-Hilferty for the critical value).
    const double df = double(bins - kSteps);
    ASSERT_GT(df, 10) << "too few distinct tokens for the check";
    const double z = 3.09;
    const double critical = df * std::pow(1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df)), 3);
    EXPECT_LT(chi, critical) << "bins " << bins;
    RecordProperty("accepted", accepted);
    RecordProperty("bins", bins);
}

// A cancel set while the tokens of one pass are handed out stops right after that token; the
// cache is what plain decoding leaves (every token but the last sampled one), so a follow-up
// reuses it. A cancel during the pass itself adds nothing.
TEST(LookupDecoding, CancelInsideAPass)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = Model::load(dir);
    const std::vector<Message> messages = { { "system", "Be brief." }, { "user", "What is grace?" } };
    GenerationOptions options;
    options.maxSteps = 30;
    options.date = CalendarDate { 2026, 3, 5 };
    options.lookup = false;
    Session plainSession(model);
    const auto plain = generate(plainSession, messages, options, {});
    ASSERT_EQ(plain.tokens.size(), 30u);

    // Drafts that are always right: passes of many tokens.
    options.lookup = true;
    options.lookupCorpus = std::make_shared<LookupCorpus>(plain.tokens);
    for (const int stopAt : { 1, 5, 12 }) {
        SCOPED_TRACE(stopAt);
        Session session(model);
        std::stop_source cancel;
        options.cancel = cancel.get_token();
        int seen = 0;
        const auto prompt = promptTokens(*model, messages, options.date);
        const auto r = generateTokens(session, prompt, options, {}, [&](TokenId, std::span<const float>) {
            if (++seen == stopAt)
                cancel.request_stop();
        });
        EXPECT_EQ(r.stopReason, StopReason::Cancelled);
        if (stopAt > 2) {
            EXPECT_GT(r.acceptedTokens, 0);
        }
        ASSERT_EQ(r.tokens.size(), std::size_t(stopAt));
        EXPECT_TRUE(std::equal(r.tokens.begin(), r.tokens.end(), plain.tokens.begin()));
        EXPECT_EQ(session.tokens().size(), prompt.size() + std::size_t(stopAt) - 1);
        EXPECT_TRUE(std::equal(session.tokens().begin() + std::ptrdiff_t(prompt.size()),
            session.tokens().end(), plain.tokens.begin()));
    }

    Session session(model);
    const auto prompt = promptTokens(*model, messages, options.date);
    session.prefill(prompt);
    std::stop_source cancel;
    cancel.request_stop();
    const std::vector<TokenId> pass(plain.tokens.begin(), plain.tokens.begin() + 6);
    EXPECT_TRUE(session.decodeMany(pass, cancel.get_token()).empty());
    EXPECT_EQ(session.tokens().size(), prompt.size());
    const auto rows = session.decodeMany(pass);
    EXPECT_EQ(rows.size(), pass.size() * std::size_t(model->config().vocabSize));
    session.truncate(prompt.size() + 2);
    EXPECT_EQ(session.tokens().size(), prompt.size() + 2);
}

} // namespace
} // namespace orisona
