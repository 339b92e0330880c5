/*
 * Plays the part of a language model by choosing a fixed text from the last message and streaming
 * it at a set pace. generate() returns the stream at once, while the run() coroutine holds the
 * writing end and shares a task with the engine through which cancellation arrives. run() first
 * brings an idle engine through load(), then writes the pieces. Both coroutines check their
 * QPointer again after waiting, since the engine can be destroyed during a pause.
 */
#include "chat/mockllmengine.h"

MockLLMEngine::MockLLMEngine(QObject* parent)
    : MockLLMEngine(defaultLoadDelay, defaultTokenDelay, parent)
{
}

MockLLMEngine::MockLLMEngine(
    std::chrono::milliseconds loadDelay, std::chrono::milliseconds tokenDelay, QObject* parent)
    : LLMEngine(parent)
    , m_loadDelay(loadDelay)
    , m_tokenDelay(tokenDelay)
{
}

QString MockLLMEngine::generalReply()
{
    return QStringLiteral(
        "Thank you for your question. Grounded in the Biblical text, here is some context to consider. "
        "\"Your word is a lamp for my feet, a light on my path\" (Psalm 119:105). If you'd like, tell me "
        "the passage or theme you're reflecting on and I'll walk through its historical and spiritual "
        "setting with you.");
}

QString MockLLMEngine::comfortReply()
{
    return QStringLiteral(
        "I'm sorry you're carrying this weight. Take heart \u2014 you are not alone in it. Scripture offers "
        "this comfort: \"Cast all your anxiety on him because he cares for you\" (1 Peter 5:7). And again, "
        "\"The Lord is close to the brokenhearted and saves those who are crushed in spirit\" (Psalm 34:18). "
        "May you find rest in that nearness.");
}

QString MockLLMEngine::replyFor(const QList<ChatMessage>& messages)
{
    // An empty list gives an empty text, which matches no word and so gets the general reply.
    const QString text = messages.isEmpty() ? QString() : messages.last().content.toLower();
    for (const auto word : { u"sad", u"anxious", u"afraid" }) {
        // Matches inside longer words too: "Ambassador" is lowercased, contains "sad" and selects
        // the comfort reply.
        if (text.contains(word))
            return comfortReply();
    }
    return generalReply();
}

void MockLLMEngine::setTokenDelay(std::chrono::milliseconds delay)
{
    if (m_tokenDelay == delay)
        return;
    m_tokenDelay = delay;
    Q_EMIT tokenDelayChanged();
}

QCoro::Task<> MockLLMEngine::loadModel()
{
    return load(this, nullptr);
}

QCoro::Task<> MockLLMEngine::load(QPointer<MockLLMEngine> engine, std::shared_ptr<GenerationTask> task)
{
    // Only an idle engine loads, so a call while loading or once ready returns without touching
    // the state.
    if (!engine || !engine->state().isIdle())
        co_return;
    engine->setState(EngineState::loading());
    // The pause ends early when the generation that started this load is cancelled.
    GenerationTask pauseOnly;
    // Without a task the local one is paused on; nothing else can reach it to cancel, so the full
    // delay passes.
    co_await (task ? task.get() : &pauseOnly)->pause(engine->m_loadDelay);
    if (engine)
        engine->setState(EngineState::ready());
}

GenerationStream MockLLMEngine::generate(const QList<ChatMessage>& messages)
{
    auto [stream, writer] = GenerationStream::create();
    auto task = std::make_shared<GenerationTask>();
    setGenerationTask(task);
    run(this, messages, task, writer);
    return stream;
}

QCoro::Task<> MockLLMEngine::run(QPointer<MockLLMEngine> engine, QList<ChatMessage> messages,
    std::shared_ptr<GenerationTask> task, StreamWriter writer)
{
    co_await engine_await::NextTurn();
    if (!engine) {
        writer.finish();
        co_return;
    }

    if (engine->state().isIdle())
        co_await load(engine, task);
    // A load started elsewhere is still pausing: wait for it, or its end would turn this
    // reply's `generating` into `ready` halfway through.
    while (engine && engine->state().isLoading() && !task->isCancelled())
        co_await engine_await::StateChange(engine, task.get());

    // Cancelled before the first word: cancel() has already settled the state.
    if (engine && !task->isCancelled()) {
        engine->setState(EngineState::generating());
        // "Take heart" becomes "Take " and "heart ", so the joined stream ends with one extra
        // space.
        const QStringList words = replyFor(messages).split(QLatin1Char(' '), Qt::KeepEmptyParts);
        for (const QString& word : words) {
            if (!engine || task->isCancelled())
                break;
            writer.write(word + QLatin1Char(' '));
            co_await task->pause(engine->m_tokenDelay);
        }
        if (engine && !task->isCancelled())
            engine->setState(EngineState::ready());
    }
    // Finished, cancelled and orphaned replies all come through here, so the reader's stream ends
    // in each case.
    task->markFinished();
    writer.finish();
}
