#pragma once

#include "chat/llmengine.h"

#include <chrono>

// An engine without a model: pretends to load, then answers every request with one of two fixed
// replies, streamed word by word (each piece is a word and one space) with a pause after each.
// It never fails. Both pauses are constructor arguments so tests can run fast.
class MockLLMEngine : public LLMEngine {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultLoadDelay { 400 };
    static constexpr std::chrono::milliseconds defaultTokenDelay { 45 };

    explicit MockLLMEngine(QObject* parent = nullptr);
    MockLLMEngine(
        std::chrono::milliseconds loadDelay, std::chrono::milliseconds tokenDelay, QObject* parent = nullptr);

    // The reply to a last message mentioning "sad", "anxious" or "afraid" (any case).
    static QString comfortReply();
    // The reply to everything else.
    static QString generalReply();
    // The reply chosen for a request: by the last message's text, whatever its role.
    static QString replyFor(const QList<ChatMessage>& messages);

    std::chrono::milliseconds tokenDelay() const { return m_tokenDelay; }
    void setTokenDelay(std::chrono::milliseconds delay);

    QCoro::Task<> loadModel() override;
    GenerationStream generate(const QList<ChatMessage>& messages) override;

Q_SIGNALS:
    void tokenDelayChanged();

private:
    // Coroutines hold the engine weakly; they never touch it after it is gone.
    static QCoro::Task<> load(QPointer<MockLLMEngine> engine, std::shared_ptr<GenerationTask> task);
    static QCoro::Task<> run(QPointer<MockLLMEngine> engine, QList<ChatMessage> messages,
        std::shared_ptr<GenerationTask> task, StreamWriter writer);

    std::chrono::milliseconds m_loadDelay;
    std::chrono::milliseconds m_tokenDelay;
};
