#pragma once

#include "uifixture.h"

#include <QObject>

// What the QML tests and the screenshot tool drive: the staged engine, the first-run flag, the
// update feed and the chat. Exposed to QML as the `Fixture` singleton of `OrisonaDesk.Testing`.
class FixtureControl : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString reply READ reply WRITE setReply)
    Q_PROPERTY(QString failure READ failure WRITE setFailure)
    Q_PROPERTY(bool holdOpen READ holdOpen WRITE setHoldOpen)
    Q_PROPERTY(int pieceDelay READ pieceDelay WRITE setPieceDelay)
    Q_PROPERTY(QStringList spoken READ spoken)

public:
    explicit FixtureControl(UiFixture* fixture, QObject* parent = nullptr)
        : QObject(parent)
        , m_fixture(fixture)
    {
    }

    Q_INVOKABLE int loads() const { return m_fixture->engine.loads; }
    // The chat on screen: "role:content" per message, "…" appended while it streams.
    Q_INVOKABLE QStringList messages() const
    {
        QStringList list;
        for (const ChatMessage& message : m_fixture->chat.messages())
            list << ChatMessage::roleRawValue(message.role) + u':' + message.content
                    + (message.isStreaming ? QStringLiteral("…") : QString());
        return list;
    }
    QString reply() const { return m_fixture->engine.reply; }
    void setReply(const QString& reply) { m_fixture->engine.reply = reply; }
    QString failure() const { return m_fixture->engine.failure; }
    void setFailure(const QString& failure) { m_fixture->engine.failure = failure; }
    bool holdOpen() const { return m_fixture->engine.holdOpen; }
    void setHoldOpen(bool hold) { m_fixture->engine.holdOpen = hold; }
    int pieceDelay() const { return int(m_fixture->engine.pieceDelay.count()); }
    void setPieceDelay(int ms) { m_fixture->engine.pieceDelay = std::chrono::milliseconds(ms); }
    QStringList spoken() const
    {
        return static_cast<FakeSynthesizer*>(m_fixture->speech.synthesizer())->texts;
    }

    // "idle", "loading", "ready", "generating" or "failed" (with `message`), set on the engine
    // (the controller shows the engine's state).
    Q_INVOKABLE void stage(const QString& kind, const QString& message = QString())
    {
        m_fixture->engine.stage(stateNamed(kind, message));
    }
    // What the popover window reports each time it is shown.
    Q_INVOKABLE void popoverShown() { m_fixture->modelLoads.popoverShown(); }
    // The state the next loadModel() reaches ("" for none).
    Q_INVOKABLE void setLoadOutcome(const QString& kind)
    {
        if (kind.isEmpty())
            m_fixture->engine.loadOutcome.reset();
        else
            m_fixture->engine.loadOutcome = stateNamed(kind, QStringLiteral("Couldn't load the model."));
    }
    Q_INVOKABLE void setProgress(double downloaded, double total)
    {
        m_fixture->engine.setProgress(qint64(downloaded), qint64(total));
    }
    Q_INVOKABLE void checkUpdates() { m_fixture->updates.startCheck(); }
    Q_INVOKABLE void markOnboarded() { m_fixture->onboarding.markOnboarded(); }
    Q_INVOKABLE void release() { m_fixture->engine.release(); }
    Q_INVOKABLE void newConversation() { m_fixture->chat.newConversation(); }
    Q_INVOKABLE void send(const QString& text)
    {
        m_fixture->chat.setDraft(text);
        m_fixture->chat.sendDraft();
    }

    static EngineState stateNamed(const QString& kind, const QString& message)
    {
        if (kind == u"loading")
            return EngineState::loading();
        if (kind == u"ready")
            return EngineState::ready();
        if (kind == u"generating")
            return EngineState::generating();
        if (kind == u"failed")
            return EngineState::failed(message.isEmpty() ? QStringLiteral("Couldn't load the model.") : message);
        return EngineState::idle();
    }

private:
    UiFixture* m_fixture;
};
