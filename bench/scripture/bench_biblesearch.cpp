// Goals: a search of the Bible answers within one frame (≤ 16 ms) for a one-word and a
// three-word query, counted from the query's change to the first 200 rows ready to show (words
// marked); both Bibles' search indexes together hold < 20 MB. Building an index happens once, on
// a worker thread; its time is reported for the record.

#include "biblescreenmodel.h"
#include "scripture/biblesearch.h"
#include "scripture/scripturestore.h"

#include <malloc.h>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

namespace {

ScriptureStore& loadedStore()
{
    static ScriptureStore store(ScriptureStore::mainBundle());
    store.loadIfNeeded();
    return store;
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

void BM_BuildIndex(benchmark::State& state)
{
    const AppLanguage language = state.range(0) == 0 ? AppLanguage::english : AppLanguage::spanish;
    const auto found = loadedStore().bibles().constFind(language);
    if (found == loadedStore().bibles().constEnd()) {
        state.SkipWithError("the shipped Bible did not load");
        return;
    }
    qsizetype bytes = 0;
    size_t heap = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        BibleSearchIndex index = BibleSearchIndex::build(found.value());
        heap = heapInUse() - before;
        bytes = index.memoryBytes();
        state.counters["words"] = double(index.wordCount());
        state.counters["verses"] = double(index.verseCount());
        benchmark::DoNotOptimize(index);
    }
    state.counters["index_MB"] = double(bytes) / 1e6;
    state.counters["heap_MB"] = double(heap) / 1e6;
}
BENCHMARK(BM_BuildIndex)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The screen's whole path: parse, search, and the first 200 rows with their words marked.
void BM_Search(benchmark::State& state, AppLanguage language, QString query)
{
    BibleScreenModel model;
    model.setLanguage(language.rawValue());
    model.setStore(&loadedStore());
    if (!model.indexFor(BibleScreenModel::bibleLanguage(language))) {
        state.SkipWithError("the shipped Bible did not load");
        return;
    }
    model.setQuery(query);
    state.counters["found"] = double(model.totalCount());
    state.counters["rows"] = double(model.results()->count());
    for (auto _ : state) {
        model.setQuery(query);
        benchmark::DoNotOptimize(model.results()->count());
        state.PauseTiming();
        model.setQuery(QString());
        state.ResumeTiming();
    }
}
// A long text pasted into the field: 5,000 different words to parse (none of them in the Bible).
QString pastedText()
{
    QString text;
    for (int i = 0; i < 5000; ++i)
        text += u"word%1 "_s.arg(i);
    return text;
}

BENCHMARK_CAPTURE(BM_Search, one_word_en, AppLanguage::english, QStringLiteral("lord"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, three_words_en, AppLanguage::english, QStringLiteral("the lord god"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, phrase_en, AppLanguage::english, QStringLiteral("\"in the beginning\""))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, one_word_es, AppLanguage::spanish, QStringLiteral("señor"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, three_words_es, AppLanguage::spanish, QStringLiteral("dios de israel"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, pasted_text_en, AppLanguage::english, pastedText())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, reference_en, AppLanguage::english, QStringLiteral("Jn 3:16"))->Unit(benchmark::kMillisecond);

// Both indexes at once, as the app holds them after searching in both languages.
void BM_BothIndexesMemory(benchmark::State& state)
{
    for (auto _ : state) {
        const size_t before = heapInUse();
        BibleScreenModel model;
        model.setStore(&loadedStore());
        const BibleSearchIndex* english = model.indexFor(AppLanguage::english);
        const BibleSearchIndex* spanish = model.indexFor(AppLanguage::spanish);
        if (!english || !spanish) {
            state.SkipWithError("the shipped Bibles did not load");
            return;
        }
        state.counters["heap_MB"] = double(heapInUse() - before) / 1e6;
        state.counters["index_MB"] = double(english->memoryBytes() + spanish->memoryBytes()) / 1e6;
    }
}
BENCHMARK(BM_BothIndexesMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
