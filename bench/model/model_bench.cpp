// Load, prefill and decode speed of a model folder (default: the random-weight 3B model). The
// weights are mapped from the packed file beside the model (written on the first load), as
// the orisona-llm commands do; BM_LoadRepack times a load that repacks instead.
//   model_bench [--benchmark_filter=...]     ORISONA_BENCH_MODEL=<dir>, ORISONA_BENCH_THREADS=<n> (default 2)
// Rates are tokens per second ("tok/s" counters).
#include "orisona/session.h"
#include "sampling/sampler.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

namespace {

std::string modelDir()
{
    const char* dir = std::getenv("ORISONA_BENCH_MODEL");
    return dir ? dir : ORISONA_DEFAULT_BENCH_MODEL;
}

std::filesystem::path packedWeights()
{
    return std::filesystem::path(modelDir()) / "model.orisona-packed";
}

double processCpuSeconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

int threads()
{
    const char* n = std::getenv("ORISONA_BENCH_THREADS");
    return n ? std::atoi(n) : 2;
}

// Loaded once for every benchmark but the load one.
std::shared_ptr<const orisona::Model> sharedModel(benchmark::State& state)
{
    static std::shared_ptr<const orisona::Model> model;
    if (!model) {
        if (!std::filesystem::exists(std::filesystem::path(modelDir()) / "model.safetensors")) {
            state.SkipWithError(("no model at " + modelDir() + "; build the random-3b-model target").c_str());
            return nullptr;
        }
        orisona::LoadOptions options;
        options.loadTokenizer = false;
        options.packedWeights = packedWeights();
        model = orisona::Model::load(modelDir(), options);
    }
    return model;
}

std::vector<orisona::TokenId> prompt(const orisona::Model& model, int length)
{
    orisona::Sampler rng(1.0f, 1.0f, 7);
    const int ordinary = model.config().bosTokenId > 0 ? model.config().bosTokenId : model.config().vocabSize;
    std::vector<orisona::TokenId> ids = { std::max(0, model.config().bosTokenId) };
    while (int(ids.size()) < length)
        ids.push_back(orisona::TokenId(rng.uniform() * ordinary));
    return ids;
}

void BM_LoadRepack(benchmark::State& state)
{
    if (!std::filesystem::exists(std::filesystem::path(modelDir()) / "model.safetensors")) {
        state.SkipWithError(("no model at " + modelDir()).c_str());
        return;
    }
    orisona::LoadOptions options;
    options.loadTokenizer = false;
    for (auto _ : state)
        benchmark::DoNotOptimize(orisona::Model::load(modelDir(), options));
}
BENCHMARK(BM_LoadRepack)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A warm load: the packed file exists and is in the page cache.
void BM_LoadMapped(benchmark::State& state)
{
    if (!sharedModel(state))
        return;
    orisona::LoadOptions options;
    options.loadTokenizer = false;
    options.packedWeights = packedWeights();
    for (auto _ : state)
        benchmark::DoNotOptimize(orisona::Model::load(modelDir(), options));
}
BENCHMARK(BM_LoadMapped)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Prefill(benchmark::State& state)
{
    auto model = sharedModel(state);
    if (!model)
        return;
    const int length = int(state.range(0));
    orisona::SessionOptions options;
    options.threads = threads();
    options.maxContextTokens = length + 1;
    orisona::Session session(model, options);
    const auto ids = prompt(*model, length);
    // The process's CPU time beside the wall time: on a shared machine it shows the work done
    // rather than the time other processes took.
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        session.reset();
        benchmark::DoNotOptimize(session.prefill(ids).data());
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    state.counters["tok/s"]
        = benchmark::Counter(double(length) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["cpu ms/tok"] = 1e3 * cpu / (double(length) * double(state.iterations()));
}
// Long prompts: attention's share of the work grows with the length.
BENCHMARK(BM_Prefill)->Arg(64)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// One generated token after a prompt of range(0) tokens.
void BM_Decode(benchmark::State& state)
{
    auto model = sharedModel(state);
    if (!model)
        return;
    const int context = int(state.range(0));
    orisona::SessionOptions options;
    options.threads = threads();
    options.maxContextTokens = context + 4096;
    orisona::Session session(model, options);
    auto logits = session.prefill(prompt(*model, context));
    for (auto _ : state) {
        if (int(session.tokens().size()) >= session.maxContextTokens())
            logits = session.prefill(prompt(*model, context));
        logits = session.decode(orisona::argmax(logits));
    }
    state.counters["tok/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode)->Arg(16)->Arg(512)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
