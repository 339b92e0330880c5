#pragma once

#include "chat/engineerror.h"

#include <QString>

#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class CallQueue;
class StreamWriter;

namespace detail {
struct StreamChannel;
}

// The reading end of a reply: consecutive text pieces whose concatenation is the reply, then an
// end, normal or with one EngineError. Pieces are buffered without limit and in order, so a
// consumer that starts reading late still receives every piece.
//
// Read it on the thread that created it (the main thread), from a coroutine:
//     while (auto piece = co_await stream.next()) { ... }
//     if (auto error = stream.error()) { ... }
// A waiting reader is resumed from that thread's event loop, never inside the writer's call, so
// the writer may live on any thread.
class GenerationStream {
public:
    // A stream that has already ended normally, with no pieces.
    GenerationStream() = default;

    // A connected pair. The stream is read on the calling thread.
    static std::pair<GenerationStream, StreamWriter> create();

    class NextAwaiter;
    // Awaitable yielding std::optional<QString>: the next piece, or nullopt once the stream has
    // ended and every piece has been read. Only one next() may be awaited at a time.
    NextAwaiter next();

    // The error the stream ended with; meaningful once next() has returned nullopt.
    std::optional<EngineError> error() const;
    // True once the writer has ended the stream (pieces may still be buffered).
    bool isFinished() const;

private:
    explicit GenerationStream(std::shared_ptr<detail::StreamChannel> channel)
        : m_channel(std::move(channel))
    {
    }

    std::shared_ptr<detail::StreamChannel> m_channel;
};

// The writing end. Copies share one producer; the stream ends normally when the last copy is
// destroyed without having ended it, so an abandoned generation never leaves a reader waiting.
// Every member is thread-safe; writes after the end are ignored.
class StreamWriter {
public:
    StreamWriter() = default;

    // Appends a piece; returns false when the stream has already ended.
    bool write(const QString& piece) const;
    // Ends the stream normally.
    void finish() const;
    // Ends the stream with an error.
    void fail(const EngineError& error) const;
    bool isFinished() const;

private:
    friend class GenerationStream;
    struct Producer;
    explicit StreamWriter(std::shared_ptr<Producer> producer)
        : m_producer(std::move(producer))
    {
    }

    std::shared_ptr<Producer> m_producer;
};

namespace detail {
struct StreamChannel : std::enable_shared_from_this<StreamChannel> {
    StreamChannel();
    ~StreamChannel();

    // Appends to the buffer or ends the stream; wakes a waiting reader. Returns false if ended.
    bool push(std::optional<QString> piece, std::optional<EngineError> error);

    std::mutex mutex;
    std::deque<QString> pieces;
    bool ended = false;
    std::optional<EngineError> error;
    std::coroutine_handle<> waiter;
    // The reader's thread's: wake-ups are queued to it.
    CallQueue* wakeQueue = nullptr;
};
} // namespace detail

class GenerationStream::NextAwaiter {
public:
    explicit NextAwaiter(std::shared_ptr<detail::StreamChannel> channel)
        : m_channel(std::move(channel))
    {
    }

    bool await_ready() const;
    bool await_suspend(std::coroutine_handle<> awaiting);
    std::optional<QString> await_resume();

private:
    std::shared_ptr<detail::StreamChannel> m_channel;
};
