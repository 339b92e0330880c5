// orisona-llm bench: prompt and generation speed of a model folder, against what the machine's
// memory bandwidth allows.
#include "clifiles.h"
#include "command.h"

#include "kernels/bandwidth.h"
#include "kernels/quantized.h"
#include "orisona/session.h"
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
                     "[--idle-seconds 0] [--keep-warm] [--lock-weights] [--packed-weights FILE | --no-packed-weights]";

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

int run(std::span<char*> args)
{
    using Clock = std::chrono::steady_clock;
    std::string dir;
    int threads = 2, promptTokens = 512, genTokens = 64, idleSeconds = 0;
    bool keepWarm = false, lockWeights = false, noPackedWeights = false;
    std::string packedWeights;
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
        else if (a == "--idle-seconds" && hasValue)
            idleSeconds = std::max(0, std::atoi(args[++i]));
        else if (dir.empty() && !a.starts_with("--"))
            dir = a;
        else
            throw std::runtime_error("unexpected argument '" + std::string(a) + "'\nusage: " + kUsage);
    }
    if (dir.empty())
        throw std::runtime_error(std::string("usage: ") + kUsage);

    // One pool of compute threads for the load, the session and the bandwidth probe.
    auto compute = std::make_shared<orisona::ComputeContext>(threads);
    if (compute->threads() < threads)
        std::printf("threads: %d (asked for %d; this process may run on %d cores)\n", compute->threads(), threads,
            orisona::ComputeContext::availableCores());
    threads = compute->threads();

    orisona::LoadOptions load;
    load.compute = compute;
    load.loadTokenizer = false;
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
        packed ? "packed weights file" : "model.safetensors", orisona::kernels::activeSimdTarget().c_str());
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
    options.maxContextTokens = promptTokens + genTokens + 2;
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
    return 0;
}

const orisona::cli::Registration reg { "bench", kUsage, &run };

} // namespace
