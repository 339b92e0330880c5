// Loading, KV-cache reuse, cancellation and generation on the tiny models that ctest writes
// into the build folder (ORISONA_TINY_MODELS); numerical agreement with the float64 reference
// is checked by the llama_oracle_* tests.
#include "kernels/vectorops.h"
#include "orisona/generator.h"
#include "orisona/session.h"
#include "orisona/tokenizer.h"
#include "sampling/sampler.h"

#include "tinymodels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace orisona {
namespace {

using testing_support::copyTinyModel;
using testing_support::shapeTestName;
using testing_support::tinyModel;

std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A private copy of a tiny model folder that a test may damage.
std::filesystem::path copyModel(const std::string& shape, const std::string& name)
{
    const auto dst
        = std::filesystem::temp_directory_path() / ("orisona-llama-" + std::to_string(::getpid())) / name;
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(dst);
    copyTinyModel(shape, dst);
    return dst;
}

std::shared_ptr<const Model> loadWeightsOnly(const std::filesystem::path& dir)
{
    LoadOptions options;
    options.loadTokenizer = false;
    return Model::load(dir, options);
}

std::vector<TokenId> somePrompt(int length, int seed, int vocab)
{
    std::vector<TokenId> ids;
    std::uint64_t x = std::uint64_t(seed) * 2654435761u + 1;
    for (int i = 0; i < length; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ids.push_back(TokenId((x >> 33) % std::uint64_t(vocab)));
    }
    return ids;
}

std::vector<float> copyOf(std::span<const float> logits)
{
    return { logits.begin(), logits.end() };
}

float maxDifference(std::span<const float> a, std::span<const float> b)
{
    EXPECT_EQ(a.size(), b.size());
    float worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

class TinyModel : public testing::TestWithParam<std::string> { };

TEST_P(TinyModel, LoadsEveryShape)
{
    const auto dir = tinyModel(GetParam());
    REQUIRE_MODEL(dir);
    auto model = Model::load(dir);
    EXPECT_GT(model->bytesPerToken(), 0u);
    ASSERT_NE(model->tokenizer(), nullptr);
    ASSERT_NE(model->chatTemplate(), nullptr);
    EXPECT_EQ(model->bosToken(), "<|begin_of_text|>");
    EXPECT_EQ(model->tokenizer()->tokenId("<|begin_of_text|>"), model->config().bosTokenId);
}

// A follow-up request computes only what follows the common prefix, and its logits equal a
// fresh session's; so do decode steps taken after the reuse.
TEST_P(TinyModel, KvCacheReuseMatchesAFreshRun)
{
    const auto dir = tinyModel(GetParam());
    REQUIRE_MODEL(dir);
    auto model = loadWeightsOnly(dir);
    const int vocab = model->config().vocabSize;
    auto first = somePrompt(40, 1, vocab);
    auto second = first;
    second.resize(27);
    for (TokenId t : somePrompt(18, 2, vocab))
        second.push_back(t);

    SessionOptions options;
    options.prefillChunk = 16;
    Session reused(model, options);
    reused.prefill(first);
    reused.decode(5);
    const auto logits = copyOf(reused.prefill(second));
    EXPECT_EQ(reused.reusedTokens(), 27);
    Session again(model, options);
    again.prefill(first);
    again.prefill(second);
    EXPECT_EQ(again.reusedTokens(), 27);
    EXPECT_EQ(again.tokens(), second);

    Session fresh(model, options);
    const auto expected = copyOf(fresh.prefill(second));
    EXPECT_LE(maxDifference(logits, expected), 1e-5f);
    const auto mine = again.prefill(second);
    EXPECT_LE(maxDifference(mine, expected), 1e-5f);

    again.decode(9);
    const auto stepA = copyOf(again.decode(11));
    Session fresh2(model, options);
    fresh2.prefill(second);
    fresh2.decode(9);
    EXPECT_LE(maxDifference(stepA, fresh2.decode(11)), 1e-5f) << "cache positions drifted after reuse";
}

INSTANTIATE_TEST_SUITE_P(Shapes, TinyModel,
    ORISONA_TINY_SHAPES, shapeTestName);

TEST(Session, PrefillInChunksEqualsOneBatch)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = loadWeightsOnly(dir);
    const auto prompt = somePrompt(50, 3, model->config().vocabSize);
    SessionOptions small;
    small.prefillChunk = 7;
    Session chunked(model, small);
    Session whole(model);
    const auto a = copyOf(chunked.prefill(prompt));
    EXPECT_LE(maxDifference(a, whole.prefill(prompt)), 1e-5f);
}

// A prompt run at once (attention over blocks of 16 tokens) and the same prompt one token at a
// time (attention per token, as decoding does) agree to float rounding: from the start, and
// continuing a session whose first tokens are cached. A prompt cut into other chunks gives the
// same bits. Lengths around the block of 16 tokens, and a long one. The weights are float: with
// the packed kernels, which round activations to int8, a difference in the last bit of an
// attention output may move a rounding step, and that compounds through the layers.
struct PromptCase {
    int cached;
    int length;
};

class BlockedPrompt : public testing::TestWithParam<PromptCase> { };

TEST_P(BlockedPrompt, AgreesWithTokenByToken)
{
    const auto [cached, length] = GetParam();
    for (const char* shape : { "mha", "gqa", "headdim-g64" }) {
        SCOPED_TRACE(shape);
        const auto dir = tinyModel(shape);
        REQUIRE_MODEL(dir);
        LoadOptions floatWeights;
        floatWeights.loadTokenizer = false;
        floatWeights.dequantizeWeights = true;
        auto model = Model::load(dir, floatWeights);
        const auto prompt = somePrompt(cached + length, 11, model->config().vocabSize);

        Session whole(model);
        if (cached > 0)
            whole.prefill(std::span(prompt).first(std::size_t(cached)));
        const auto logits = copyOf(whole.prefill(prompt));
        EXPECT_EQ(whole.reusedTokens(), cached);
        EXPECT_EQ(whole.computedTokens(), length);

        Session single(model);
        auto stepLogits = copyOf(single.prefill(std::span(prompt).first(1)));
        for (std::size_t i = 1; i < prompt.size(); ++i)
            stepLogits = copyOf(single.decode(prompt[i]));
        double squares = 0;
        for (float x : stepLogits)
            squares += double(x) * x;
        const float rms = float(std::sqrt(squares / double(stepLogits.size())));
        EXPECT_LE(maxDifference(logits, stepLogits), 1e-4f * rms) << "logits' rms " << rms;

        SessionOptions small;
        small.prefillChunk = 7;
        Session chunked(model, small);
        EXPECT_EQ(copyOf(chunked.prefill(prompt)), logits) << "in chunks of 7";

        // The cache the prompt left agrees with the one decoding wrote, to f16 rounding.
        const auto kv = whole.kvShape();
        for (int layer = 0; layer < kv.layers; ++layer)
            for (int head = 0; head < kv.kvHeads; ++head)
                for (bool values : { false, true }) {
                    const auto a = whole.kvRows(layer, head, values, int(prompt.size()));
                    const auto b = single.kvRows(layer, head, values, int(prompt.size()));
                    std::vector<float> fa(a.size()), fb(b.size());
                    kernels::f16ToF32(a.data(), fa.data(), std::int64_t(a.size()));
                    kernels::f16ToF32(b.data(), fb.data(), std::int64_t(b.size()));
                    for (std::size_t i = 0; i < fa.size(); ++i)
                        ASSERT_LE(std::abs(fa[i] - fb[i]), 2e-3f * std::max(std::abs(fa[i]), std::abs(fb[i])) + 1e-4f)
                            << "layer " << layer << " KV head " << head << (values ? " values" : " keys") << " at " << i;
                }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BlockedPrompt,
    testing::Values(PromptCase { 0, 1 }, PromptCase { 0, 15 }, PromptCase { 0, 16 }, PromptCase { 0, 17 },
        PromptCase { 0, 150 }, PromptCase { 23, 1 }, PromptCase { 23, 15 }, PromptCase { 23, 16 },
        PromptCase { 23, 17 }, PromptCase { 23, 150 }),
    [](const testing::TestParamInfo<PromptCase>& info) {
        return "after" + std::to_string(info.param.cached) + "_tokens" + std::to_string(info.param.length);
    });

// One Model, two Sessions on two threads at once: each gets what it gets alone.
TEST(Session, SessionsShareAModelAcrossThreads)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = loadWeightsOnly(dir);
    const auto a = somePrompt(40, 5, model->config().vocabSize);
    const auto b = somePrompt(33, 6, model->config().vocabSize);
    auto run = [&](const std::vector<TokenId>& prompt) {
        Session session(model);
        auto logits = session.prefill(prompt);
        for (int i = 0; i < 10; ++i)
            logits = session.decode(argmax(logits));
        return copyOf(logits);
    };
    const auto aloneA = run(a);
    const auto aloneB = run(b);
    std::vector<float> togetherA, togetherB;
    std::thread other([&] { togetherB = run(b); });
    togetherA = run(a);
    other.join();
    EXPECT_EQ(togetherA, aloneA);
    EXPECT_EQ(togetherB, aloneB);
}

// One compute context for the load and for two sessions running on two threads at once: each
// session gets what it gets with a pool of its own; a request beyond the cores is capped.
TEST(Session, SessionsShareOneComputeContext)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto compute = std::make_shared<ComputeContext>(100000);
    EXPECT_EQ(compute->threads(), ComputeContext::availableCores());
    EXPECT_EQ(compute->requested(), 100000);
    LoadOptions load;
    load.loadTokenizer = false;
    load.compute = compute;
    auto model = Model::load(dir, load);
    const auto a = somePrompt(40, 5, model->config().vocabSize);
    const auto b = somePrompt(33, 6, model->config().vocabSize);
    auto run = [&](const std::vector<TokenId>& prompt, std::shared_ptr<ComputeContext> context) {
        SessionOptions options;
        options.compute = std::move(context);
        Session session(model, options);
        auto logits = session.prefill(prompt);
        for (int i = 0; i < 10; ++i)
            logits = session.decode(argmax(logits));
        return copyOf(logits);
    };
    const auto ownA = run(a, nullptr);
    const auto ownB = run(b, nullptr);
    std::vector<float> sharedA, sharedB;
    std::thread other([&] { sharedB = run(b, compute); });
    sharedA = run(a, compute);
    other.join();
    EXPECT_EQ(sharedA, ownA);
    EXPECT_EQ(sharedB, ownB);
}

// The warmer touches the weights while sessions run and stops promptly when destroyed.
TEST(WeightWarmer, RunsBesideASessionAndStops)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = loadWeightsOnly(dir);
    const auto prompt = somePrompt(20, 8, model->config().vocabSize);
    Session plain(model);
    const auto expected = copyOf(plain.prefill(prompt));
    const auto started = std::chrono::steady_clock::now();
    {
        WeightWarmer warmer(model, std::chrono::milliseconds(100));
        Session session(model);
        for (int i = 0; i < 5; ++i) {
            session.reset();
            EXPECT_EQ(copyOf(session.prefill(prompt)), expected);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Session, RefusesWhatDoesNotFit)
{
    const auto dir = tinyModel("mha");
    REQUIRE_MODEL(dir);
    auto model = loadWeightsOnly(dir);
    SessionOptions options;
    options.maxContextTokens = 8;
    Session session(model, options);
    EXPECT_THROW(session.prefill(std::vector<TokenId> {}), ContextError);
    EXPECT_THROW(session.prefill(somePrompt(9, 1, 100)), ContextError);
    EXPECT_THROW(session.prefill(std::vector<TokenId> { 1, model->config().vocabSize }), ContextError);
    EXPECT_THROW(session.prefill(std::vector<TokenId> { -1 }), ContextError);
    session.prefill(somePrompt(8, 1, 100));
    EXPECT_THROW(session.decode(3), ContextError);
    EXPECT_EQ(session.tokens().size(), 8u); // the refusal changed nothing
}

TEST(Session, CancelledPrefillKeepsTheCacheConsistent)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = loadWeightsOnly(dir);
    const auto prompt = somePrompt(30, 4, model->config().vocabSize);
    std::stop_source cancel;
    cancel.request_stop();
    Session session(model);
    EXPECT_TRUE(session.prefill(prompt, cancel.get_token()).empty());
    EXPECT_TRUE(session.tokens().empty());
    Session fresh(model);
    const auto expected = copyOf(fresh.prefill(prompt));
    EXPECT_LE(maxDifference(session.prefill(prompt), expected), 1e-5f);
}

// Faults in the weights file are refused with a message that names the tensor.
struct DamagedWeights {
    const char* name;
    std::string from; // text replaced in the safetensors header (same length)
    std::string to;
    const char* message;
};

class DamagedModel : public testing::TestWithParam<DamagedWeights> { };

TEST_P(DamagedModel, IsRefusedNamingTheTensor)
{
    REQUIRE_MODEL(tinyModel("gqa"));
    const auto& c = GetParam();
    const auto dir = copyModel("gqa", c.name);
    std::string bytes = readText(dir / "model.safetensors");
    const auto at = bytes.find(c.from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(c.from.size(), c.to.size());
    bytes.replace(at, c.from.size(), c.to);
    writeText(dir / "model.safetensors", bytes);
    try {
        loadWeightsOnly(dir);
        FAIL() << "loaded a damaged model";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, DamagedModel,
    testing::Values(DamagedWeights { "missing_norm", "\"model.norm.weight\"", "\"model.nurm.weight\"",
                        "missing tensor 'model.norm.weight'" },
        DamagedWeights { "missing_biases", "\"model.layers.1.mlp.up_proj.biases\"",
            "\"model.layers.1.mlp.up_proj.biasez\"", "missing tensor 'model.layers.1.mlp.up_proj.biases'" },
        DamagedWeights { "scales_as_u8",
            "\"model.layers.0.self_attn.q_proj.scales\":{\"dtype\":\"F16\",\"shape\":[96,3]",
            "\"model.layers.0.self_attn.q_proj.scales\":{\"dtype\":\"U8\" ,\"shape\":[96,6]",
            "tensor 'model.layers.0.self_attn.q_proj.scales' has dtype U8, expected F16" },
        DamagedWeights { "wrong_shape",
            "\"model.layers.2.mlp.down_proj.weight\":{\"dtype\":\"U32\",\"shape\":[96,24]",
            "\"model.layers.2.mlp.down_proj.weight\":{\"dtype\":\"U32\",\"shape\":[24,96]",
            "tensor 'model.layers.2.mlp.down_proj.weight' has shape [24, 96], expected [96, 24]" }),
    [](const testing::TestParamInfo<DamagedWeights>& info) { return std::string(info.param.name); });

TEST(ModelLoad, TruncatedDownloadIsRefused)
{
    REQUIRE_MODEL(tinyModel("mha"));
    const auto dir = copyModel("mha", "truncated");
    const auto size = std::filesystem::file_size(dir / "model.safetensors");
    for (auto keep : { size - 1, size / 2, std::uintmax_t(100), std::uintmax_t(3) }) {
        std::filesystem::resize_file(dir / "model.safetensors", keep);
        try {
            loadWeightsOnly(dir);
            FAIL() << "loaded a file cut to " << keep << " bytes";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find("incomplete download or corrupt file?"), std::string::npos)
                << e.what();
        }
    }
}

TEST(ModelLoad, ConfigAndFilesMustAgree)
{
    REQUIRE_MODEL(tinyModel("mha"));
    const auto dir = copyModel("mha", "mismatch");
    const std::string config = readText(dir / "config.json");
    writeText(dir / "config.json",
        std::regex_replace(config, std::regex("\"num_hidden_layers\": 2"), "\"num_hidden_layers\": 3"));
    EXPECT_THROW(
        try { loadWeightsOnly(dir); } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find("missing tensor 'model.layers.2."), std::string::npos)
                << e.what();
            throw;
        },
        ModelError);
    writeText(dir / "config.json",
        std::regex_replace(config, std::regex("\"num_hidden_layers\": 2"), "\"num_hidden_layers\": 1"));
    EXPECT_THROW(loadWeightsOnly(dir), ModelError);
    std::filesystem::remove(dir / "model.safetensors");
    EXPECT_THROW(loadWeightsOnly(dir), ModelError);
    EXPECT_THROW(loadWeightsOnly(dir / "absent"), ModelError);
}

TEST(Sampler, GreedyTopPAndSeeds)
{
    const std::vector<float> logits = { 0.1f, 2.0f, -1.0f, 1.9f, NAN, 0.0f };
    Sampler greedy(0.0f, 1.0f, 1);
    EXPECT_EQ(greedy.sample(logits), 1);
    // A tiny top-p keeps only the most likely token, whatever the temperature.
    Sampler narrow(5.0f, 0.01f, 2);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(narrow.sample(logits), 1);
    // Same seed, same draws; the NaN logit is never drawn.
    Sampler a(1.0f, 1.0f, 42), b(1.0f, 1.0f, 42);
    std::map<int, int> counts;
    for (int i = 0; i < 4000; ++i) {
        const int t = a.sample(logits);
        EXPECT_EQ(t, b.sample(logits));
        ++counts[t];
    }
    EXPECT_EQ(counts.count(4), 0u);
    // Tokens 1 and 3 differ by 0.1 in logit: ratio e^0.1 ~ 1.105.
    const double ratio = double(counts[1]) / counts[3];
    EXPECT_GT(ratio, 0.9);
    EXPECT_LT(ratio, 1.35);
    EXPECT_GT(counts[2], 0);
    EXPECT_THROW(Sampler(-1.0f, 1.0f, 0), std::invalid_argument);
    EXPECT_THROW(Sampler(1.0f, 0.0f, 0), std::invalid_argument);
    const std::vector<float> none = { NAN, INFINITY };
    EXPECT_THROW(greedy.sample(none), std::runtime_error);
}

// Generation through the template and tokenizer: the step limit, the cancel flag, and a stop
// id that ends the reply without showing up in the text.
TEST(Generation, StopsAtLimitCancelAndEndOfTurn)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = Model::load(dir);
    Session session(model);
    const std::vector<Message> messages = { { "system", "Be brief." }, { "user", "What is grace?" } };
    GenerationOptions options;
    options.maxSteps = 12;
    options.date = CalendarDate { 2026, 3, 5 };
    std::string text;
    auto result = generate(session, messages, options, [&](std::string_view piece) { text += piece; });
    const int bos = model->config().bosTokenId;
    EXPECT_EQ(session.tokens().front(), bos);
    EXPECT_EQ(std::count(session.tokens().begin(), session.tokens().end(), bos), 1) << "exactly one BOS";
    // Greedy decoding of this model and prompt runs to the limit (an end-of-turn id comes later).
    ASSERT_EQ(result.stopReason, StopReason::StepLimit);
    EXPECT_EQ(result.generatedTokens, 12);
    ASSERT_EQ(result.tokens.size(), 12u);
    EXPECT_EQ(text, model->tokenizer()->decode(result.tokens, true));

    // The same request again: everything but the last prompt token comes from the cache, and
    // greedy decoding repeats itself.
    std::string again;
    auto second = generate(session, messages, options, [&](std::string_view piece) { again += piece; });
    EXPECT_EQ(second.reusedTokens, second.promptTokens - 1);
    EXPECT_EQ(second.tokens, result.tokens);
    EXPECT_EQ(again, text);

    std::stop_source cancel;
    cancel.request_stop();
    options.cancel = cancel.get_token();
    auto cancelled
        = generate(session, messages, options, [&](std::string_view) { FAIL() << "text after cancel"; });
    EXPECT_EQ(cancelled.stopReason, StopReason::Cancelled);
    EXPECT_EQ(cancelled.generatedTokens, 0);

    // Make the first greedy token an end-of-turn id: the reply is empty.
    const auto dir2 = copyModel("gqa", "eos");
    const std::string config = readText(dir2 / "config.json");
    const auto at = config.find("\"eos_token_id\"");
    const auto end = config.find(']', at);
    writeText(dir2 / "config.json",
        config.substr(0, at) + "\"eos_token_id\": [" + std::to_string(result.tokens[0]) + config.substr(end));
    auto model2 = Model::load(dir2);
    Session session2(model2);
    options.cancel = {};
    std::string none;
    auto stopped = generate(session2, messages, options, [&](std::string_view piece) { none += piece; });
    EXPECT_EQ(stopped.stopReason, StopReason::EndOfTurn);
    EXPECT_EQ(stopped.generatedTokens, 1);
    EXPECT_EQ(none, "");
}

// With no step limit, generation runs until the context is full: it stops there with the
// context filled exactly and the text of every generated token delivered. The conversation is
// the one above, whose first 12 greedy tokens hold no end-of-turn id.
TEST(Generation, EndsWhenTheContextIsFull)
{
    const auto dir = tinyModel("gqa");
    REQUIRE_MODEL(dir);
    auto model = Model::load(dir);
    const std::vector<Message> messages = { { "system", "Be brief." }, { "user", "What is grace?" } };
    GenerationOptions options;
    options.maxSteps = 0;
    options.date = CalendarDate { 2026, 3, 5 };
    RenderOptions render;
    render.bosToken = model->bosToken();
    render.date = options.date;
    const int promptTokens
        = int(model->tokenizer()->encode(model->chatTemplate()->render(messages, render), false).size());
    for (const int room : { 0, 1, 5, 11 }) {
        SessionOptions sessionOptions;
        sessionOptions.maxContextTokens = promptTokens + room;
        Session session(model, sessionOptions);
        std::string text;
        auto result = generate(session, messages, options, [&](std::string_view piece) { text += piece; });
        ASSERT_EQ(result.stopReason, StopReason::ContextFull) << "room for " << room;
        EXPECT_EQ(result.promptTokens, promptTokens);
        EXPECT_EQ(int(session.tokens().size()), sessionOptions.maxContextTokens) << "room for " << room;
        // The last token sampled no longer fits: it is delivered but never decoded.
        EXPECT_EQ(result.generatedTokens, room + 1);
        EXPECT_EQ(text, model->tokenizer()->decode(result.tokens, true));
    }
}

} // namespace
} // namespace orisona
