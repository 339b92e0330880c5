// The local model engine's state machine with a fake runtime and a clock the test controls: load
// attempts and pauses, the guards, generate/cancel sequences, the event limit and the texts.
#include "chat/mlxllmengine.h"
#include "chattesthelpers.h"
#include "fakeengines.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <deque>
#include <mutex>
#include <stdexcept>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

const QString kLoadFailed = u"Couldn't load the model. Check your internet connection and try again."_s;
const QString kNotAvailable = u"The local model is not available."_s;

class FakeContainer : public ModelContainer {
public:
    QStringList chunks;
    std::optional<QString> throwText; // thrown while "preparing the input"
    // When set, each chunk waits for one permit (checking `stop` meanwhile).
    QSemaphore* steps = nullptr;
    // When set, a reply waits for one permit before it returns, however it ended.
    QSemaphore* leaving = nullptr;
    std::atomic<int> calls { 0 };
    GenerationParameters lastParameters;
    QList<ChatMessage> lastMessages;
    // Drafts handed over, in order; when set, each waits for one permit after it is recorded.
    std::mutex draftMutex;
    QList<QString> drafts;
    QSemaphore* draftGate = nullptr;

    void prefetch(const QList<ChatMessage>& messages) override
    {
        {
            std::lock_guard lock(draftMutex);
            drafts << messages.last().content;
        }
        if (draftGate)
            draftGate->acquire();
    }
    QList<QString> draftsSoFar()
    {
        std::lock_guard lock(draftMutex);
        return drafts;
    }

    void generate(const QList<ChatMessage>& messages, const GenerationParameters& parameters,
        const std::function<bool(const std::optional<QString>&)>& onEvent, std::stop_token stop) override
    {
        ++calls;
        lastParameters = parameters;
        lastMessages = messages;
        if (throwText)
            throw std::runtime_error(throwText->toStdString());
        const auto leave = qScopeGuard([this] {
            if (leaving)
                leaving->acquire();
        });
        for (const QString& chunk : chunks) {
            if (steps)
                while (!steps->tryAcquire(1, 5))
                    if (stop.stop_requested())
                        return;
            if (stop.stop_requested() || !onEvent(chunk))
                return;
        }
        onEvent(std::nullopt);
    }
};

// The model's loader: each load takes the next outcome.
class FakeRuntime {
public:
    // Outcome of each attempt in order: true loads the container; an exhausted list fails.
    std::deque<bool> outcomes;
    std::shared_ptr<FakeContainer> container = std::make_shared<FakeContainer>();
    // When set, each load waits for one permit before it ends.
    QSemaphore* gate = nullptr;

    std::mutex mutex;
    int loads = 0;
    QList<quint64> cacheLimits;

    std::shared_ptr<ModelContainer> load(const ModelLoadRequest& request)
    {
        bool ok = false;
        {
            std::lock_guard lock(mutex);
            ++loads;
            cacheLimits << request.cacheLimitBytes;
            ok = !outcomes.empty() && outcomes.front();
            if (!outcomes.empty())
                outcomes.pop_front();
        }
        if (request.configuration.modelId.isEmpty() || request.revision != u"main"_s)
            throw std::runtime_error("wrong repository or revision");
        request.progress({ EngineLoadProgress::Phase::Downloading, 50, 100 });
        if (gate)
            gate->acquire();
        if (!ok)
            throw std::runtime_error("HTTP 503 for the listing of test/model");
        request.progress({ EngineLoadProgress::Phase::Loading, 100, 100 });
        return container;
    }
    int loadCount()
    {
        std::lock_guard lock(mutex);
        return loads;
    }
};

ModelConfiguration testConfiguration(int maxOutputTokens = 512)
{
    ModelConfiguration c = ModelConfiguration::application();
    c.maxOutputTokens = maxOutputTokens;
    return c;
}

QList<ChatMessage> request(const QString& text)
{
    return { ChatMessage(ChatMessage::system, u"Be kind."_s), ChatMessage(ChatMessage::user, text) };
}

// Reads a stream to its end, noting the engine's state at the moment the end is seen.
QCoro::Task<StreamResult> readRecordingEndState(GenerationStream stream, LLMEngine* engine, EngineState* atEnd)
{
    StreamResult result;
    while (auto piece = co_await stream.next())
        result.pieces << *piece;
    *atEnd = engine->state();
    result.error = stream.error();
    co_return result;
}

struct Harness {
    explicit Harness(std::deque<bool> outcomes, int maxOutputTokens = 512)
        : runtime(std::make_shared<FakeRuntime>())
        , clock(std::make_shared<FakeClock>())
    {
        runtime->outcomes = std::move(outcomes);
        runtime->container->chunks = { u"Grace "_s, u"and "_s, u"peace."_s };
        engine = std::make_unique<MLXLLMEngine>(
            testConfiguration(maxOutputTokens),
            [runtime = runtime](const ModelLoadRequest& request) { return runtime->load(request); }, clock);
    }
    std::shared_ptr<FakeRuntime> runtime;
    std::shared_ptr<FakeClock> clock;
    std::unique_ptr<MLXLLMEngine> engine;
};

} // namespace

class TestMLXEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void texts()
    {
        QCOMPARE(MLXLLMEngine::loadFailedText(), kLoadFailed);
        QCOMPARE(MLXLLMEngine::notAvailableText(), kNotAvailable);
        QCOMPARE(MLXLLMEngine::cacheLimitBytes, 268435456u);
    }

    // One loadModel: attempts, pauses of 2 s and 4 s between them, the final state. A failed
    // engine starts a fresh cycle of three on the next loadModel.
    void loadAttempts_data()
    {
        QTest::addColumn<QList<bool>>("outcomes");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QList<int>>("pausesMs");
        QTest::addColumn<EngineState>("final");
        QTest::newRow("first attempt loads") << QList<bool> { true } << 1 << QList<int> {} << EngineState::ready();
        QTest::newRow("second attempt loads")
            << QList<bool> { false, true } << 2 << QList<int> { 2000 } << EngineState::ready();
        QTest::newRow("third attempt loads")
            << QList<bool> { false, false, true } << 3 << QList<int> { 2000, 4000 } << EngineState::ready();
        QTest::newRow("all three fail") << QList<bool> { false, false, false } << 3 << QList<int> { 2000, 4000 }
                                        << EngineState::failed(kLoadFailed);
    }
    void loadAttempts()
    {
        QFETCH(QList<bool>, outcomes);
        QFETCH(int, attempts);
        QFETCH(QList<int>, pausesMs);
        QFETCH(EngineState, final);
        Harness h(std::deque<bool>(outcomes.begin(), outcomes.end()));
        StateRecorder recorder(h.engine.get());
        QVERIFY(h.engine->state().isIdle());
        QCoro::waitFor(h.engine->loadModel());
        QCOMPARE(h.runtime->loadCount(), attempts);
        QList<int> pauses;
        for (auto p : h.clock->pauses)
            pauses << int(p.count());
        QCOMPARE(pauses, pausesMs);
        QCOMPARE(recorder.states, (QList<EngineState> { EngineState::loading(), final }));
        QCOMPARE(h.engine->hasContainer(), final.isReady());
        // The cache limit is set before every attempt.
        QCOMPARE(h.runtime->cacheLimits, QList<quint64>(attempts, 268435456u));

        if (final.isReady()) {
            // Loaded: later calls return at once and touch nothing.
            QCoro::Task<> again = h.engine->loadModel();
            QVERIFY(again.isReady());
            QCOMPARE(h.runtime->cacheLimits.size(), attempts);
            QCOMPARE(recorder.states.size(), 2);
        } else {
            // Failed: the next call is a fresh cycle of three.
            h.runtime->outcomes = { false, false, true };
            QCoro::waitFor(h.engine->loadModel());
            QCOMPARE(h.runtime->loadCount(), attempts + 3);
            QCOMPARE(h.engine->state(), EngineState::ready());
        }
    }

    void loadPublishesProgress()
    {
        Harness h({ true });
        QList<EngineLoadProgress> seen;
        connect(h.engine.get(), &LLMEngine::loadProgressChanged, this,
            [&] { seen << h.engine->loadProgress(); });
        QCoro::waitFor(h.engine->loadModel());
        QVERIFY(seen.contains(EngineLoadProgress(EngineLoadProgress::Phase::Downloading, 50, 100)));
        QVERIFY(seen.contains(EngineLoadProgress(EngineLoadProgress::Phase::Loading, 100, 100)));
        QCOMPARE(seen.first().phase(), EngineLoadProgress::Phase::Listing);
        QCOMPARE(h.engine->loadProgress().phase(), EngineLoadProgress::Phase::Done);
    }

    // A call while a load runs, or while it pauses between attempts, returns at once; the
    // pausing load then carries on with its own attempts.
    void loadGuards()
    {
        Harness h({ false, true });
        h.clock->hold = true;
        QCoro::Task<> first = h.engine->loadModel();
        QCoro::Task<> second = h.engine->loadModel();
        QVERIFY(second.isReady());
        QTRY_COMPARE(h.clock->held.size(), 1); // the first attempt failed, the pause runs
        QCOMPARE(h.engine->state(), EngineState::loading());
        QCoro::Task<> duringPause = h.engine->loadModel();
        QVERIFY(duringPause.isReady());
        QCOMPARE(h.runtime->loadCount(), 1);
        h.clock->releaseOne();
        QCoro::waitFor(first);
        QCOMPARE(h.runtime->loadCount(), 2);
        QCOMPARE(h.engine->state(), EngineState::ready());
    }

    // Requests in each engine state: what the stream ends with, the pieces, the state after.
    void generateSequences_data()
    {
        QTest::addColumn<QString>("sequence");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<EngineState>("after");
        QTest::addColumn<int>("loads");
        // An idle engine loads first, then answers.
        QTest::newRow("idle") << "idle" << "Grace and peace." << QString() << EngineState::ready() << 1;
        QTest::newRow("ready") << "ready" << "Grace and peace." << QString() << EngineState::ready() << 1;
        // A load running elsewhere: no model yet, the request ends at once, the load goes on.
        QTest::newRow("loading") << "loading" << "" << kNotAvailable << EngineState::loading() << 1;
        // Failed: the request starts a fresh cycle; when that fails too, the failure text.
        QTest::newRow("failed, fails again")
            << "failed-again" << "" << kLoadFailed << EngineState::failed(kLoadFailed) << 6;
        QTest::newRow("failed, then loads") << "failed-then-loads" << "Grace and peace." << QString()
                                            << EngineState::ready() << 4;
        // The runtime throws while preparing: its own text, back to ready, model kept.
        QTest::newRow("runtime throws") << "throws" << "" << u"chat template: unknown role"_s
                                        << EngineState::ready() << 1;
    }
    void generateSequences()
    {
        QFETCH(QString, sequence);
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(EngineState, after);
        QFETCH(int, loads);
        QSemaphore gate;
        Harness h({});
        if (sequence == u"ready"_s || sequence == u"throws"_s) {
            h.runtime->outcomes = { true };
            QCoro::waitFor(h.engine->loadModel());
        } else if (sequence == u"idle"_s) {
            h.runtime->outcomes = { true };
        } else if (sequence == u"loading"_s) {
            h.runtime->outcomes = { true };
            h.runtime->gate = &gate;
            h.engine->loadModel();
            QCOMPARE(h.engine->state(), EngineState::loading());
        } else {
            h.runtime->outcomes = { false, false, false };
            QCoro::waitFor(h.engine->loadModel());
            QVERIFY(h.engine->state().isFailed());
            if (sequence == u"failed-then-loads"_s)
                h.runtime->outcomes = { true };
        }
        if (sequence == u"throws"_s)
            h.runtime->container->throwText = u"chat template: unknown role"_s;

        StateRecorder recorder(h.engine.get());
        EngineState atEnd;
        const QList<ChatMessage> messages = request(u"Hi"_s);
        const StreamResult result
            = QCoro::waitFor(readRecordingEndState(h.engine->generate(messages), h.engine.get(), &atEnd));
        QCOMPARE(result.text(), text);
        QCOMPARE(result.error ? result.error->message() : QString(), error);
        QCOMPARE(h.engine->state(), after);
        QCOMPARE(atEnd, after); // the state settles before the stream ends
        QTRY_COMPARE(h.runtime->loadCount(), loads);
        if (!text.isEmpty()) {
            QVERIFY(recorder.states.contains(EngineState::generating()));
            QCOMPARE(h.runtime->container->lastMessages, messages);
            QCOMPARE(h.runtime->container->lastParameters.temperature, 0.6f);
            QCOMPARE(h.runtime->container->lastParameters.topP, 1.0f);
            QVERIFY(!h.runtime->container->lastParameters.repetitionPenalty);
        }
        if (sequence == u"loading"_s) {
            gate.release();
            QTRY_COMPARE(h.engine->state(), EngineState::ready());
        }
    }

    // A reply is cut after maxOutputTokens events and ends normally with what it has.
    void eventLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("pieces");
        QTest::newRow("512 of 600") << 512 << 600 << 512;
        QTest::newRow("exactly the limit") << 512 << 512 << 512;
        QTest::newRow("below the limit") << 512 << 20 << 20;
        QTest::newRow("a small limit") << 3 << 10 << 3;
    }
    void eventLimit()
    {
        QFETCH(int, limit);
        QFETCH(int, chunks);
        QFETCH(int, pieces);
        Harness h({ true }, limit);
        h.runtime->container->chunks.clear();
        for (int i = 0; i < chunks; ++i)
            h.runtime->container->chunks << QString::number(i) + u' ';
        const StreamResult result = QCoro::waitFor(readAll(h.engine->generate(request(u"Count"_s))));
        QCOMPARE(result.pieces.size(), pieces);
        QCOMPARE(result.pieces.first(), u"0 "_s);
        QVERIFY(!result.error);
        QCOMPARE(h.engine->state(), EngineState::ready());
    }

    // cancel() during a reply: ready at once, the stream ends normally with the pieces so far.
    void cancelDuringAReply()
    {
        Harness h({ true });
        QSemaphore steps;
        h.runtime->container->steps = &steps;
        QCoro::waitFor(h.engine->loadModel());
        GenerationStream stream = h.engine->generate(request(u"Hi"_s));
        steps.release(1);
        EngineState stateBefore, stateAfter;
        bool taskCleared = false;
        auto consume = [&]() -> QCoro::Task<StreamResult> {
            StreamResult result;
            while (auto piece = co_await stream.next()) {
                result.pieces << *piece;
                if (result.pieces.size() == 1) {
                    stateBefore = h.engine->state();
                    h.engine->cancel();
                    stateAfter = h.engine->state();
                    taskCleared = !h.engine->generationTask();
                    steps.release(5);
                }
            }
            result.error = stream.error();
            co_return result;
        };
        const StreamResult result = QCoro::waitFor(consume());
        QCOMPARE(stateBefore, EngineState::generating());
        QCOMPARE(stateAfter, EngineState::ready()); // at once, before the stream has ended
        QVERIFY(taskCleared);
        QCOMPARE(result.pieces, QStringList { u"Grace "_s });
        QVERIFY(!result.error);
        QCOMPARE(h.engine->state(), EngineState::ready());
        QVERIFY(h.engine->hasContainer());
    }

    // A reply cancelled by Stop ends after the next one has started: its end leaves the next
    // reply `generating` (Send stays disabled, the reply can still be stopped) and only the next
    // reply's own end makes the engine `ready`.
    void aCancelledReplysEndLeavesTheNextReplyAlone()
    {
        QSemaphore steps;
        QSemaphore leaving;
        Harness h({ true });
        // A failed check must not leave a reply waiting, or the engine's end would wait for it.
        const auto unblock = qScopeGuard([&] {
            steps.release(100);
            leaving.release(100);
        });
        h.runtime->container->steps = &steps;
        h.runtime->container->leaving = &leaving;
        QCoro::waitFor(h.engine->loadModel());

        GenerationStream first = h.engine->generate(request(u"One"_s));
        steps.release(1);
        auto readFirstPiece = [&]() -> QCoro::Task<std::optional<QString>> { co_return co_await first.next(); };
        QCOMPARE(QCoro::waitFor(readFirstPiece()), std::optional(u"Grace "_s));
        h.engine->cancel();
        QCOMPARE(h.engine->state(), EngineState::ready());

        // The second reply starts while the first one's job has not yet left the worker.
        GenerationStream second = h.engine->generate(request(u"Two"_s));
        QTRY_COMPARE(h.engine->state(), EngineState::generating());
        leaving.release(1);
        const StreamResult firstRest = QCoro::waitFor(readAll(first));
        QVERIFY(firstRest.pieces.isEmpty());
        QVERIFY(!firstRest.error);
        QCOMPARE(h.engine->state(), EngineState::generating());

        // The second reply is still the engine's to stop.
        QVERIFY(h.engine->generationTask());
        h.engine->cancel();
        QCOMPARE(h.engine->state(), EngineState::ready());
        leaving.release(1);
        QVERIFY(!QCoro::waitFor(readAll(second)).error);
        QCOMPARE(h.engine->state(), EngineState::ready());
    }

    // The task holds the engine weakly: an engine gone before the task starts, or during a
    // reply, ends the stream normally.
    void engineGone()
    {
        Harness before({ true });
        QCoro::waitFor(before.engine->loadModel());
        GenerationStream early = before.engine->generate(request(u"Hi"_s));
        before.engine.reset();
        StreamResult result = QCoro::waitFor(readAll(early));
        QVERIFY(result.pieces.isEmpty());
        QVERIFY(!result.error);

        Harness during({ true });
        QSemaphore steps;
        during.runtime->container->steps = &steps;
        QCoro::waitFor(during.engine->loadModel());
        GenerationStream stream = during.engine->generate(request(u"Hi"_s));
        steps.release(1);
        auto consume = [&]() -> QCoro::Task<StreamResult> {
            StreamResult r;
            while (auto piece = co_await stream.next()) {
                r.pieces << *piece;
                during.engine.reset();
            }
            r.error = stream.error();
            co_return r;
        };
        result = QCoro::waitFor(consume());
        QCOMPARE(result.pieces, QStringList { u"Grace "_s });
        QVERIFY(!result.error);
    }

    // The engine is the one owner of the loaded model: once it has gone, nothing it left behind
    // (the finished load, even with the event loop not yet turned since) still holds the model,
    // whose files may then change.
    void engineGoneReleasesTheModel()
    {
        Harness h({ true });
        QCoro::waitFor(h.engine->loadModel());
        QVERIFY(h.engine->hasContainer());
        h.engine.reset();
        QCOMPARE(h.runtime->container.use_count(), 1);
    }

    // Two requests in a row: the second replaces generationTask without cancelling the first;
    // the worker runs them in order.
    // Drafts reach the container on the worker once a model is loaded; while the worker is
    // busy, only the newest of the drafts queued meanwhile is handed over, and a request sent
    // after them runs with its own messages.
    void draftsReachTheContainerNewestOnly()
    {
        Harness h({ true });
        h.engine->prepareRequest(request(u"before the load"_s));
        QCoro::waitFor(h.engine->loadModel());
        QVERIFY(h.engine->state().isReady());

        QSemaphore gate;
        h.runtime->container->draftGate = &gate;
        h.engine->prepareRequest(request(u"What"_s));
        QTRY_COMPARE(h.runtime->container->draftsSoFar(), QList<QString> { u"What"_s });
        h.engine->prepareRequest(request(u"What is"_s));
        h.engine->prepareRequest(request(u"What is grace"_s));
        gate.release(3);
        QTRY_COMPARE(h.runtime->container->draftsSoFar(), (QList<QString> { u"What"_s, u"What is grace"_s }));

        const StreamResult result = QCoro::waitFor(readAll(h.engine->generate(request(u"What is grace?"_s))));
        QCOMPARE(result.text(), u"Grace and peace."_s);
        QCOMPARE(h.runtime->container->lastMessages.last().content, u"What is grace?"_s);
        QCOMPARE(h.runtime->container->draftsSoFar().size(), 2);
    }

    void newGenerateDoesNotCancelThePrevious()
    {
        Harness h({ true });
        QCoro::waitFor(h.engine->loadModel());
        GenerationStream first = h.engine->generate(request(u"One"_s));
        auto firstTask = h.engine->generationTask();
        GenerationStream second = h.engine->generate(request(u"Two"_s));
        QVERIFY(h.engine->generationTask() != firstTask);
        QVERIFY(!firstTask->isCancelled());
        QCOMPARE(QCoro::waitFor(readAll(first)).text(), u"Grace and peace."_s);
        QCOMPARE(QCoro::waitFor(readAll(second)).text(), u"Grace and peace."_s);
    }
};

QTEST_GUILESS_MAIN(TestMLXEngine)
#include "tst_mlxengine.moc"
