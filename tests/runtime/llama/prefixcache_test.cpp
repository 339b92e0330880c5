// Prefix reuse across turns, the persisted prefix cache and its background primer, on the tiny
// models that ctest writes into the build folder (ORISONA_TINY_MODELS).
#include "orisona/generator.h"
#include "orisona/prefixcache.h"
#include "orisona/session.h"

#include "tinymodels.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace orisona {
namespace {

using testing_support::shapeTestName;
using testing_support::tinyModel;
namespace fs = std::filesystem;

// The tiny models are this test's fixture: without them it fails instead of passing unseen.
fs::path requireModel(const std::string& shape)
{
    const fs::path dir = tinyModel(shape);
    if (dir.empty() || !fs::exists(dir / "model.safetensors"))
        ADD_FAILURE() << "tiny model " << shape << " not generated; run this test through ctest";
    return dir;
}

std::shared_ptr<const Model> loadModel(const std::string& shape)
{
    static std::map<std::string, std::shared_ptr<const Model>> loaded;
    auto& model = loaded[shape];
    if (!model)
        model = Model::load(requireModel(shape));
    return model;
}

fs::path scratchRoot()
{
    return fs::temp_directory_path() / ("orisona-prefixcache-" + std::to_string(::getpid()));
}

// Removes the test's scratch folders when the run ends.
class ScratchCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(scratchRoot(), ec);
    }
};
const auto* const kCleanup = testing::AddGlobalTestEnvironment(new ScratchCleanup);

fs::path scratchFolder(const std::string& name)
{
    const auto dir = scratchRoot() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::vector<TokenId> someTokens(int length, int seed, int vocab)
{
    std::vector<TokenId> ids;
    std::uint64_t x = std::uint64_t(seed) * 2654435761u + 7;
    for (int i = 0; i < length; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        ids.push_back(TokenId((x >> 33) % std::uint64_t(vocab)));
    }
    return ids;
}

std::vector<TokenId> concat(std::vector<TokenId> a, const std::vector<TokenId>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<float> freshLogits(const std::shared_ptr<const Model>& model, const std::vector<TokenId>& prompt)
{
    Session fresh(model);
    const auto logits = fresh.prefill(prompt);
    return { logits.begin(), logits.end() };
}

float maxDifference(std::span<const float> a, std::span<const float> b)
{
    EXPECT_EQ(a.size(), b.size());
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

const CalendarDate kDay { 2026, 3, 5 };
const std::string kSystem = "You are a kind companion. Answer briefly.\n\nABOUT THIS PERSON:\nTheir name is Ruth.";

// How a reply ends before the follow-up request: in full (the step limit stands in for the end
// of turn, which a random model rarely samples), cut by cancel, cut by the step limit.
struct ReplyEnd {
    const char* name;
    int maxSteps;
    int cancelAfter; // 0: never
};

class FollowUp : public testing::TestWithParam<ReplyEnd> { };

// After a reply, however it ended, the session holds exactly the tokens whose rows it computed;
// the follow-up (the whole reply, then the question) computes only what the session did not
// hold, and its logits equal those of a session that computed everything.
TEST_P(FollowUp, ComputesOnlyItsNewTokensAndMatchesAFreshRun)
{
    const ReplyEnd end = GetParam();
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    const int vocab = model->config().vocabSize;
    Session session(model);
    const auto prompt = someTokens(37, 1, vocab);
    std::stop_source cancel;
    GenerationOptions options;
    options.maxSteps = end.maxSteps;
    options.cancel = cancel.get_token();
    options.seed = 3;
    options.temperature = 0.8f;
    int seen = 0;
    const auto reply = generateTokens(session, prompt, options, {}, [&](TokenId, std::span<const float>) {
        if (end.cancelAfter > 0 && ++seen == end.cancelAfter)
            cancel.request_stop();
    });
    ASSERT_FALSE(reply.tokens.empty());
    // The last sampled token was never run through the model: the cache must not claim it.
    std::vector<TokenId> computed = prompt;
    computed.insert(computed.end(), reply.tokens.begin(), reply.tokens.end() - 1);
    EXPECT_EQ(session.tokens(), computed);

    const auto question = someTokens(12, 2, vocab);
    const auto next = concat(concat(prompt, reply.tokens), question);
    const std::int64_t before = session.totalComputedTokens();
    const auto logits = session.prefill(next);
    EXPECT_EQ(session.reusedTokens(), int(computed.size()));
    EXPECT_EQ(session.computedTokens(), 1 + int(question.size()));
    EXPECT_EQ(session.totalComputedTokens() - before, 1 + std::int64_t(question.size()));
    EXPECT_LE(maxDifference(logits, freshLogits(model, next)), 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Ends, FollowUp,
    testing::Values(ReplyEnd { "complete", 9, 0 }, ReplyEnd { "cancelled", 0, 4 }, ReplyEnd { "step_limit", 5, 0 },
        ReplyEnd { "cancelled_at_first", 0, 1 }),
    [](const auto& info) { return std::string(info.param.name); });

// Through the template: a second turn reuses the whole first prompt, and a request whose
// oldest turns were dropped still reuses the system prompt's part.
TEST(FollowUp, TemplateTurnsReuseTheirPrefix)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    Session session(model);
    GenerationOptions options;
    options.maxSteps = 6;
    options.date = kDay;
    std::vector<Message> history = { { "system", kSystem }, { "user", "What is grace?" } };
    std::string reply;
    const auto first = generate(session, history, options, [&](std::string_view piece) { reply += piece; });
    EXPECT_EQ(first.computedTokens, first.promptTokens);

    history.push_back({ "assistant", reply });
    history.push_back({ "user", "And mercy?" });
    const auto second = generate(session, history, options, {});
    EXPECT_GE(second.reusedTokens, first.promptTokens);
    EXPECT_EQ(second.computedTokens, second.promptTokens - second.reusedTokens);

    const auto prefix = systemPromptPrefix(*model, kSystem, kDay);
    const std::vector<Message> trimmed = { { "system", kSystem }, { "user", "Only the newest question." } };
    const auto third = generate(session, trimmed, options, {});
    EXPECT_GE(third.reusedTokens, int(prefix.size()));
    const auto ids = promptTokens(*model, trimmed, kDay);
    ASSERT_GE(ids.size(), prefix.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), ids.begin())) << "the prefix begins every such prompt";
}

// The key (and so the file) changes with everything the rows depend on, and only with that.
TEST(PrefixCacheKey, ChangesWithDateProfileAndModel)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    Session session(model);
    const auto shape = session.kvShape();
    const PrefixCacheStore store("/unused", "commit-a|sha256-1");
    const auto base = systemPromptPrefix(*model, kSystem, kDay);
    const auto baseKey = store.key(shape, base);
    EXPECT_EQ(store.key(shape, systemPromptPrefix(*model, kSystem, kDay)), baseKey) << "not deterministic";

    struct Case {
        const char* what;
        std::function<std::uint64_t()> key;
    };
    const Case cases[] = {
        { "next day", [&] { return store.key(shape, systemPromptPrefix(*model, kSystem, CalendarDate { 2026, 3, 6 })); } },
        { "profile edited",
            [&] { return store.key(shape, systemPromptPrefix(*model, kSystem + " She likes Psalms.", kDay)); } },
        { "other language", [&] { return store.key(shape, systemPromptPrefix(*model, "Réponds en français.", kDay)); } },
        { "other model commit", [&] { return PrefixCacheStore("/unused", "commit-b|sha256-1").key(shape, base); } },
        { "other weights hash", [&] { return PrefixCacheStore("/unused", "commit-a|sha256-2").key(shape, base); } },
        { "other shape", [&] { return store.key({ shape.layers + 1, shape.kvHeads, shape.headDim }, base); } },
        { "one token more", [&] { return store.key(shape, concat(base, { 5 })); } },
    };
    for (const auto& c : cases) {
        EXPECT_NE(c.key(), baseKey) << c.what;
    }
    EXPECT_NE(store.fileFor(shape, base), store.fileFor(shape, systemPromptPrefix(*model, kSystem, CalendarDate { 2026, 3, 6 })));
}

// Writes a prefix's file through the primer and returns the prefix.
std::vector<TokenId> primeAndPersist(
    const std::shared_ptr<const Model>& model, const PrefixCacheStore& store, PrefixPrimer::Status* status = nullptr)
{
    Session session(model);
    PrefixPrimer primer(session, store);
    auto prefix = systemPromptPrefix(*model, kSystem, kDay);
    primer.prime(prefix);
    primer.waitUntilIdle();
    if (status)
        *status = primer.status();
    return prefix;
}

TEST(PrefixCacheFile, ALaunchLoadsThePrefixInsteadOfComputingIt)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    const auto folder = scratchFolder("roundtrip");
    const PrefixCacheStore store(folder, "model-1");
    PrefixPrimer::Status first;
    const auto prefix = primeAndPersist(model, store, &first);
    EXPECT_EQ(first.phase, PrefixPrimer::Status::Phase::Ready) << first.note;
    EXPECT_FALSE(first.fromFile);
    EXPECT_EQ(first.computedTokens, int(prefix.size()));
    Session probe(model);
    ASSERT_TRUE(fs::exists(store.fileFor(probe.kvShape(), prefix)));

    // The next launch: a new session takes the rows from the file and computes nothing of
    // them, even when the request is sent at once (the claim lets the file be read first).
    Session session(model);
    PrefixPrimer primer(session, store);
    primer.prime(prefix);
    const auto lease = primer.claim();
    const auto status = primer.status();
    EXPECT_TRUE(status.fromFile) << status.note;
    EXPECT_EQ(status.computedTokens, 0);
    EXPECT_EQ(session.totalComputedTokens(), 0);
    EXPECT_EQ(session.tokens(), prefix);

    const std::vector<Message> request = { { "system", kSystem }, { "user", "Where does hope come from?" } };
    const auto ids = promptTokens(*model, request, kDay);
    const auto logits = session.prefill(ids);
    EXPECT_EQ(session.reusedTokens(), int(prefix.size()));
    EXPECT_EQ(session.computedTokens(), int(ids.size() - prefix.size()));
    EXPECT_LE(maxDifference(logits, freshLogits(model, ids)), 1e-5f);
}

// A file that is not exactly what was asked for is never used: the load says why, leaves no
// half-filled cache, and the primer computes the prefix and replaces the file.
struct Damage {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& foreign)> apply;
    const char* reason;
};

void patch(const fs::path& file, std::uint64_t offset, const void* bytes, std::size_t count)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(offset));
    f.write(static_cast<const char*>(bytes), std::streamsize(count));
}

const Damage kDamages[] = {
    { "missing", [](const fs::path& file, const fs::path&) { fs::remove(file); }, "no file" },
    { "truncated", [](const fs::path& file, const fs::path&) { fs::resize_file(file, fs::file_size(file) - 100); },
        "size" },
    { "grown", [](const fs::path& file, const fs::path&) { std::ofstream(file, std::ios::app) << "tail"; }, "size" },
    { "header_only", [](const fs::path& file, const fs::path&) { fs::resize_file(file, 20); }, "too short" },
    { "bad_magic", [](const fs::path& file, const fs::path&) { patch(file, 0, "XXXX", 4); }, "magic" },
    { "foreign_version",
        [](const fs::path& file, const fs::path&) {
            const std::uint32_t v = PrefixCacheStore::kFormatVersion + 1;
            patch(file, 8, &v, 4);
        },
        "version" },
    { "foreign_key",
        [](const fs::path& file, const fs::path&) {
            const std::uint64_t k = 0x0123456789abcdefull;
            patch(file, 16, &k, 8);
        },
        "key" },
    { "foreign_model",
        [](const fs::path& file, const fs::path& foreign) { fs::copy_file(foreign, file, fs::copy_options::overwrite_existing); },
        "key" },
    { "huge_token_count",
        [](const fs::path& file, const fs::path&) {
            const std::uint32_t n = 1u << 30;
            patch(file, 36, &n, 4);
        },
        "tokens" },
    { "flipped_row_bit",
        [](const fs::path& file, const fs::path&) {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            const auto at = std::streamoff(fs::file_size(file) - 3);
            f.seekg(at);
            char c = 0;
            f.get(c);
            c = char(c ^ 0x10);
            f.seekp(at);
            f.put(c);
        },
        "checksum" },
    { "flipped_token",
        [](const fs::path& file, const fs::path&) {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            const std::streamoff at = 64 + 7 + 4 * 3; // the fourth token id after the identity "model-1"
            f.seekg(at);
            char c = 0;
            f.get(c);
            c = char(c ^ 0x01);
            f.seekp(at);
            f.put(c);
        },
        "tokens differ" },
};

class DamagedPrefixFile : public testing::TestWithParam<Damage> { };

TEST_P(DamagedPrefixFile, IsIgnoredWithItsReasonAndReplaced)
{
    const Damage damage = GetParam();
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    const auto folder = scratchFolder(std::string("damaged-") + damage.name);
    const PrefixCacheStore store(folder, "model-1");
    const auto prefix = primeAndPersist(model, store);
    Session session(model);
    const auto file = store.fileFor(session.kvShape(), prefix);
    ASSERT_TRUE(fs::exists(file));
    // The same prefix persisted for another model, for the case that copies it in.
    const PrefixCacheStore other(scratchFolder(std::string("other-") + damage.name), "model-2");
    primeAndPersist(model, other);
    damage.apply(file, other.fileFor(session.kvShape(), prefix));

    const auto earlier = someTokens(9, 5, model->config().vocabSize);
    session.prefill(earlier);
    std::string why;
    EXPECT_FALSE(store.load(session, prefix, &why));
    EXPECT_NE(why.find(damage.reason), std::string::npos) << why;
    EXPECT_TRUE(session.tokens().empty() || session.tokens() == earlier) << "a refused file left a partial cache";

    PrefixPrimer primer(session, store);
    primer.prime(prefix);
    primer.waitUntilIdle();
    const auto status = primer.status();
    EXPECT_FALSE(status.fromFile);
    EXPECT_EQ(status.phase, PrefixPrimer::Status::Phase::Ready) << status.note;
    EXPECT_NE(status.note.find(damage.reason), std::string::npos) << status.note;
    EXPECT_EQ(session.tokens(), prefix);

    Session next(model);
    EXPECT_TRUE(store.load(next, prefix, &why)) << "not replaced: " << why;
    const auto ids = concat(prefix, someTokens(6, 8, model->config().vocabSize));
    EXPECT_LE(maxDifference(next.prefill(ids), freshLogits(model, ids)), 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedPrefixFile, testing::ValuesIn(kDamages),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrefixCacheFile, RefusesPrefixesBeyondTheContext)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    SessionOptions options;
    options.maxContextTokens = 16;
    Session session(model, options);
    const PrefixCacheStore store(scratchFolder("context"), "model-1");
    std::string why;
    EXPECT_FALSE(store.load(session, someTokens(17, 1, model->config().vocabSize), &why));
    EXPECT_NE(why.find("exceeds the context of 16"), std::string::npos) << why;
}

// The folder keeps the most recently used files and loses what crashed writers left behind.
TEST(PrefixCacheFile, KeepsTheNewestFewAndCleansCrashedWrites)
{
    auto model = loadModel("mha");
    ASSERT_TRUE(model);
    const auto folder = scratchFolder("prune");
    const PrefixCacheStore store(folder, "model-1", 2);
    Session session(model);
    const int vocab = model->config().vocabSize;
    std::vector<std::vector<TokenId>> prefixes;
    for (int i = 0; i < 4; ++i)
        prefixes.push_back(someTokens(8 + i, 20 + i, vocab));
    // A temporary file of a writer that is gone (pid beyond pid_max), one of a live writer.
    const auto stale = folder / ("prefix-0000000000000000.orisona-kv.partial-999999999-0");
    const auto live = folder / ("prefix-0000000000000000.orisona-kv.partial-" + std::to_string(::getpid()) + "-77");
    std::ofstream(stale) << "x";
    std::ofstream(live) << "x";

    for (std::size_t i = 0; i < 3; ++i) {
        session.prefill(prefixes[i]);
        store.write(PrefixCacheStore::snapshot(session, prefixes[i]));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string why;
    Session reader(model);
    // prefixes[0] was pruned; loading prefixes[1] makes it the most recently used.
    EXPECT_FALSE(store.load(reader, prefixes[0], &why));
    ASSERT_TRUE(store.load(reader, prefixes[1], &why)) << why;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.prefill(prefixes[3]);
    store.write(PrefixCacheStore::snapshot(session, prefixes[3]));

    for (std::size_t i = 0; i < prefixes.size(); ++i)
        EXPECT_EQ(fs::exists(store.fileFor(session.kvShape(), prefixes[i])), i == 1 || i == 3) << "prefix " << i;
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
}

// A request that arrives while the primer computes the prefix gets the session at once (the
// primer stops between layers), reuses what was completed, and the file is written afterwards.
TEST(PrefixPrimer, ARequestWinsAndTheFileFollows)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    const int vocab = model->config().vocabSize;
    const PrefixCacheStore store(scratchFolder("yield"), "model-1");
    Session session(model);
    const auto prefix = someTokens(1500, 31, vocab);
    PrefixPrimer primer(session, store);
    primer.prime(prefix);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (primer.status().phase != PrefixPrimer::Status::Phase::Prefilling
        && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    const auto request = concat(prefix, someTokens(10, 32, vocab));
    std::vector<float> logits;
    {
        const auto lease = primer.claim();
        EXPECT_LT(session.tokens().size(), prefix.size()) << "the primer finished before the claim";
        EXPECT_EQ(session.tokens().size() % PrefixPrimer::kPieceTokens, 0u) << "whole pieces only";
        const auto out = session.prefill(request);
        logits.assign(out.begin(), out.end());
        EXPECT_EQ(session.reusedTokens() + session.computedTokens(), int(request.size()));
        EXPECT_EQ(primer.status().yields, 1);
    }
    EXPECT_LE(maxDifference(logits, freshLogits(model, request)), 1e-5f);
    primer.waitUntilIdle();
    const auto status = primer.status();
    EXPECT_EQ(status.phase, PrefixPrimer::Status::Phase::Ready) << status.note;
    EXPECT_EQ(session.tokens(), request) << "the primer must not undo the request's cache";
    Session next(model);
    std::string why;
    EXPECT_TRUE(store.load(next, prefix, &why)) << why;
}

// A prefix handed over while a request holds the session (a profile edit, a new day) waits for
// the request to end, even when its file is there to be loaded: nothing touches a leased
// session. A second claim is the latch: it returns only once the background has left the
// session, so whatever the background did meanwhile shows in the session when it returns.
TEST(PrefixPrimer, APrefixGivenDuringARequestWaitsForItsEnd)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    const int vocab = model->config().vocabSize;
    const PrefixCacheStore store(scratchFolder("leased"), "model-1");
    const auto edited = systemPromptPrefix(*model, kSystem + " She sings in the choir.", kDay);
    {
        Session writer(model);
        PrefixPrimer primer(writer, store);
        primer.prime(edited);
        primer.waitUntilIdle();
        ASSERT_EQ(primer.status().phase, PrefixPrimer::Status::Phase::Ready) << primer.status().note;
    }

    Session session(model);
    PrefixPrimer primer(session, store);
    const auto request = someTokens(24, 71, vocab);
    {
        const auto lease = primer.claim();
        session.prefill(request);
        primer.prime(edited);
        {
            const auto second = primer.claim();
            EXPECT_EQ(session.tokens(), request) << "the background loaded a prefix into a leased session";
        }
        session.decode(5);
        EXPECT_EQ(session.tokens(), concat(request, { 5 }));
    }
    primer.waitUntilIdle();
    const auto status = primer.status();
    EXPECT_EQ(status.phase, PrefixPrimer::Status::Phase::Ready) << status.note;
    EXPECT_TRUE(status.fromFile) << status.note;
    EXPECT_EQ(session.tokens(), edited);
}

// A draft prefetched while it is typed leaves only what changed since for the send; the
// result is the same as computing everything.
TEST(PrefixPrimer, PrefetchedDraftLeavesOnlyItsChangesForTheSend)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    Session session(model);
    PrefixPrimer primer(session, PrefixCacheStore(scratchFolder("prefetch"), "model-1"));
    const auto prefix = systemPromptPrefix(*model, kSystem, kDay);
    primer.prime(prefix);
    const std::vector<Message> typed = { { "system", kSystem }, { "user", "Where can I find rest when" } };
    primer.prefetch(promptTokens(*model, typed, kDay));
    primer.waitUntilIdle();
    EXPECT_GT(primer.status().prefetchedTokens, 0);

    const std::vector<Message> sent = { { "system", kSystem }, { "user", "Where can I find rest when I am weary?" } };
    const auto ids = promptTokens(*model, sent, kDay);
    std::size_t common = 0;
    while (common < ids.size() && common < session.tokens().size() && ids[common] == session.tokens()[common])
        ++common;
    ASSERT_GT(common, prefix.size()) << "the draft's words were not prefetched";
    const auto lease = primer.claim();
    const auto logits = session.prefill(ids);
    EXPECT_EQ(session.reusedTokens(), int(common));
    EXPECT_EQ(session.computedTokens(), int(ids.size() - common));
    EXPECT_LE(maxDifference(logits, freshLogits(model, ids)), 1e-5f);
}

// The reply a request leaves in the session survives the draft that preceded it: a draft
// handed over while the request holds the session is dropped, and one the session already
// holds (the start of what was sent) changes nothing.
TEST(PrefixPrimer, AStaleDraftNeverCutsTheReplyFromTheSession)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    Session session(model);
    PrefixPrimer primer(session, PrefixCacheStore(scratchFolder("stale-draft"), "model-1"));
    const std::vector<Message> sent = { { "system", kSystem }, { "user", "Where can I find rest?" } };
    const auto ids = promptTokens(*model, sent, kDay);
    const auto reply = someTokens(6, 64, model->config().vocabSize);
    {
        const auto lease = primer.claim();
        primer.prefetch(ids); // arrives while the request runs
        session.prefill(ids);
        session.prefillCache(concat(ids, reply));
    }
    primer.waitUntilIdle();
    EXPECT_EQ(session.tokens(), concat(ids, reply));
    EXPECT_EQ(primer.status().prefetchedTokens, 0);

    primer.prefetch(std::vector<TokenId>(ids.begin(), ids.end() - 2));
    primer.waitUntilIdle();
    EXPECT_EQ(session.tokens(), concat(ids, reply)) << "a held draft cut the reply";
    EXPECT_EQ(primer.status().prefetchedTokens, 0);
}

// A new day or an edited profile changes the prefix: the primer computes the new one (the
// part before the change is reused) and persists it beside the old file.
TEST(PrefixPrimer, AChangedPrefixIsPrimedAgainAndPersisted)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    const PrefixCacheStore store(scratchFolder("change"), "model-1");
    Session session(model);
    PrefixPrimer primer(session, store);
    const auto today = systemPromptPrefix(*model, kSystem, kDay);
    const auto edited = systemPromptPrefix(*model, kSystem + " She sings in the choir.", kDay);
    const auto tomorrow = systemPromptPrefix(*model, kSystem + " She sings in the choir.", CalendarDate { 2026, 3, 6 });
    primer.prime(today);
    primer.prime(edited); // replaces the first before or while it runs
    primer.waitUntilIdle();
    EXPECT_EQ(session.tokens(), edited);
    primer.prime(tomorrow);
    primer.waitUntilIdle();
    EXPECT_EQ(session.tokens(), tomorrow);
    EXPECT_EQ(primer.status().phase, PrefixPrimer::Status::Phase::Ready) << primer.status().note;
    EXPECT_EQ(session.reusedTokens() + session.computedTokens(), int(tomorrow.size()));
    EXPECT_GT(session.reusedTokens(), 0) << "the part before the date was computed again";
    for (const auto* prefix : { &edited, &tomorrow }) {
        Session next(model);
        std::string why;
        EXPECT_TRUE(store.load(next, *prefix, &why)) << why;
    }
}

// warm() runs beside requests and leaves the cache as it was.
TEST(PrefixPrimer, WarmingLeavesTheSessionAlone)
{
    auto model = loadModel("gqa");
    ASSERT_TRUE(model);
    Session session(model);
    PrefixPrimer primer(session, PrefixCacheStore(scratchFolder("warm"), "model-1"));
    const auto prompt = someTokens(40, 41, model->config().vocabSize);
    {
        const auto lease = primer.claim();
        session.prefill(prompt);
    }
    for (int i = 0; i < 3; ++i) {
        primer.warm();
        const auto lease = primer.claim();
        session.decode(7 + i);
    }
    primer.waitUntilIdle();
    EXPECT_FALSE(primer.status().warming);
    EXPECT_EQ(session.tokens().size(), prompt.size() + 3);
}

} // namespace
} // namespace orisona
