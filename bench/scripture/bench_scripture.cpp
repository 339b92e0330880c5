// Goals: the first load of the shipped Bible ≤ 150 ms; verifying a typical 1 kB reply with
// several references, once the Bible is loaded, ≤ 20 µs.

#include "scripture/scripturestore.h"

#include <benchmark/benchmark.h>

namespace {

// About 1 kB, shaped like a reply: prose, five references (one range with an en dash, one
// repeated, one at the start of a line) and a time of day.
const QString reply = QStringLiteral(
    u"Dear friend, I hear the weight in your words, and I want you to know that you are not alone. "
    u"When worry presses in, Scripture invites us to bring everything to God in prayer: \"Be careful "
    u"for nothing; but in every thing by prayer and supplication with thanksgiving let your requests "
    u"be made known unto God\" (Philippians 4:6 KJV). The promise that follows is peace that guards "
    u"the heart.\n\nThe psalmist knew this comfort too:\nPsalm 23:1–3 reminds us that the LORD is our "
    u"shepherd, who leads us beside still waters and restores the soul. Jesus Himself said, \"Come "
    u"unto me, all ye that labour and are heavy laden, and I will give you rest\" (Matthew 11:28 KJV).\n\n"
    u"Perhaps tonight, around 9:30, you could set aside a quiet moment. Read John 14:27 slowly, and "
    u"let His words settle: \"Peace I leave with you, my peace I give unto you.\" If the fear returns "
    u"tomorrow, return to Philippians 4:6 again; it is not a one-time remedy but a daily invitation. "
    u"Would you like us to pray together about what is troubling you most right now? I am here.");

void BM_FirstLoad(benchmark::State& state)
{
    const QString bundle = ScriptureStore::mainBundle();
    for (auto _ : state) {
        ScriptureStore store(bundle);
        store.loadIfNeeded();
        if (!store.bibles().contains(AppLanguage::english)) {
            state.SkipWithError("the shipped Bible did not load");
            break;
        }
        benchmark::DoNotOptimize(store.bibles());
    }
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_VerifyReply(benchmark::State& state)
{
    ScriptureStore store(ScriptureStore::mainBundle());
    store.loadIfNeeded();
    state.counters["bytes"] = double(reply.toUtf8().size());
    state.counters["verses"] = double(store.verifiedVerses(reply, AppLanguage::english).size());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.verifiedVerses(reply, AppLanguage::english));
}
BENCHMARK(BM_VerifyReply)->Unit(benchmark::kMicrosecond);

// The same length of prose without any reference: the cost of scanning alone.
void BM_VerifyReplyWithoutReferences(benchmark::State& state)
{
    ScriptureStore store(ScriptureStore::mainBundle());
    store.loadIfNeeded();
    QString prose = reply;
    prose.replace(u':', u';');
    for (auto _ : state)
        benchmark::DoNotOptimize(store.verifiedVerses(prose, AppLanguage::english));
}
BENCHMARK(BM_VerifyReplyWithoutReferences)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
