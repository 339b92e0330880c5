#pragma once
// Stand-ins for the chat engine, shared by the tests: an engine the test drives or scripts, an
// engine the screens' tests stage, a recorder of an engine's states and a clock whose pauses
// cost no time.
#include "chat/engineerror.h"
#include "chat/enginestate.h"
#include "chat/generationstream.h"
#include "chat/generationtask.h"
#include "chat/llmengine.h"
#include "chat/mlxllmengine.h"
#include "model/chatmessage.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

// An engine driven by the test: generate() records the request and hands the stream's writer to
// the test, or plays `script` (pieces, then an optional error) at once; cancel() ends the stream.
class FakeEngine : public LLMEngine {
public:
    struct Script {
        QStringList pieces;
        std::optional<EngineError> error;
    };

    QCoro::Task<> loadModel() override { co_return; }

    GenerationStream generate(const QList<ChatMessage>& messages) override
    {
        requests << messages;
        auto [stream, writer] = GenerationStream::create();
        setGenerationTask(std::make_shared<GenerationTask>());
        this->writer = writer;
        writers << writer;
        if (script) {
            if (!script->error)
                setState(EngineState::generating());
            for (const QString& piece : script->pieces)
                writer.write(piece);
            if (state().isGenerating())
                setState(EngineState::ready());
            if (script->error)
                writer.fail(*script->error);
            else
                writer.finish();
            this->writer = StreamWriter();
            writers.removeLast();
        }
        return stream;
    }

    void cancel() override
    {
        ++cancels;
        LLMEngine::cancel();
        writer.finish();
    }

    void setEngineState(const EngineState& state) { setState(state); }
    void setSystemPrompt(const QString& systemPrompt) override { systemPrompts << systemPrompt; }
    void warmUp() override { ++warmUps; }
    void prepareRequest(const QList<ChatMessage>& messages) override { prepared << messages; }

    std::optional<Script> script;
    QStringList systemPrompts;
    int warmUps = 0;
    QList<QList<ChatMessage>> prepared;
    StreamWriter writer;
    QList<StreamWriter> writers;
    QList<QList<ChatMessage>> requests;
    int cancels = 0;
};

// An engine whose state the test sets, which reports download progress through the optional
// properties the loading notice reads, and which streams `reply` word by word.
class StagedEngine : public LLMEngine {
    Q_OBJECT
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY loadProgressChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY loadProgressChanged)

public:
    using LLMEngine::LLMEngine;

    qint64 downloadedBytes() const { return m_downloaded; }
    qint64 totalBytes() const { return m_total; }
    void setProgress(qint64 downloaded, qint64 total)
    {
        m_downloaded = downloaded;
        m_total = total;
        Q_EMIT loadProgressChanged();
    }
    void stage(const EngineState& state) { setState(state); }

    // Counted so tests see the start-up task and the retry button ask for a load.
    int loads = 0;
    // The next load's outcome; none leaves the state as it is.
    std::optional<EngineState> loadOutcome;
    QString reply;
    // When set, a request ends with this error after its pieces.
    QString failure;
    std::chrono::milliseconds pieceDelay { 0 };
    // When set, a reply stops after its pieces are written and waits for release().
    bool holdOpen = false;

    QCoro::Task<> loadModel() override
    {
        ++loads;
        if (loadOutcome)
            setState(*loadOutcome);
        co_return;
    }

    GenerationStream generate(const QList<ChatMessage>&) override
    {
        auto [stream, writer] = GenerationStream::create();
        auto task = std::make_shared<GenerationTask>();
        setGenerationTask(task);
        m_writer = writer;
        play(QPointer<StagedEngine>(this), task, writer, reply.isEmpty() ? QStringList() : reply.split(u' '),
            pieceDelay, holdOpen, failure);
        return stream;
    }

    void cancel() override
    {
        LLMEngine::cancel();
        m_writer.finish();
    }

    // Ends a reply held open.
    Q_INVOKABLE void release()
    {
        if (state().isGenerating())
            setState(EngineState::ready());
        m_writer.finish();
    }

Q_SIGNALS:
    void loadProgressChanged();

private:
    static QCoro::Task<> play(QPointer<StagedEngine> self, std::shared_ptr<GenerationTask> task,
        StreamWriter writer, QStringList words, std::chrono::milliseconds delay, bool hold, QString failure)
    {
        co_await engine_await::NextTurn();
        if (!self || task->isCancelled())
            co_return writer.finish();
        self->setState(EngineState::generating());
        for (qsizetype i = 0; i < words.size(); ++i) {
            if (delay.count() > 0) {
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(delay);
                co_await timer;
            }
            if (!self || task->isCancelled())
                co_return writer.finish();
            writer.write(words[i] + (i + 1 < words.size() ? QStringLiteral(" ") : QString()));
        }
        if (hold)
            co_return;
        if (self && self->state().isGenerating())
            self->setState(EngineState::ready());
        if (!failure.isEmpty())
            writer.fail(EngineError::notReady(failure));
        else
            writer.finish();
    }

    StreamWriter m_writer;
    qint64 m_downloaded = 0;
    qint64 m_total = 0;
};

// Records every state an engine passes through.
struct StateRecorder {
    explicit StateRecorder(LLMEngine* engine)
    {
        QObject::connect(
            engine, &LLMEngine::stateChanged, engine, [this, engine] { states << engine->state(); });
    }
    QList<EngineState> states;
};

// Pauses cost no time: each records its length and ends on the next event-loop turn, unless
// the test holds them.
class FakeClock : public EngineClock {
public:
    QList<std::chrono::milliseconds> pauses;
    bool hold = false;
    QList<std::coroutine_handle<>> held;

    QCoro::Task<> sleep(std::chrono::milliseconds duration) override
    {
        pauses << duration;
        if (hold) {
            struct Park {
                FakeClock* clock;
                bool await_ready() const { return false; }
                void await_suspend(std::coroutine_handle<> h) { clock->held << h; }
                void await_resume() const { }
            };
            co_await Park { this };
        } else {
            co_await engine_await::NextTurn();
        }
    }
    void releaseOne()
    {
        auto h = held.takeFirst();
        h.resume();
    }
};
