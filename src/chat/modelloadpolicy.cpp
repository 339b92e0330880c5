/*
 * Turns retry signals, the first popover showing and direct calls into one unawaited loadModel()
 * on the chat's engine.
 */
#include "chat/modelloadpolicy.h"

#include <QCoroTask>

namespace {

// Taking the QPointer by value gives the coroutine its own copy.
QCoro::Task<> awaitLoad(QPointer<LLMEngine> engine)
{
    if (engine)
        co_await engine->loadModel();
}

} // namespace

ModelLoadPolicy::ModelLoadPolicy(ChatViewModel* chat, QObject* parent)
    : QObject(parent)
    , m_chat(chat)
{
    if (m_chat)
        connect(m_chat, &ChatViewModel::loadRetryRequested, this, &ModelLoadPolicy::load);
}

void ModelLoadPolicy::load()
{
    if (m_chat)
        awaitLoad(m_chat->engine());
}

void ModelLoadPolicy::popoverShown()
{
    if (m_popoverWasShown)
        return;
    m_popoverWasShown = true;
    load();
}
