/*
 * Checks the engine side of the chat: comparing engine states, passing text from a writer to a
 * reader, and the scripted engine that uses both. generate() returns a stream at once and leaves
 * the work to a task started from the event loop, which loads if needed, writes one word at a time
 * and then ends the stream. The tests run that loop through QCoro::waitFor, collecting the pieces
 * and any error with readAll. A state recorder has to be attached before the call it watches, or
 * it misses the first changes.
 */
#include "chat/mockllmengine.h"
#include "chattesthelpers.h"
#include "fakeengines.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The reply is chosen from the last message alone, so the text under test has to come last.
QList<ChatMessage> requestEndingWith(const QString& text)
{
    return { ChatMessage(ChatMessage::system, u"prompt"_s), ChatMessage(ChatMessage::user, text) };
}

// A fast scripted engine: 20 ms load, no pause between words.
std::unique_ptr<MockLLMEngine> fastEngine(std::chrono::milliseconds tokenDelay = 0ms)
{
    return std::make_unique<MockLLMEngine>(20ms, tokenDelay);
}

} // namespace

class TestEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- EngineState ---

    void engineStateEquality_data()
    {
        QTest::addColumn<EngineState>("a");
        QTest::addColumn<EngineState>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("failed, same text")
            << EngineState::failed(u"x"_s) << EngineState::failed(u"x"_s) << true;
        QTest::newRow("failed, other text")
            << EngineState::failed(u"x"_s) << EngineState::failed(u"y"_s) << false;
        // A failure with an empty text must still differ from ready, so the kind counts as well as
        // the text.
        QTest::newRow("failed vs ready") << EngineState::failed(QString()) << EngineState::ready() << false;
        QTest::newRow("default is idle") << EngineState() << EngineState::idle() << true;
        QTest::newRow("loading vs generating")
            << EngineState::loading() << EngineState::generating() << false;
        QTest::newRow("ready") << EngineState::ready() << EngineState::ready() << true;
    }
    void engineStateEquality()
    {
        QFETCH(EngineState, a);
        QFETCH(EngineState, b);
        QFETCH(bool, equal);
        QCOMPARE(a == b, equal);
        QCOMPARE(b == a, equal);
    }

    // --- GenerationStream ---

    void streamEndsWithOneError()
    {
        auto [stream, writer] = GenerationStream::create();
        writer.write(u"Partial "_s);
        writer.fail(EngineError::notReady(u"The local model is not available."_s));
        // After a failure the stream is closed: a write is refused and reports false, and the
        // finish below does not turn the error into a normal end. The piece written earlier is
        // still delivered first.
        QVERIFY(!writer.write(u"ignored"_s));
        writer.finish();
        const StreamResult result = QCoro::waitFor(readAll(stream));
        QCOMPARE(result.pieces, QStringList { u"Partial "_s });
        QVERIFY(result.error);
        QCOMPARE(result.error->kind(), EngineError::Kind::NotReady);
        QCOMPARE(result.error->message(), u"The local model is not available."_s);
    }

    void abandonedWriterEndsTheStreamNormally()
    {
        GenerationStream stream;
        {
            // Both writers die at the end of this block while the reader lives on in `stream`.
            // Losing the last writer must end the stream; otherwise waitFor below would never
            // return.
            auto [reader, writer] = GenerationStream::create();
            stream = reader;
            writer.write(u"a"_s);
            StreamWriter copy = writer;
            copy.write(u"b"_s);
        }
        const StreamResult result = QCoro::waitFor(readAll(stream));
        QCOMPARE(result.pieces, (QStringList { u"a"_s, u"b"_s }));
        QVERIFY(!result.error);
    }

    void defaultStreamIsEmptyAndEnded()
    {
        const StreamResult result = QCoro::waitFor(readAll(GenerationStream()));
        QVERIFY(result.pieces.isEmpty());
        QVERIFY(!result.error);
    }

    // A writer on another thread; the reader, waiting on the main thread, is woken through the
    // event loop and gets every piece in order.
    void streamFedFromAnotherThreadKeepsOrder()
    {
        auto [stream, writer] = GenerationStream::create();
        constexpr int count = 5000;
        std::thread producer([writer = writer] {
            for (int i = 0; i < count; ++i) {
                writer.write(QString::number(i));
                // Ten short pauses, at 0, 500 and so on up to 4500, let the reader catch up and go
                // to sleep, so that waking it is exercised along with plain buffering.
                if (i % 500 == 0)
                    std::this_thread::sleep_for(1ms);
            }
            writer.finish();
        });
        writer = StreamWriter();
        const StreamResult result = QCoro::waitFor(readAll(stream));
        // Joined before the checks: a failing QCOMPARE returns from the slot, and destroying a
        // thread that is still joinable ends the program.
        producer.join();
        QCOMPARE(result.pieces.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(result.pieces.at(i), QString::number(i));
    }

    // --- MockLLMEngine: replies ---

    void replyChoice_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<bool>("comfort");
        // Matching ignores case and finds the word inside longer ones: "SAD" and "sadness" both
        // count as "sad".
        QTest::newRow("capital SAD") << requestEndingWith(u"I am SAD today"_s) << true;
        QTest::newRow("sadness") << requestEndingWith(u"Such sadness"_s) << true;
        QTest::newRow("anxious") << requestEndingWith(u"I'm anxious about work"_s) << true;
        QTest::newRow("Afraid") << requestEndingWith(u"Afraid of the dark"_s) << true;
        QTest::newRow("none of the words") << requestEndingWith(u"Who wrote Romans?"_s) << false;
        QTest::newRow("empty list") << QList<ChatMessage>() << false;
        QTest::newRow("only the last message counts")
            << QList<ChatMessage> { ChatMessage(ChatMessage::user, u"I feel sad"_s),
                   ChatMessage(ChatMessage::user, u"Tell me about Ruth"_s) }
            << false;
        QTest::newRow("whatever its role")
            << QList<ChatMessage> { ChatMessage(ChatMessage::system, u"afraid"_s) } << true;
    }
    void replyChoice()
    {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(bool, comfort);
        auto engine = fastEngine();
        const StreamResult result = QCoro::waitFor(readAll(engine->generate(messages)));
        const QString reply = comfort ? MockLLMEngine::comfortReply() : MockLLMEngine::generalReply();
        // Every word is written with a space after it, the last one too, so the joined text is the
        // reply plus one space.
        QCOMPARE(result.text(), reply + ' ');
        QVERIFY(!result.error);
    }

    void repliesAreStreamedWordByWord_data()
    {
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("words");
        QTest::addColumn<QString>("firstPiece");
        QTest::addColumn<QString>("lastPiece");
        // The counts are the pieces between spaces; in the comfort reply the lone dash is one of
        // the 59.
        QTest::newRow("general") << "Hello" << 54 << "Thank "
                                 << "you. ";
        QTest::newRow("comfort") << "anxious" << 59 << u"I'm "_s << u"nearness. "_s;
    }
    void repliesAreStreamedWordByWord()
    {
        QFETCH(QString, question);
        QFETCH(int, words);
        QFETCH(QString, firstPiece);
        QFETCH(QString, lastPiece);
        auto engine = fastEngine();
        const StreamResult result = QCoro::waitFor(readAll(engine->generate(requestEndingWith(question))));
        QCOMPARE(result.pieces.size(), words);
        QCOMPARE(result.pieces.first(), firstPiece);
        QCOMPARE(result.pieces.last(), lastPiece);
        for (const QString& piece : result.pieces) {
            QVERIFY2(piece.endsWith(' ') && !piece.chopped(1).contains(' '), qPrintable(piece));
        }
    }

    void fixedRepliesAreExact()
    {
        // The counts 54 and 59 used in these tests follow from the two texts, so a change of
        // wording has to be carried over to them.
        QCOMPARE(MockLLMEngine::generalReply(),
            uR"(Thank you for your question. Grounded in the Biblical text, here is some context to consider. "Your word is a lamp for my feet, a light on my path" (Psalm 119:105). If you'd like, tell me the passage or theme you're reflecting on and I'll walk through its historical and spiritual setting with you.)"_s);
        QCOMPARE(MockLLMEngine::comfortReply(),
            uR"(I'm sorry you're carrying this weight. Take heart — you are not alone in it. Scripture offers this comfort: "Cast all your anxiety on him because he cares for you" (1 Peter 5:7). And again, "The Lord is close to the brokenhearted and saves those who are crushed in spirit" (Psalm 34:18). May you find rest in that nearness.)"_s);
    }

    // --- MockLLMEngine: states, loading, cancellation ---

    void firstGenerateLoadsThenGenerates()
    {
        auto engine = fastEngine();
        StateRecorder recorder(engine.get());
        GenerationStream stream = engine->generate(requestEndingWith(u"Hi"_s));
        QVERIFY(engine->state().isIdle()); // the task starts from the event loop
        QVERIFY(engine->generationTask());
        const StreamResult result = QCoro::waitFor(readAll(stream));
        QCOMPARE(result.pieces.size(), 54);
        QCOMPARE(recorder.states,
            (QList<EngineState> { EngineState::loading(), EngineState::ready(), EngineState::generating(),
                EngineState::ready() }));
        QVERIFY(engine->generationTask()->isFinished());
    }

    void loadModelRunsOnceAndReturnsWhenLoaded()
    {
        auto engine = fastEngine();
        StateRecorder recorder(engine.get());
        QCoro::Task<> first = engine->loadModel();
        // A QCoro task runs at once up to its first suspension, so the first call has already set
        // `loading` when the second looks at the state and returns. A caller that needs the model
        // must therefore not take the end of its own loadModel() for a finished load.
        QCoro::Task<> second = engine->loadModel();
        QVERIFY(second.isReady()); // returned at once: a load is running
        QCOMPARE(engine->state(), EngineState::loading());
        QCoro::waitFor(first);
        QCOMPARE(recorder.states, (QList<EngineState> { EngineState::loading(), EngineState::ready() }));

        QCoro::Task<> again = engine->loadModel();
        QVERIFY(again.isReady());
        QCOMPARE(engine->state(), EngineState::ready());
        QCOMPARE(recorder.states.size(), 2);
    }

    void loadTakesTheConfiguredPause()
    {
        MockLLMEngine engine(150ms, 0ms);
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(engine.loadModel());
        // Ten milliseconds of leeway allow for a timer that fires a little early; there is no
        // upper limit, so a slow machine does not fail the test.
        QVERIFY2(clock.elapsed() >= 140, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(MockLLMEngine::defaultLoadDelay, 400ms);
    }

    // A request made while someone else's load is pausing waits for that load instead of
    // generating on top of it.
    void generateDuringALoadWaitsForIt()
    {
        MockLLMEngine engine(100ms, 0ms);
        StateRecorder recorder(&engine);
        // Runs up to its pause before returning, so generate below meets a load in progress. The
        // single pair of loading and ready in the record shows that no second load was started.
        QCoro::Task<> load = engine.loadModel();
        const StreamResult result = QCoro::waitFor(readAll(engine.generate(requestEndingWith(u"Hi"_s))));
        QCOMPARE(result.pieces.size(), 54);
        QCOMPARE(recorder.states,
            (QList<EngineState> { EngineState::loading(), EngineState::ready(), EngineState::generating(),
                EngineState::ready() }));
    }

    void cancelAfterThirdPiece()
    {
        // The pause between words leaves the reply unfinished when the third piece is read; with
        // no pause the engine could be done before the consumer cancels.
        auto engine = fastEngine(5ms);
        QCoro::waitFor(engine->loadModel());
        GenerationStream stream = engine->generate(requestEndingWith(u"Hi"_s));
        // The lambda captures by reference and its coroutine keeps using the closure across
        // suspensions, so it must stay a named variable that outlives waitFor.
        auto consume = [&]() -> QCoro::Task<StreamResult> {
            StreamResult result;
            // The loop goes on after the cancel until the stream ends, so a piece that still
            // slipped through would be collected and break the comparison with three.
            while (auto piece = co_await stream.next()) {
                result.pieces << *piece;
                if (result.pieces.size() == 3) {
                    engine->cancel();
                    // Ready at once, before the stream has ended.
                    if (!engine->state().isReady() || stream.isFinished())
                        result.error = EngineError::notReady(u"not ready at once"_s);
                    // QVERIFY cannot be used in a coroutine because it expands to a plain return,
                    // so failed checks travel out in result.error.
                    if (engine->generationTask())
                        result.error = EngineError::notReady(u"task not cleared"_s);
                }
            }
            if (!result.error)
                result.error = stream.error();
            co_return result;
        };
        const StreamResult result = QCoro::waitFor(consume());
        QVERIFY2(!result.error, qPrintable(result.error ? result.error->message() : QString()));
        QCOMPARE(result.pieces, (QStringList { u"Thank "_s, u"you "_s, u"for "_s }));
        QCOMPARE(engine->state(), EngineState::ready());
    }

    // A long pause in progress ends as soon as the generation is cancelled.
    void cancelCutsAPauseShort()
    {
        auto engine = fastEngine(10s);
        QCoro::waitFor(engine->loadModel());
        GenerationStream stream = engine->generate(requestEndingWith(u"Hi"_s));
        QCOMPARE(QCoro::waitFor(stream.next()), std::optional(u"Thank "_s));
        QElapsedTimer clock;
        clock.start();
        engine->cancel();
        const StreamResult rest = QCoro::waitFor(readAll(stream));
        QVERIFY(rest.pieces.isEmpty());
        QVERIFY(!rest.error);
        // Two seconds lie well below the ten-second pause that would otherwise run out, with room
        // for a slow machine.
        QVERIFY(clock.elapsed() < 2000);
    }

    void cancelDuringTheLoadEndsWithoutPieces()
    {
        MockLLMEngine engine(10s, 0ms);
        StateRecorder recorder(&engine);
        GenerationStream stream = engine.generate(requestEndingWith(u"Hi"_s));
        // Runs the event loop until the task is really loading, since generate() alone leaves the
        // engine idle and there would be no load to cancel.
        QTRY_COMPARE(engine.state(), EngineState::loading());
        engine.cancel();
        const StreamResult result = QCoro::waitFor(readAll(stream));
        QVERIFY(result.pieces.isEmpty());
        QVERIFY(!result.error);
        // A cancelled load ends in `ready`, not `idle` or `failed`, and `generating` never
        // appears.
        QCOMPARE(recorder.states, (QList<EngineState> { EngineState::loading(), EngineState::ready() }));
    }

    void cancelWithNothingRunningChangesNothing()
    {
        auto engine = fastEngine();
        QCoro::waitFor(engine->loadModel());
        QSignalSpy spy(engine.get(), &LLMEngine::stateChanged);
        engine->cancel();
        QCOMPARE(engine->state(), EngineState::ready());
        QCOMPARE(spy.count(), 0);

        // A finished task is cleared.
        QCoro::waitFor(readAll(engine->generate({})));
        QVERIFY(engine->generationTask());
        engine->cancel();
        QVERIFY(!engine->generationTask());
    }

    void newGenerateDoesNotCancelThePrevious()
    {
        auto engine = fastEngine(1ms);
        GenerationStream first = engine->generate(requestEndingWith(u"Hi"_s));
        const auto firstTask = engine->generationTask();
        GenerationStream second = engine->generate(requestEndingWith(u"sad"_s));
        QVERIFY(engine->generationTask() != firstTask);
        // While the first stream is read to its end, the second task runs too and its pieces wait
        // in their own stream; the different lengths, 54 and 59, show that the two replies are not
        // mixed.
        QCOMPARE(QCoro::waitFor(readAll(first)).pieces.size(), 54);
        QCOMPARE(QCoro::waitFor(readAll(second)).pieces.size(), 59);
    }

    // A consumer that starts reading after the engine has produced the whole reply still gets
    // every piece, in order.
    void lateConsumerReceivesEveryPiece()
    {
        auto engine = fastEngine();
        GenerationStream stream = engine->generate(requestEndingWith(u"afraid"_s));
        const auto task = engine->generationTask();
        QTRY_VERIFY(task->isFinished());
        // isFinished() speaks of the writing side: it is true here with all 59 pieces still
        // unread.
        QVERIFY(stream.isFinished());
        QCOMPARE(engine->state(), EngineState::ready());
        const StreamResult result = QCoro::waitFor(readAll(stream));
        QCOMPARE(result.text(), MockLLMEngine::comfortReply() + ' ');
        QCOMPARE(result.pieces.size(), 59);
    }

    void engineGoneBeforeTheTaskStarts()
    {
        auto engine = fastEngine();
        GenerationStream stream = engine->generate(requestEndingWith(u"Hi"_s));
        // The engine dies before the event loop has started its task. The stream must still end,
        // or waitFor would hang.
        engine.reset();
        const StreamResult result = QCoro::waitFor(readAll(stream));
        QVERIFY(result.pieces.isEmpty());
        QVERIFY(!result.error);
    }

    void engineGoneMidReply()
    {
        auto engine = fastEngine(5ms);
        GenerationStream stream = engine->generate(requestEndingWith(u"Hi"_s));
        QCOMPARE(QCoro::waitFor(stream.next()), std::optional(u"Thank "_s));
        engine.reset();
        const StreamResult rest = QCoro::waitFor(readAll(stream));
        // 54 words less the one already read leaves 53, so fewer than 53 proves the reply was cut
        // off; how many pieces still arrive depends on timing and is left open.
        QVERIFY(rest.pieces.size() < 53);
        QVERIFY(!rest.error);
    }

    void tokenDelayIsObservable()
    {
        MockLLMEngine engine;
        QCOMPARE(engine.tokenDelay(), MockLLMEngine::defaultTokenDelay);
        QSignalSpy spy(&engine, &MockLLMEngine::tokenDelayChanged);
        engine.setTokenDelay(10ms);
        // Setting the same value again must not signal, hence a count of one.
        engine.setTokenDelay(10ms);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(engine.tokenDelay(), 10ms);
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "tst_engine.moc"
