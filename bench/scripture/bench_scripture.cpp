// Goals: the first load of the shipped Bibles (the KJV and the Reina-Valera 1909 together)
// < 20 ms; verifying a typical 1 kB reply with several references, once the Bibles are loaded,
// ≤ 20 µs.

#include "scripture/scripturestore.h"

#include <QFileInfo>

#include <memory>

#include <benchmark/benchmark.h>

using namespace Qt::StringLiterals;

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

// A Spanish reply of the same shape.
const QString spanishReply = QStringLiteral(
    u"Querido amigo, escucho el peso de tus palabras y quiero que sepas que no estás solo. Cuando la "
    u"preocupación te oprime, la Escritura nos invita a llevarlo todo a Dios en oración: \"Por nada "
    u"estéis afanosos; sino sean notorias vuestras peticiones delante de Dios en toda oración\" "
    u"(Filipenses 4:6). La promesa que sigue es una paz que guarda el corazón.\n\nEl salmista también "
    u"conoció este consuelo:\nSalmos 23:1–3 nos recuerda que el Señor es nuestro pastor, que nos "
    u"conduce junto a aguas de reposo y conforta el alma. Jesús mismo dijo: \"Venid á mí todos los "
    u"que estáis trabajados y cargados, que yo os haré descansar\" (Mateo 11:28).\n\nQuizás esta "
    u"noche, hacia las 9:30, puedas apartar un momento tranquilo. Lee Juan 14:27 despacio y deja que "
    u"sus palabras reposen en ti. Si el temor vuelve mañana, vuelve a Filipenses 4:6; no es un "
    u"remedio de una sola vez, sino una invitación diaria. ¿Quieres que oremos juntos? Aquí estoy.");

void BM_FirstLoad(benchmark::State& state)
{
    const QString bundle = ScriptureStore::mainBundle();
    for (auto _ : state) {
        auto store = std::make_unique<ScriptureStore>(bundle);
        store->loadIfNeeded();
        if (!store->bibles().contains(AppLanguage::english) || !store->bibles().contains(AppLanguage::spanish)) {
            state.SkipWithError("the shipped Bibles did not load");
            break;
        }
        benchmark::DoNotOptimize(store->bibles());
        // Freeing the texts is no part of loading them.
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(QFileInfo(bundle + u"/bible_en_kjv.json"_s).size()
        + QFileInfo(bundle + u"/bible_es_rv1909.json"_s).size());
}
BENCHMARK(BM_FirstLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each text alone: the KJV, and the Reina-Valera 1909 the Spanish cards come from.
void BM_LoadOne(benchmark::State& state, const char* resource, AppLanguage language)
{
    const QString bundle = ScriptureStore::mainBundle();
    const ScriptureStore store(bundle);
    const QString name = QString::fromLatin1(resource);
    for (auto _ : state) {
        std::optional<ScriptureStore::Bible> bible = store.loadBible(name, u"T"_s, language);
        if (!bible) {
            state.SkipWithError("the Bible did not load");
            break;
        }
        benchmark::DoNotOptimize(bible);
        state.PauseTiming();
        bible.reset();
        state.ResumeTiming();
    }
    state.counters["bytes"] = double(QFileInfo(bundle + u'/' + name + u".json"_s).size());
}
BENCHMARK_CAPTURE(BM_LoadOne, kjv, "bible_en_kjv", AppLanguage::english)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_LoadOne, rv1909, "bible_es_rv1909", AppLanguage::spanish)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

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

void BM_VerifySpanishReply(benchmark::State& state)
{
    ScriptureStore store(ScriptureStore::mainBundle());
    store.loadIfNeeded();
    state.counters["bytes"] = double(spanishReply.toUtf8().size());
    state.counters["verses"] = double(store.verifiedVerses(spanishReply, AppLanguage::spanish).size());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.verifiedVerses(spanishReply, AppLanguage::spanish));
}
BENCHMARK(BM_VerifySpanishReply)->Unit(benchmark::kMicrosecond);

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

// The largest passages a reply can cite: four whole books written as passages across chapters
// (the Psalms, Isaiah, Jeremiah, Genesis), joined anew on every verification.
void BM_VerifyWholeBooks(benchmark::State& state)
{
    ScriptureStore store(ScriptureStore::mainBundle());
    store.loadIfNeeded();
    const QString books = u"Psalms 1:1-150:6, Isaiah 1:1-66:24, Jeremiah 1:1-52:34 and Genesis 1:1-50:26"_s;
    qsizetype characters = 0;
    for (const VerifiedVerse& verse : store.verifiedVerses(books, AppLanguage::english))
        characters += verse.text.size();
    state.counters["characters"] = double(characters);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.verifiedVerses(books, AppLanguage::english));
}
BENCHMARK(BM_VerifyWholeBooks)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
