/*
 * Carries reply text from a writer on any thread to one coroutine reader through a shared,
 * mutex-guarded channel. A push adds a piece or marks the end, then takes the parked reader's
 * handle, if there is one, and posts its resumption to the queue of the thread that created the
 * channel. The awaiter hands out buffered pieces without suspending and parks the coroutine when
 * the buffer is empty and the stream still open.
 */
#include "chat/generationstream.h"

#include "chat/callqueue.h"

namespace detail {

StreamChannel::StreamChannel()
    : wakeQueue(CallQueue::forCurrentThread())
{
}

StreamChannel::~StreamChannel() = default;

bool StreamChannel::push(std::optional<QString> piece, std::optional<EngineError> endError)
{
    std::coroutine_handle<> toWake;
    {
        std::lock_guard lock(mutex);
        // The first end wins: after fail(), the push made when the last writer copy is destroyed
        // stops here and the error survives.
        if (ended)
            return false;
        if (piece)
            pieces.push_back(std::move(*piece));
        else {
            ended = true;
            error = std::move(endError);
        }
        // Emptying the slot under the lock hands the waiter to a single push, so two quick writes
        // can't resume the same suspension twice.
        toWake = std::exchange(waiter, nullptr);
    }
    // Only while the channel lives: a reader that has gone with it is not resumed.
    if (toWake)
        wakeQueue->post([channel = weak_from_this(), toWake] {
            if (!channel.expired())
                toWake.resume();
        });
    return true;
}

} // namespace detail

struct StreamWriter::Producer {
    explicit Producer(std::shared_ptr<detail::StreamChannel> channel)
        : channel(std::move(channel))
    {
    }
    ~Producer() { channel->push(std::nullopt, std::nullopt); }

    std::shared_ptr<detail::StreamChannel> channel;
};

std::pair<GenerationStream, StreamWriter> GenerationStream::create()
{
    auto channel = std::make_shared<detail::StreamChannel>();
    return { GenerationStream(channel), StreamWriter(std::make_shared<StreamWriter::Producer>(channel)) };
}

GenerationStream::NextAwaiter GenerationStream::next()
{
    return NextAwaiter(m_channel);
}

std::optional<EngineError> GenerationStream::error() const
{
    if (!m_channel)
        return std::nullopt;
    std::lock_guard lock(m_channel->mutex);
    return m_channel->error;
}

bool GenerationStream::isFinished() const
{
    if (!m_channel)
        return true;
    std::lock_guard lock(m_channel->mutex);
    return m_channel->ended;
}

bool GenerationStream::NextAwaiter::await_ready() const
{
    if (!m_channel)
        return true;
    std::lock_guard lock(m_channel->mutex);
    return !m_channel->pieces.empty() || m_channel->ended;
}

bool GenerationStream::NextAwaiter::await_suspend(std::coroutine_handle<> awaiting)
{
    // The check and the storing of the waiter share one lock. A concurrent push either lands
    // before the check, and the reader carries on, or finds the waiter and wakes it.
    std::lock_guard lock(m_channel->mutex);
    // A piece may have arrived between await_ready and here.
    if (!m_channel->pieces.empty() || m_channel->ended)
        return false;
    Q_ASSERT(!m_channel->waiter);
    m_channel->waiter = awaiting;
    return true;
}

std::optional<QString> GenerationStream::NextAwaiter::await_resume()
{
    if (!m_channel)
        return std::nullopt;
    std::lock_guard lock(m_channel->mutex);
    // Buffered pieces go out before the end is reported: with two pieces left on an ended stream,
    // two calls return text and the third returns nullopt.
    if (m_channel->pieces.empty())
        return std::nullopt;
    QString piece = std::move(m_channel->pieces.front());
    m_channel->pieces.pop_front();
    return piece;
}

bool StreamWriter::write(const QString& piece) const
{
    return m_producer && m_producer->channel->push(piece, std::nullopt);
}

void StreamWriter::finish() const
{
    if (m_producer)
        m_producer->channel->push(std::nullopt, std::nullopt);
}

void StreamWriter::fail(const EngineError& error) const
{
    if (m_producer)
        m_producer->channel->push(std::nullopt, error);
}

bool StreamWriter::isFinished() const
{
    if (!m_producer)
        return true;
    std::lock_guard lock(m_producer->channel->mutex);
    return m_producer->channel->ended;
}
