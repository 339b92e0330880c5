// Time from send to the first and the 64th token of a reply on the random-weight 3B model, with
// the app's real system prompt (English, a filled profile) and a ~30-token question:
//   (a) cold start, no prefix file      (b) a launch that loads the persisted prefix
//   (c) a follow-up turn                (d) after an idle spell, warm() called 3 s before send
//   (e) after an idle spell, no warning
// Before (d) and (e) the weights are paged out with madvise(MADV_PAGEOUT) on the packed weights
// mapping, as the kernel does to memory idle for about a minute (the KV cache is anonymous
// memory and, without swap, stays). Run by hand:
//   promptcache_bench [--model DIR] [--threads 2] [--idle-seconds 120] [--lock-weights] [--no-pageout]
//   promptcache_bench --pageout-probe     decode step times before/after a page-out and a warm pass
#include "benchsupport.h"
#include "chat/conversationcontext.h"
#include "orisona/generator.h"
#include "orisona/prefixcache.h"
#include "orisona/tokenizer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

using bench::Clock;
using bench::pageOut;
using bench::Range;
using bench::residentShare;
using bench::seconds;
namespace fs = std::filesystem;

// The mappings of the packed weights file in this process.
std::vector<Range> weightMappings(const fs::path& packed)
{
    // Lines of /proc/self/maps are matched by their ending, so a file mapped in several pieces
    // gives several ranges. A file that is not mapped gives none, and residentShare() then returns
    // 0.
    return bench::mappingsOf(packed);
}

std::string systemPrompt()
{
    return ConversationContext::systemPrompt(AppLanguage(AppLanguage::english), bench::profileSummary()).toStdString();
}

// main() uses these by index: 0 in (a) and (b), then 1 to 4 in (c), (c2), (d) and (e). Cases (a)
// and (b) share a question so that both send the same prompt.
const char* const kQuestions[] = {
    "I have been feeling anxious about my job and my family lately, and I struggle to pray at night. "
    "What does the Bible say about peace when worry keeps me awake?",
    "Thank you. Could you share another verse about trusting God when the future feels uncertain, and "
    "explain how I might pray it each morning?",
    "My friend lost her father last week and I do not know what to say to her. Which passages could "
    "comfort someone who is grieving so deeply right now?",
    "How can I lead my Thursday group through the Psalms of lament without the evening feeling heavy or "
    "hopeless for the younger members who are new to faith?",
    "Some days I feel that my prayers go unanswered. What do the Scriptures teach about waiting on the "
    "Lord with patience and hope?",
};

// Times are in seconds from the send. sixtyFourth is really the time of the last token, so it
// means the 64th only when generated is 64; the final table marks shorter replies.
struct Row {
    std::string name;
    int promptTokens = 0, reused = 0, computed = 0, generated = 0;
    double first = 0, sixtyFourth = 0, decodeRate = 0;
    std::string note;
};

struct Turn {
    Row row;
    std::string reply;
};

Turn send(orisona::Session& session, orisona::PrefixPrimer& primer, const std::vector<orisona::Message>& messages,
    const std::string& name)
{
    // The clock starts before the claim and the tokenizing, so a wait for the primer counts
    // towards the first token, as a user would feel it. The lease is a local of this function and
    // so is held until the whole reply has been generated.
    const auto sent = Clock::now();
    const auto lease = primer.claim();
    const auto ids = orisona::promptTokens(session.model(), messages);
    orisona::GenerationOptions options;
    options.maxSteps = 64;
    options.temperature = 0.6f;
    // The seed is the same for each turn, so a changing seed is not a source of difference between
    // cases or runs.
    options.seed = 11;
    Turn turn;
    turn.row.name = name;
    Clock::time_point first {}, last {};
    int count = 0;
    // The first callback collects the text for the next turn's history. The second gets a token
    // id, and the clock is read there, so the times belong to tokens and not to pieces of text.
    const auto result = orisona::generateTokens(
        session, ids, options, [&](std::string_view piece) { turn.reply += piece; },
        [&](orisona::TokenId, std::span<const float>) {
            const auto now = Clock::now();
            if (++count == 1)
                first = now;
            last = now;
        });
    turn.row.promptTokens = result.promptTokens;
    turn.row.reused = result.reusedTokens;
    turn.row.computed = result.computedTokens;
    turn.row.generated = result.generatedTokens;
    turn.row.first = seconds(sent, first);
    turn.row.sixtyFourth = seconds(sent, last);
    // The rate counts the gaps between tokens, which leaves the prompt's cost out: 64 tokens with
    // 12.6 s between first and last give 63 / 12.6 = 5 tokens/s. One token has no gap, so the rate
    // is 0.
    turn.row.decodeRate = count > 1 ? (count - 1) / seconds(first, last) : 0;
    return turn;
}

// Per-token decode times before and after the weights are paged out, then after a warm pass:
// shows whether a reclaimed mapping recovers by itself and what warming buys.
int pageOutProbe(const std::shared_ptr<const orisona::Model>& model, const fs::path& packed, int threads)
{
    orisona::SessionOptions options;
    options.threads = threads;
    orisona::Session session(model, options);
    std::vector<orisona::TokenId> prompt = { 128000, 9906, 1917, 13 };
    session.prefill(prompt);
    const auto mappings = weightMappings(packed);
    // Feeds fixed ids (1000, 1001, ...) instead of sampled ones, so the series do not depend on
    // what the model would say. All series run on the one session: 4 + 6 + 4 × 5 = 30 decode calls
    // after the prefill.
    auto steps = [&](const char* label, int count) {
        std::printf("%-28s", label);
        for (int i = 0; i < count; ++i) {
            const auto t = Clock::now();
            session.decode(1000 + i);
            std::printf(" %.2f", seconds(t, Clock::now()));
            // The line ends only after the last step, so without the flush a slow series would
            // show nothing on a terminal until it was done.
            std::fflush(stdout);
        }
        std::printf("  s/token, %.0f %% resident\n", 100 * residentShare(mappings));
    };
    steps("resident", 4);
    // From here the weights must be read back from the file as the decode steps touch them; the
    // next series shows how many steps that takes.
    pageOut(mappings);
    steps("after MADV_PAGEOUT", 6);
    struct Warm {
        const char* name;
        std::function<void()> run;
    };
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const Warm ways[] = {
        { "madvise(WILLNEED) + 3 s", [&] {
             // MADV_WILLNEED only starts the read-ahead and returns, so the pause gives it time to
             // work. The printed time for this way therefore includes the 3 s.
             for (const Range& r : mappings)
                 ::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_WILLNEED);
             std::this_thread::sleep_for(std::chrono::seconds(3));
         } },
        { "touch loop only", [&] {
             // One byte per page is enough to bring the page in: with 4096-byte pages, a 1 MiB
             // range takes 256 reads. The volatile access keeps the compiler from dropping the
             // loads.
             unsigned sum = 0;
             for (const Range& r : mappings)
                 for (std::uintptr_t a = r.begin; a < r.end; a += page)
                     sum += *reinterpret_cast<const volatile std::uint8_t*>(a);
             static_cast<void>(sum);
         } },
        { "MADV_POPULATE_READ only", [&] {
             // This advice faults the pages in before the call returns, so no pause follows it,
             // unlike MADV_WILLNEED.
             for (const Range& r : mappings)
                 ::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, 22 /* MADV_POPULATE_READ */);
         } },
        { "Model advise + touch", [&] {
             model->adviseWeights();
             model->touchWeights();
         } },
    };
    for (const Warm& w : ways) {
        // Paging out again before each way gives them the same start; otherwise a way would profit
        // from the pages the one before it had brought in.
        pageOut(mappings);
        const auto t = Clock::now();
        w.run();
        std::printf("%s after MADV_PAGEOUT: %.2f s\n", w.name, seconds(t, Clock::now()));
        steps(w.name, 5);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    fs::path modelDir = ORISONA_DEFAULT_BENCH_MODEL;
    int threads = 2;
    int idleSeconds = 120;
    bool lockWeights = false;
    bool pageout = true;
    bool probe = false;
    // An option that takes a value matches only if another argument follows, so a trailing
    // "--threads" ends in the usage text and exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc)
            modelDir = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (a == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else if (a == "--lock-weights")
            lockWeights = true;
        else if (a == "--no-pageout")
            pageout = false;
        else if (a == "--pageout-probe")
            probe = true;
        else {
            std::cerr << "usage: promptcache_bench [--model DIR] [--threads 2] [--idle-seconds 120] "
                         "[--lock-weights] [--no-pageout] [--pageout-probe]\n";
            return 2;
        }
    }
    // Checked before the file's size is read for the identity below, since file_size() throws when
    // the file is missing.
    if (!fs::exists(modelDir / "model.safetensors")) {
        std::cerr << "no model at " << modelDir << "; build the random-3b-model target\n";
        return 1;
    }
    const fs::path packed = modelDir / "model.orisona-packed";
    const fs::path cacheDir = fs::temp_directory_path() / ("orisona-promptcache-bench-" + std::to_string(::getpid()));
    // A process id can come round again, so a folder left under the same name is removed; (a) must
    // find no prefix file.
    fs::remove_all(cacheDir);
    const std::string identity = "random-3b|" + std::to_string(fs::file_size(modelDir / "model.safetensors"));

    orisona::LoadOptions loadOptions;
    loadOptions.packedWeights = packed;
    // The kernel does not apply MADV_PAGEOUT to locked pages, so with locked weights the resident
    // share should stay up in (d) and (e).
    loadOptions.lockWeights = lockWeights;
    orisona::SessionOptions sessionOptions;
    sessionOptions.threads = threads;
    sessionOptions.maxContextTokens = 2048;

    auto t = Clock::now();
    auto model = orisona::Model::load(modelDir, loadOptions);
    std::printf("model: %s, load %.2f s, weights %s, %d threads\n", modelDir.c_str(), seconds(t, Clock::now()),
        model->weightsLocked() ? "locked" : "not locked", threads);

    if (probe)
        return pageOutProbe(model, packed, threads);

    const std::string system = systemPrompt();
    // The prefix and the system message in history are built from the same string. If they
    // differed, the primed tokens would no longer be the start of the prompts sent.
    const auto prefix = orisona::systemPromptPrefix(*model, system);
    std::printf("system prompt: %zu characters, prefix %zu tokens\n", system.size(), prefix.size());
    std::vector<Row> rows;
    std::vector<orisona::Message> history = { { "system", system }, { "user", kQuestions[0] } };

    // (a) Cold: no prefix file; the request arrives while the primer has only just started.
    {
        orisona::Session session(model, sessionOptions);
        orisona::PrefixPrimer primer(session, orisona::PrefixCacheStore(cacheDir, identity));
        primer.prime(prefix);
        auto turn = send(session, primer, history, "(a) cold, no prefix file");
        // Lets the primer finish before its status is read and the scope ends, because (b) reads
        // the prefix file that this case leaves behind.
        primer.waitUntilIdle();
        const std::string written = primer.status().note;
        turn.row.note = written.empty() ? "then the primer wrote the prefix file" : "prefix file: " + written;
        rows.push_back(turn.row);
    }

    // (b) A launch: the model is loaded again and the prefix comes from its file.
    model.reset();
    model = orisona::Model::load(modelDir, loadOptions);
    auto session = std::make_unique<orisona::Session>(model, sessionOptions);
    auto primer = std::make_unique<orisona::PrefixPrimer>(*session, orisona::PrefixCacheStore(cacheDir, identity));
    // The timing starts after the model has loaded, so loadPrefix covers only the priming. Waiting
    // for it here keeps that work out of the send time, unlike in (a).
    t = Clock::now();
    primer->prime(prefix);
    primer->waitUntilIdle();
    const double loadPrefix = seconds(t, Clock::now());
    const auto loaded = primer->status();
    auto turn = send(*session, *primer, history, "(b) launch, prefix from file");
    char note[160];
    std::snprintf(note, sizeof note, "prefix %s in %.3f s before the send", loaded.fromFile ? "loaded" : "NOT loaded",
        loadPrefix);
    turn.row.note = note;
    rows.push_back(turn.row);

    // (c) A follow-up turn.
    history.push_back({ "assistant", turn.reply });
    // The reply to (a) was never added, so history continues from (b), whose session is still in
    // use. Each later case adds the last reply before its new question, so the prompt extends the
    // conversation.
    history.push_back({ "user", kQuestions[1] });
    turn = send(*session, *primer, history, "(c) follow-up turn");
    rows.push_back(turn.row);

    // (c2) A follow-up typed over 3 s: the draft is prefetched as it grows (every second).
    history.push_back({ "assistant", turn.reply });
    {
        const std::string question = kQuestions[2];
        // The drafts hold one third, two thirds and all of the question: 50, 100 and 150
        // characters of 150. Multiplying before dividing makes the last one complete. Each draft
        // is a copy, so history does not gain the partial questions.
        for (int step = 1; step <= 3; ++step) {
            auto draft = history;
            draft.push_back({ "user", question.substr(0, question.size() * std::size_t(step) / 3) });
            primer->prefetch(orisona::promptTokens(*model, draft));
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    history.push_back({ "user", kQuestions[2] });
    turn = send(*session, *primer, history, "(c2) follow-up typed over 3 s");
    std::snprintf(note, sizeof note, "draft prefetched: %d tokens computed while typing",
        primer->status().prefetchedTokens);
    turn.row.note = note;
    rows.push_back(turn.row);

    // Taken after the second load, because the ranges must be those of the model that is now in
    // use.
    const auto mappings = weightMappings(packed);
    auto idle = [&](const char* label) {
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        // Measured before the page-out, to show what the kernel reclaimed by itself during the
        // idle time.
        const double before = residentShare(mappings);
        if (pageout)
            pageOut(mappings);
        std::printf("%s: weights resident %.0f %% after %d s idle, %.0f %% after MADV_PAGEOUT%s\n", label,
            100 * before, idleSeconds, 100 * residentShare(mappings), pageout ? "" : " (skipped)");
    };

    // (d) Idle, then the popover opens 3 s before the send.
    history.push_back({ "assistant", turn.reply });
    history.push_back({ "user", kQuestions[3] });
    idle("(d)");
    primer->warm();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Measured before the send, because generating reads the weights and would raise the share.
    // Case (e) does the same.
    const double warmed = residentShare(mappings);
    turn = send(*session, *primer, history, "(d) idle, warm() 3 s before");
    std::snprintf(note, sizeof note, "weights %.0f %% resident at send", 100 * warmed);
    turn.row.note = note;
    rows.push_back(turn.row);

    // (e) Idle, no warning.
    history.push_back({ "assistant", turn.reply });
    history.push_back({ "user", kQuestions[4] });
    idle("(e)");
    std::snprintf(note, sizeof note, "weights %.0f %% resident at send", 100 * residentShare(mappings));
    turn = send(*session, *primer, history, "(e) idle, no warning");
    turn.row.note = note;
    rows.push_back(turn.row);

    std::printf("\n| case | prompt tokens | reused | computed | to 1st token | to 64th token | decode tok/s | note |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row& r : rows)
        std::printf("| %s | %d | %d | %d | %.2f s | %.2f s%s | %.2f | %s |\n", r.name.c_str(), r.promptTokens, r.reused,
            r.computed, r.first, r.sixtyFourth, r.generated < 64 ? " (ended early)" : "", r.decodeRate, r.note.c_str());
    // The primer goes before the session it was built on, and both go before the folder used by
    // the primer's store is deleted.
    primer.reset();
    session.reset();
    fs::remove_all(cacheDir);
    return 0;
}
