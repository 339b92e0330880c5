#pragma once

#include "chat/engineloadprogress.h"
#include "chat/enginestate.h"
#include "chat/generationstream.h"
#include "chat/generationtask.h"
#include "model/chatmessage.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>

// The contract between the chat controller and a text-generation engine. An engine is a shared
// object living on the main thread; every operation and every change of `state` happens there.
//
// - loadModel() brings the engine to a state in which it can generate. It never fails: failure is
//   published as `failed`. A call while a load runs, or once loaded, returns without effect.
// - generate() returns at once with a stream of the reply's pieces. The work runs in a task kept
//   as generationTask() that holds the engine only weakly: an engine destroyed before or during
//   the task ends the stream normally. An unloaded engine loads first; if it still cannot
//   generate, the stream ends with an EngineError and `state` stays as it is. While a reply is
//   produced `state` is `generating`; it is `ready` again before the stream ends. A new
//   generate() replaces generationTask() without cancelling the previous task.
// - cancel() cancels generationTask(), clears it and turns `generating` into `ready` at once. The
//   cancelled generation stops before its next piece and ends its stream normally.
//
// An engine that computes on a worker thread may write pieces into the StreamWriter from there
// and poll GenerationTask::isCancelled() between pieces; it ends the stream and changes `state`
// from the main thread, after its last piece, so the reader sees `ready` when the stream ends.
class LLMEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(EngineState state READ state NOTIFY stateChanged)
    // How far the running (or last) model load has come; engines without downloads leave it None.
    Q_PROPERTY(EngineLoadProgress loadProgress READ loadProgress NOTIFY loadProgressChanged)
    // The download's bytes done and needed (0 while unknown): what the loading notice shows.
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY loadProgressChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY loadProgressChanged)

public:
    explicit LLMEngine(QObject* parent = nullptr);
    ~LLMEngine() override;

    EngineState state() const { return m_state; }
    EngineLoadProgress loadProgress() const { return m_loadProgress; }
    qint64 downloadedBytes() const { return m_loadProgress.bytesDone(); }
    qint64 totalBytes() const { return m_loadProgress.bytesTotal(); }
    std::shared_ptr<GenerationTask> generationTask() const { return m_generationTask; }

    virtual QCoro::Task<> loadModel() = 0;
    virtual GenerationStream generate(const QList<ChatMessage>& messages) = 0;
    virtual void cancel();

    // The system prompt the next requests begin with (language and profile), so that an engine
    // can prepare it ahead of the first question. No effect by default.
    virtual void setSystemPrompt(const QString& systemPrompt) { Q_UNUSED(systemPrompt); }
    // The user is about to ask (the popover opened, the first keystroke): an engine may bring
    // what a request needs back into memory in the background. No effect by default.
    virtual void warmUp() { }
    // The request that sending the draft being typed would make: an engine may compute it in
    // the background so that the reply starts sooner. No effect by default.
    virtual void prepareRequest(const QList<ChatMessage>& messages) { Q_UNUSED(messages); }

Q_SIGNALS:
    // Emitted only when the state actually changes.
    void stateChanged();
    void loadProgressChanged();

protected:
    void setState(const EngineState& state);
    void setLoadProgress(const EngineLoadProgress& progress);
    void setGenerationTask(std::shared_ptr<GenerationTask> task) { m_generationTask = std::move(task); }

private:
    EngineState m_state;
    EngineLoadProgress m_loadProgress;
    std::shared_ptr<GenerationTask> m_generationTask;
};

namespace engine_await {

// Awaitable for generation tasks: resumes from the event loop on the next turn. A task started
// inside generate() awaits it first, so generate() has returned (and a caller may have dropped
// the engine) before the task looks at the engine.
class NextTurn {
public:
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const { }
};

// Awaitable: resumes from the event loop after the engine's next state change, when the engine is
// destroyed, or when `task` is cancelled, whichever comes first.
class StateChange {
public:
    StateChange(LLMEngine* engine, GenerationTask* task)
        : m_engine(engine)
        , m_task(task)
    {
    }

    bool await_ready() const { return !m_engine || (m_task && m_task->isCancelled()); }
    void await_suspend(std::coroutine_handle<> awaiting);
    void await_resume() const { }

private:
    QPointer<LLMEngine> m_engine;
    QPointer<GenerationTask> m_task;
    // Owns the connections; the awaiter's death disconnects them.
    std::unique_ptr<QObject> m_context;
};

} // namespace engine_await
