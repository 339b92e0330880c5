// orisona-llm bench: prompt and generation speed of a model folder, against what the machine's
// memory bandwidth allows.
#include "clifiles.h"
#include "command.h"

#include "kernels/bandwidth.h"
#include "kernels/quantized.h"
#include "orisona/generator.h"
#include "orisona/lookup.h"
#include "orisona/session.h"
#include "orisona/tokenizer.h"
#include "sampling/sampler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const char* kUsage = "bench <model-dir> [--threads 2] [--prompt-tokens 512] [--gen-tokens 64] "
                     "[--idle-seconds 0] [--keep-warm] [--lock-weights] [--packed-weights FILE | --no-packed-weights] "
                     "[--lookup on|off] [--rounds 3] [--temperature 0] [--replay FILE] [--kjv bible_en_kjv.json] [--book-names FILE] [--pass-costs 1=1,2=1.03,...] "
                     "[--kernels avx512-vnni|avx512|avx2-vnni|avx2|sse4|neon-i8mm|neon-dotprod|neon|scalar]";

double peakRssMiB()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

// Resident set right now, in MiB (0 where /proc is missing).
double currentRssMiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

int positive(std::string_view flag, const char* value)
{
    const int v = std::atoi(value);
    if (v <= 0)
        throw std::runtime_error(std::string(flag) + " needs a positive number, not '" + value + "'");
    return v;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Seconds of a pass of n tokens on top of the session's cache, for each n in `sizes`: the
// fastest of `rounds` interleaved rounds (every size once per round), so that a machine whose
// load changes meanwhile affects every size alike, and a pass that other processes slowed down
// does not count. The cache is left as it was.
std::vector<double> measurePasses(orisona::Session& session, const std::vector<int>& sizes, int rounds)
{
    const std::size_t held = session.tokens().size();
    std::vector<std::vector<double>> samples(sizes.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::vector<orisona::TokenId> pass(std::size_t(sizes[i]), session.tokens().back());
            const auto t = Clock::now();
            session.decodeMany(pass);
            samples[i].push_back(since(t));
            session.truncate(held);
        }
    std::vector<double> fastest;
    for (const auto& s : samples)
        fastest.push_back(*std::min_element(s.begin(), s.end()));
    return fastest;
}

struct Reply {
    std::string question; // from a first line "Q: ...", else empty
    std::string text;
};

// Replies separated by lines of "---".
std::vector<Reply> readReplies(const std::string& text)
{
    std::vector<Reply> replies(1);
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + at, end - at);
        if (line == "---") {
            replies.emplace_back();
        } else if (replies.back().text.empty() && replies.back().question.empty() && line.starts_with("Q: ")) {
            replies.back().question = line.substr(3);
        } else if (!(replies.back().text.empty() && line.empty())) {
            replies.back().text += line;
            replies.back().text += '\n';
        }
        at = end + 1;
    }
    std::erase_if(replies, [](const Reply& r) { return r.text.find_first_not_of(" \n") == std::string::npos; });
    for (auto& r : replies)
        while (!r.text.empty() && (r.text.back() == '\n' || r.text.back() == ' '))
            r.text.pop_back();
    return replies;
}

// Feeds each reply as if the model had sampled it: every pass drafts what the generator would,
// and the drafts are checked against the reply's next tokens. Twice, with the same pass costs:
// once with drafts from n-gram matches only (quotations not followed, references not read),
// then as the generator drafts. `costs`: relative pass costs by size to use instead of measuring.
void replay(const orisona::Model& model, orisona::Session& session, const std::string& file,
    std::shared_ptr<const orisona::LookupCorpus> corpus, std::shared_ptr<const orisona::VerseReferences> references,
    const std::vector<std::pair<int, double>>& costs)
{
    const orisona::Tokenizer& tokenizer = *model.tokenizer();
    const auto replies = readReplies(orisona::cli::readAll(file));
    if (replies.empty())
        throw std::runtime_error(file + ": no replies");

    // The cost of every pass size the policy may choose, measured on this model (or given).
    orisona::DraftPolicy costPolicy;
    std::vector<int> sizes;
    std::vector<double> seconds;
    if (costs.empty()) {
        for (int n = 1; n <= orisona::DraftPolicy::kMaxPass; ++n)
            sizes.push_back(n);
        seconds = measurePasses(session, sizes, 5);
    } else {
        for (const auto& [n, cost] : costs) {
            sizes.push_back(n);
            seconds.push_back(cost);
        }
    }
    for (std::size_t i = 0; i < sizes.size(); ++i)
        costPolicy.notePass(sizes[i], seconds[i]);

    // Rendered prompts and reply tokens, the same for both runs.
    const auto endOfTurn = tokenizer.tokenId("<|eot_id|>");
    std::vector<std::vector<orisona::TokenId>> prompts, tokens;
    for (const Reply& reply : replies) {
        const std::vector<orisona::Message> messages
            = { { "system", "You are Orisona, a gentle companion for Bible study and prayer." },
                  { "user", reply.question.empty() ? std::string("Please answer.") : reply.question } };
        orisona::RenderOptions render;
        render.addGenerationPrompt = true;
        render.bosToken = model.bosToken();
        render.date = orisona::CalendarDate { 2026, 3, 5 };
        prompts.push_back(tokenizer.encode(model.chatTemplate()->render(messages, render), false));
        tokens.push_back(tokenizer.encode(reply.text, false));
        if (endOfTurn)
            tokens.back().push_back(*endOfTurn);
    }

    for (const bool follow : { false, true }) {
        orisona::DraftPolicy policy = costPolicy;
        orisona::DrafterOptions options;
        options.followQuotations = follow;
        long totalTokens = 0, totalPasses = 0, totalAccepted = 0, lookups = 0;
        double totalCost = 0;
        std::vector<double> lookupSeconds;
        if (follow)
            std::printf("%-4s %7s %7s %14s %8s %9s %9s\n", "#", "tokens", "passes", "accepted/pass", "mean k",
                "cost", "speedup");
        for (std::size_t r = 0; r < replies.size(); ++r) {
            const std::vector<orisona::TokenId>& reply = tokens[r];
            orisona::Drafter drafter(corpus, follow ? references : nullptr, &tokenizer, options);
            drafter.reset(prompts[r]);

            // The first token comes from the prompt's pass; each later pass starts with the token
            // sampled last and checks k drafts of what follows.
            long passes = 1, accepted = 0, drafted = 0;
            double cost = 1;
            drafter.push(reply[0]);
            for (std::size_t pos = 1; pos < reply.size();) {
                const auto t = Clock::now();
                const orisona::Draft draft = drafter.draft(orisona::DraftPolicy::kMaxPass - 1);
                lookupSeconds.push_back(since(t));
                ++lookups;
                const int k = policy.choose(draft);
                int a = 0;
                while (a < k && pos + std::size_t(a) + 1 < reply.size()
                    && draft.tokens[std::size_t(a)] == reply[pos + std::size_t(a)])
                    ++a;
                policy.record(draft, k, a);
                for (int i = 0; i <= a; ++i)
                    drafter.push(reply[pos + std::size_t(i)]);
                pos += std::size_t(a) + 1;
                ++passes;
                accepted += a;
                drafted += k;
                cost += policy.relativeCost(1 + k);
            }
            const long n = long(reply.size());
            if (follow)
                std::printf("%-4zu %7ld %7ld %14.2f %8.2f %8.3fx %8.2fx\n", r + 1, n, passes,
                    double(accepted) / double(passes), double(drafted) / double(passes), cost / double(passes),
                    double(n) / cost);
            totalTokens += n;
            totalPasses += passes;
            totalAccepted += accepted;
            totalCost += cost;
        }
        if (follow) {
            std::printf("pass cost on this model%s:", costs.empty() ? "" : " (as given)");
            for (int n : { 1, 2, 4, 8, 16 })
                std::printf(" %d: %.2fx", n, policy.relativeCost(n));
            std::printf("\n");
            // A lookup that a busy machine preempts shows up as the slowest; the 99th percentile
            // does not.
            std::sort(lookupSeconds.begin(), lookupSeconds.end());
            double sum = 0;
            for (double t : lookupSeconds)
                sum += t;
            if (!lookupSeconds.empty())
                std::printf("drafter: %ld lookups, mean %.1f us, median %.1f us, 99th percentile %.1f us, slowest %.1f "
                            "us\n",
                    lookups, 1e6 * sum / double(lookups), 1e6 * lookupSeconds[lookupSeconds.size() / 2],
                    1e6 * lookupSeconds[lookupSeconds.size() * 99 / 100], 1e6 * lookupSeconds.back());
        }
        const double c = totalCost / double(totalPasses);
        std::printf("replay%s: %ld tokens in %ld passes, %.2f accepted per pass, verify cost %.3fx, expected "
                    "speedup %.2fx\n",
            follow ? "" : " (n-gram drafts only)", totalTokens, totalPasses,
            double(totalAccepted) / double(totalPasses), c, double(totalTokens) / (double(totalPasses) * c));
    }
}

int run(std::span<char*> args)
{
    std::string dir;
    int threads = 2, promptTokens = 512, genTokens = 64, idleSeconds = 0, lookupRounds = 3;
    bool keepWarm = false, lockWeights = false, noPackedWeights = false;
    std::optional<bool> lookup;
    float temperature = 0;
    std::string packedWeights, replayFile, kjv, kernelClass, bookNames;
    std::vector<std::pair<int, double>> passCosts;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--threads" && hasValue)
            threads = positive(a, args[++i]);
        else if (a == "--prompt-tokens" && hasValue)
            promptTokens = positive(a, args[++i]);
        else if (a == "--gen-tokens" && hasValue)
            genTokens = positive(a, args[++i]);
        else if (a == "--keep-warm")
            keepWarm = true;
        else if (a == "--lock-weights")
            lockWeights = true;
        else if (a == "--packed-weights" && hasValue)
            packedWeights = args[++i];
        else if (a == "--no-packed-weights")
            noPackedWeights = true;
        else if (a == "--lookup" && hasValue)
            lookup = orisona::cli::onOff(a, args[++i]);
        else if (a == "--rounds" && hasValue)
            lookupRounds = positive(a, args[++i]);
        else if (a == "--temperature" && hasValue)
            temperature = float(std::atof(args[++i]));
        else if (a == "--replay" && hasValue)
            replayFile = args[++i];
        else if (a == "--kjv" && hasValue)
            kjv = args[++i];
        else if (a == "--book-names" && hasValue)
            bookNames = args[++i];
        else if (a == "--pass-costs" && hasValue) {
            // "1=1,2=1.03,4=1.15": the replay's relative cost of a pass of n tokens.
            for (std::string_view list = args[++i]; !list.empty();) {
                const std::string_view item = list.substr(0, list.find(','));
                list.remove_prefix(std::min(list.size(), item.size() + 1));
                const std::size_t eq = item.find('=');
                const int n = eq == std::string_view::npos ? 0 : std::atoi(std::string(item.substr(0, eq)).c_str());
                const double cost = eq == std::string_view::npos ? 0 : std::atof(std::string(item.substr(eq + 1)).c_str());
                if (n < 1 || n > orisona::DraftPolicy::kMaxPass || !(cost > 0))
                    throw std::runtime_error("--pass-costs: expected n=cost pairs with n from 1 to 17, got '"
                        + std::string(item) + "'");
                passCosts.emplace_back(n, cost);
            }
        }
        else if (a == "--kernels" && hasValue)
            kernelClass = args[++i];
        else if (a == "--idle-seconds" && hasValue)
            idleSeconds = std::max(0, std::atoi(args[++i]));
        else if (dir.empty() && !a.starts_with("--"))
            dir = a;
        else
            throw std::runtime_error("unexpected argument '" + std::string(a) + "'\nusage: " + kUsage);
    }
    if (dir.empty())
        throw std::runtime_error(std::string("usage: ") + kUsage);

    // Another class than the CPU's best, to measure each class on one machine (before the load:
    // repacking runs on the kernels too). A class this CPU cannot run is refused.
    if (!kernelClass.empty())
        orisona::ComputeContext::useKernelClass(kernelClass);

    // One pool of compute threads for the load, the session and the bandwidth probe.
    auto compute = std::make_shared<orisona::ComputeContext>(threads);
    if (compute->threads() < threads)
        std::printf("threads: %d (asked for %d; this process may run on %d cores)\n", compute->threads(), threads,
            orisona::ComputeContext::availableCores());
    threads = compute->threads();

    orisona::LoadOptions load;
    load.compute = compute;
    // Drafts from the King James text need the tokenizer; plain figures do not.
    load.loadTokenizer = !replayFile.empty() || lookup.value_or(false);
    load.lockWeights = lockWeights;
    if (!noPackedWeights)
        load.packedWeights
            = packedWeights.empty() ? orisona::cli::defaultPackedWeights(dir) : std::filesystem::path(packedWeights);
    auto model = orisona::Model::load(dir, load);
    const auto& c = model->config();
    // What holds the weights on disk: the packed file when the weights are mapped from it (the
    // folder may have no model.safetensors then), else model.safetensors.
    const auto packed = model->packedWeights();
    const std::uint64_t fileBytes
        = packed ? packed->size : std::filesystem::file_size(std::filesystem::path(dir) / "model.safetensors");
    std::printf("model: %s, %d layers, hidden %d, vocab %d, %.2f GB %s, kernels %s\n", dir.c_str(),
        c.numLayers, c.hiddenSize, c.vocabSize, double(fileBytes) / 1e9,
        packed ? "packed weights file" : "model.safetensors", orisona::ComputeContext::kernelClass().c_str());
    std::printf("load: %.3f s (weights %s; packed weights: %s)\n", model->loadSeconds(),
        model->weightsLocked() ? "locked in RAM" : "not locked", model->packedWeightsStatus().c_str());

    // Resident memory by kind: anonymous memory stays until the process ends (without swap), the
    // page cache's file-backed pages can be reclaimed under pressure.
    auto residentKinds = [](const char* when) {
        long anonymous = -1, file = -1;
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                std::sscanf(line, "RssAnon: %ld kB", &anonymous);
                std::sscanf(line, "RssFile: %ld kB", &file);
            }
            std::fclose(f);
        }
        std::printf("resident %s: anonymous %.0f MiB, file-backed %.0f MiB\n", when, anonymous / 1024.0,
            file / 1024.0);
    };
    residentKinds("after the load");

    orisona::SessionOptions options;
    options.compute = compute;
    // Room for the passes of lookup decoding too.
    options.maxContextTokens = promptTokens + genTokens + 2 + 2 * orisona::DraftPolicy::kMaxPass;
    orisona::Session session(model, options);

    // A prompt of ordinary (non-special) ids after one BOS; random weights make text moot.
    orisona::Sampler rng(1.0f, 1.0f, 7);
    const int ordinary = c.bosTokenId > 0 ? c.bosTokenId : c.vocabSize;
    std::vector<orisona::TokenId> prompt = { c.bosTokenId >= 0 ? c.bosTokenId : 0 };
    while (int(prompt.size()) < promptTokens)
        prompt.push_back(orisona::TokenId(rng.uniform() * ordinary));

    const auto t0 = Clock::now();
    auto logits = session.prefill(prompt);
    const double prefillSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double peak = peakRssMiB();

    // Generation in spans with the read bandwidth measured before each and after the last, on
    // the same threads: on a shared machine the bandwidth moves from second to second, and the
    // bound is only comparable with the speed when both are measured together. The probe's own
    // buffer is left out of the peak RSS.
    orisona::kernels::ReadBandwidthProbe probe(compute->pool());
    const double probeMiB = double(probe.bytes()) / 1048576.0;
    constexpr int kSpans = 4;
    std::vector<double> bandwidths { probe.measure() };
    double decodeSeconds = 0;
    for (int span = 0, done = 0; span < kSpans && done < genTokens; ++span) {
        const int count = (genTokens - done) / (kSpans - span);
        const auto t1 = Clock::now();
        for (int i = 0; i < count; ++i)
            logits = session.decode(orisona::argmax(logits));
        decodeSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
        done += count;
        peak = std::max(peak, currentRssMiB() - probeMiB);
        bandwidths.push_back(probe.measure());
    }
    double bandwidth = 0;
    for (double b : bandwidths)
        bandwidth += b / double(bandwidths.size());
    const auto [lowest, highest] = std::minmax_element(bandwidths.begin(), bandwidths.end());

    // What copying the weights into memory of their own cost the load before any work was done
    // (measured now, after the peak RSS was taken, with no memory freed just before).
    const double freshPerGB = orisona::kernels::measureFreshMemoryCost(compute->pool());

    const double promptRate = promptTokens / prefillSeconds;
    const double genRate = genTokens / decodeSeconds;
    const double bytesPerToken = double(model->bytesPerToken());
    // f16 K and V rows of every layer, averaged over the generated span.
    const double kvPerToken
        = 2.0 * 2 * c.numLayers * c.numKvHeads * c.headDim * (promptTokens + genTokens / 2.0);
    const double kvBytes = 2.0 * 2 * c.numLayers * c.numKvHeads * c.headDim * options.maxContextTokens;

    std::printf("prompt: %d tokens in %.2f s = %.1f tok/s (%.0f Gop/s of weight multiply-adds)\n",
        promptTokens, prefillSeconds, promptRate,
        2.0 * bytesPerToken * 8 / (c.quantization.bits + 0.5) * promptRate / 1e9);
    std::printf("generation: %d tokens in %.2f s = %.1f tok/s\n", genTokens, decodeSeconds, genRate);
    std::printf("peak RSS: %.0f MiB (weights file %.0f MiB + KV cache %.0f MiB + %.0f MiB)\n", peak,
        double(fileBytes) / 1048576.0, kvBytes / 1048576.0, peak - double(fileBytes) / 1048576.0 - kvBytes / 1048576.0);
    residentKinds("after generation");

    if (idleSeconds > 0) {
        // The next question after a pause: one new token on top of the cached conversation.
        // Weights that were paged out while idle show up here as a slow first token.
        // With --keep-warm the weights are touched every 5 s of the pause, as an idle app would.
        std::optional<orisona::WeightWarmer> warmer;
        if (keepWarm)
            warmer.emplace(model);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        auto next = session.tokens();
        next.push_back(prompt[1]);
        const auto t2 = Clock::now();
        session.prefill(next);
        std::printf("first token after %d s idle%s: %.0f ms (one decode step: %.0f ms)\n", idleSeconds,
            keepWarm ? " (weights touched every 5 s)" : "",
            std::chrono::duration<double, std::milli>(Clock::now() - t2).count(),
            1000.0 * decodeSeconds / genTokens);
    }

    const double bound = bandwidth * 1e9 / (bytesPerToken + kvPerToken);
    std::printf("bandwidth: %.1f GB/s read with %d threads (mean of %zu measurements between the generation "
                "spans, %.1f to %.1f); %.3f GB read per token (weights %.3f + KV %.3f) bounds generation at "
                "%.1f tok/s; measured %.0f %% of it\n",
        bandwidth, threads, bandwidths.size(), *lowest, *highest, (bytesPerToken + kvPerToken) / 1e9,
        bytesPerToken / 1e9, kvPerToken / 1e9, bound, 100.0 * genRate / bound);
    std::printf("fresh memory: first touch takes %.2f s per GB here; a load that repacks the %.2f GB of weights "
                "into memory of its own pays %.2f s of it\n",
        freshPerGB, double(model->weightBytes()) / 1e9, freshPerGB * double(model->weightBytes()) / 1e9);

    if (lookup || !replayFile.empty()) {
        std::shared_ptr<const orisona::LookupCorpus> corpus;
        if (model->tokenizer())
            corpus = orisona::cli::kjvCorpus(*model->tokenizer(), kjv);
        session.prefill(prompt);
        const std::vector<int> sizes = { 1, 2, 4, 8, 16 };
        const auto seconds = measurePasses(session, sizes, 7);
        std::printf("pass cost (fastest of 7 interleaved rounds):");
        for (std::size_t i = 0; i < sizes.size(); ++i)
            std::printf(" %d tokens %.1f ms (%.2fx)", sizes[i], 1000 * seconds[i], seconds[i] / seconds[0]);
        std::printf("\n");
        if (lookup) {
            // Decoding with lookup as asked, in rounds interleaved with the other setting, so
            // that both see the same machine.
            double seconds[2] = { 0, 0 };
            int tokens[2] = { 0, 0 }, passes[2] = { 0, 0 }, drafted[2] = { 0, 0 }, accepted[2] = { 0, 0 };
            // On a busy machine the totals drift with the load; the ratio within one round, where
            // both settings ran back to back, drifts much less, and its median ignores the round
            // a burst of other work fell into.
            std::vector<double> roundRatios;
            orisona::DraftPolicy policy;
            for (int round = 0; round < lookupRounds; ++round) {
                double rate[2] = { 0, 0 };
                // Which setting goes first alternates, so neither always meets a warmer cache.
                for (int step = 0; step < 2; ++step) {
                    const int on = (round + step) % 2;
                    orisona::GenerationOptions generation;
                    // Greedy decoding of random weights tends to repeat itself, which drafts
                    // predict; a temperature makes the reply as unpredictable as the weights.
                    generation.maxSteps = genTokens;
                    generation.temperature = temperature;
                    generation.seed = std::uint64_t(round + 1);
                    generation.lookup = on == 1;
                    generation.lookupCorpus = corpus;
                    generation.draftPolicy = &policy;
                    const auto result = orisona::generateTokens(session, prompt, generation, {});
                    const int decoded = std::max(0, result.generatedTokens - 1); // the first comes from the prompt
                    seconds[on] += result.decodeSeconds;
                    tokens[on] += decoded;
                    passes[on] += result.passes;
                    drafted[on] += result.draftedTokens;
                    accepted[on] += result.acceptedTokens;
                    rate[on] = result.decodeSeconds > 0 ? decoded / result.decodeSeconds : 0;
                }
                if (rate[0] > 0)
                    roundRatios.push_back(rate[1] / rate[0]);
            }
            for (int on : { 0, 1 })
                std::printf("decode with lookup %s at temperature %g: %d tokens in %.2f s = %.2f tok/s (%d passes, "
                            "%d drafted, %d accepted; %d rounds interleaved)\n",
                    on ? "on" : "off", double(temperature), tokens[on], seconds[on], tokens[on] / seconds[on],
                    passes[on], drafted[on], accepted[on], lookupRounds);
            std::printf("lookup on against off: %+.1f %% decode speed over all rounds",
                100.0 * ((tokens[1] / seconds[1]) / (tokens[0] / seconds[0]) - 1));
            if (!roundRatios.empty()) {
                std::printf("; per round:");
                for (double r : roundRatios)
                    std::printf(" %+.1f", 100.0 * (r - 1));
                std::sort(roundRatios.begin(), roundRatios.end());
                const std::size_t n = roundRatios.size();
                const double median
                    = n % 2 ? roundRatios[n / 2] : 0.5 * (roundRatios[n / 2 - 1] + roundRatios[n / 2]);
                std::printf(" %%; median %+.1f %%", 100.0 * (median - 1));
            }
            std::printf("\n");
        }
        if (!replayFile.empty())
        {
            // Book names, one line per book with its names separated by "|": references in the
            // replies then lead to the verses they cite.
            std::shared_ptr<const orisona::VerseReferences> references;
            if (!bookNames.empty())
                references = std::make_shared<orisona::NamedBookReferences>(
                    orisona::NamedBookReferences::parseTable(orisona::cli::readAll(bookNames)));
            replay(*model, session, replayFile, corpus, references, passCosts);
        }
    }
    return 0;
}

const orisona::cli::Registration reg { "bench", kUsage, &run };

} // namespace
