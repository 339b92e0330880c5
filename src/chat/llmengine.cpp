/*
 * Holds the state that engines share and the awaitables their tasks wait on. Setters notify on
 * real changes, and waiting coroutines resume from queued events rather than inside the code that
 * triggered them.
 */
#include "chat/llmengine.h"

#include <QCoreApplication>
#include <QMetaObject>

LLMEngine::LLMEngine(QObject* parent)
    : QObject(parent)
{
}

LLMEngine::~LLMEngine() = default;

void LLMEngine::cancel()
{
    // The member is cleared before the task is told, because directly connected handlers of
    // cancelled() run inside this call and may look at generationTask().
    if (auto task = std::exchange(m_generationTask, nullptr))
        task->cancel();
    if (m_state.isGenerating())
        setState(EngineState::ready());
}

void LLMEngine::setState(const EngineState& state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged();
}

void LLMEngine::setLoadProgress(const EngineLoadProgress& progress)
{
    if (m_loadProgress == progress)
        return;
    m_loadProgress = progress;
    Q_EMIT loadProgressChanged();
}

namespace engine_await {

void NextTurn::await_suspend(std::coroutine_handle<> awaiting)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
}

void StateChange::await_suspend(std::coroutine_handle<> awaiting)
{
    m_context = std::make_unique<QObject>();
    // Shared by the lambda copies in up to three connections, so if a state change and a
    // cancellation are both queued, the coroutine is resumed once.
    auto resumed = std::make_shared<bool>(false);
    auto resumeOnce = [resumed, awaiting] {
        if (std::exchange(*resumed, true))
            return;
        awaiting.resume();
    };
    // Queued, so the waiting task never runs inside the code that changed the state.
    QObject::connect(m_engine, &LLMEngine::stateChanged, m_context.get(), resumeOnce, Qt::QueuedConnection);
    QObject::connect(m_engine, &QObject::destroyed, m_context.get(), resumeOnce, Qt::QueuedConnection);
    if (m_task)
        QObject::connect(
            m_task, &GenerationTask::cancelled, m_context.get(), resumeOnce, Qt::QueuedConnection);
}

} // namespace engine_await
