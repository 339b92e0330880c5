// Goal: with 1,000 saved conversations of 12 messages each (about 4.5 MB of text), one
// keystroke in the history drawer's search field (filter, regroup, reset the rows) takes at
// most 16 ms, a frame at 60 Hz, from the first keystroke on: the drawer folds every
// conversation's text on a worker thread when it is given the store, so the first keystroke
// after loading costs what later ones do. A search in the same instant as the load (nothing
// folded yet) at most 100 ms.
//   history_search_bench [--benchmark_filter=...]

#include "historylistmodel.h"
#include "model/conversationstore.h"
#include "model/jsoncodec.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <memory>
#include <QTimeZone>

namespace {

constexpr int kConversations = 1000;
constexpr int kMessages = 12;

// About 370 characters of a question or a reply, varied by `n` so that some words are rare.
QString messageText(int conversation, int message)
{
    static const QStringList topics = { QStringLiteral("peace"), QStringLiteral("forgiveness"),
        QStringLiteral("grâce"), QStringLiteral("hope"), QStringLiteral("patience"), QStringLiteral("Trübsal"),
        QStringLiteral("courage"), QStringLiteral("wisdom") };
    const QString topic = topics[(conversation * 7 + message) % topics.size()];
    return QStringLiteral("Dear friend, when %1 feels far away, remember that the LORD is near to the "
                          "brokenhearted (Psalm 34:18 KJV). Conversation %2, message %3: let us bring "
                          "this to God in prayer, with thanksgiving, and let His word dwell in you "
                          "richly. Read Philippians 4:6–7 slowly tonight; the peace that passes all "
                          "understanding will guard your heart and mind. Would you like to pray?")
        .arg(topic)
        .arg(conversation)
        .arg(message);
}

// A store folder holding the conversations, written once as the store would write it.
struct SeededStore {
    QTemporaryDir dir;
    std::unique_ptr<ConversationStore> store;

    SeededStore()
    {
        QList<Conversation> conversations;
        const Timestamp start = Timestamp::fromDateTime(QDateTime(QDate(2026, 1, 1), QTime(9, 0), QTimeZone::utc()));
        for (int c = 0; c < kConversations; ++c) {
            QList<ChatMessage> messages;
            for (int m = 0; m < kMessages; ++m)
                messages.append(ChatMessage(m % 2 ? ChatMessage::assistant : ChatMessage::user, messageText(c, m)));
            const Timestamp at = Timestamp::fromSecondsSinceReferenceDate(
                start.secondsSinceReferenceDate() + c * 3600.0 * 7);
            conversations.append(
                Conversation(QUuid::createUuid(), Conversation::makeTitle(messages), at, at, messages));
        }
        QDir(dir.path()).mkpath(QStringLiteral("OrisonaDesk"));
        QFile file(dir.filePath(QStringLiteral("OrisonaDesk/conversations.json")));
        if (!file.open(QIODevice::WriteOnly) || file.write(*JsonCodec::encode(conversations)) < 0)
            qFatal("cannot write the seeded store");
        file.close();
        store = std::make_unique<ConversationStore>(dir.path());
        if (store->conversations().size() != kConversations)
            qFatal("the seeded store did not load");
    }
};

SeededStore& seeded()
{
    static SeededStore s;
    return s;
}

void prepareModel(HistoryListModel& model)
{
    model.setLocale(QLocale(QStringLiteral("en_US")));
    model.setClock([] { return QDateTime(QDate(2026, 12, 15), QTime(9, 30), QTimeZone::utc()); });
    model.setStore(seeded().store.get());
}

// Typing "grace wisdom" one character at a time, then deleting it again; each step is one
// setQuery, as the field's text binding makes it. Reported per keystroke.
void BM_Keystroke(benchmark::State& state)
{
    HistoryListModel model;
    prepareModel(model);
    model.setQuery(QStringLiteral("g")); // the first search folds every text once
    const QString typed = QStringLiteral("grace wisdom");
    QStringList steps;
    for (int i = 1; i <= typed.size(); ++i)
        steps << typed.left(i);
    for (int i = typed.size() - 1; i >= 0; --i)
        steps << typed.left(i);
    qsizetype step = 0;
    for (auto _ : state) {
        model.setQuery(steps[step]);
        benchmark::DoNotOptimize(model.count());
        step = (step + 1) % steps.size();
    }
    state.counters["conversations"] = kConversations;
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond);

// A query that matches nothing: every conversation's text scanned to its end.
void BM_KeystrokeNoMatch(benchmark::State& state)
{
    HistoryListModel model;
    prepareModel(model);
    model.setQuery(QStringLiteral("g"));
    bool flip = false;
    for (auto _ : state) {
        model.setQuery(flip ? QStringLiteral("zebra") : QStringLiteral("zebras"));
        flip = !flip;
        if (!model.noMatches())
            state.SkipWithError("the query matched");
    }
}
BENCHMARK(BM_KeystrokeNoMatch)->Unit(benchmark::kMillisecond);

// Lets the worker fold the store's text, as the time between the app's start (or the drawer's
// creation) and the user's first keystroke does.
bool waitForPreparedSearch(HistoryListModel& model)
{
    const QDeadlineTimer deadline(30'000);
    while (!model.isSearchPrepared() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return model.isSearchPrepared();
}

// The first keystroke in a drawer built over a loaded store, once the store has been loaded.
void BM_FirstKeystrokeAfterLoad(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<HistoryListModel>();
        prepareModel(*model);
        if (!waitForPreparedSearch(*model)) {
            state.SkipWithError("the search text was not prepared within 30 s");
            break;
        }
        state.ResumeTiming();
        model->setQuery(QStringLiteral("g"));
        benchmark::DoNotOptimize(model->count());
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstKeystrokeAfterLoad)->Unit(benchmark::kMillisecond);

// A search in the very instant the drawer gets the store: it waits for the worker to fold
// every conversation's text.
void BM_FirstSearch(benchmark::State& state)
{
    for (auto _ : state) {
        HistoryListModel model;
        prepareModel(model);
        model.setQuery(QStringLiteral("Trubsal"));
        benchmark::DoNotOptimize(model.count());
    }
}
BENCHMARK(BM_FirstSearch)->Unit(benchmark::kMillisecond);

// The unfiltered list, as the drawer shows it when the field is emptied.
void BM_ClearedQuery(benchmark::State& state)
{
    HistoryListModel model;
    prepareModel(model);
    bool flip = false;
    for (auto _ : state) {
        model.setQuery(flip ? QString() : QStringLiteral(" "));
        flip = !flip;
        benchmark::DoNotOptimize(model.count());
    }
}
BENCHMARK(BM_ClearedQuery)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
