#pragma once

#include <QDebug>
#include <QMetaType>
#include <QObject>
#include <QString>

// What an engine is doing right now. A value: engines publish it, the chat controller passes it on,
// views display it. Only `failed` carries a text, a user-facing explanation shown as it stands.
class EngineState {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(bool isIdle READ isIdle CONSTANT)
    Q_PROPERTY(bool isLoading READ isLoading CONSTANT)
    Q_PROPERTY(bool isReady READ isReady CONSTANT)
    Q_PROPERTY(bool isGenerating READ isGenerating CONSTANT)
    Q_PROPERTY(bool isFailed READ isFailed CONSTANT)

public:
    enum class Kind { Idle, Loading, Ready, Generating, Failed };
    Q_ENUM(Kind)

    // The initial state: idle.
    EngineState() = default;

    static EngineState idle() { return EngineState(Kind::Idle, {}); }
    static EngineState loading() { return EngineState(Kind::Loading, {}); }
    static EngineState ready() { return EngineState(Kind::Ready, {}); }
    static EngineState generating() { return EngineState(Kind::Generating, {}); }
    static EngineState failed(const QString& message) { return EngineState(Kind::Failed, message); }

    Kind kind() const { return m_kind; }
    // The failure text for `failed`; empty for every other kind.
    QString message() const { return m_message; }

    bool isIdle() const { return m_kind == Kind::Idle; }
    bool isLoading() const { return m_kind == Kind::Loading; }
    bool isReady() const { return m_kind == Kind::Ready; }
    bool isGenerating() const { return m_kind == Kind::Generating; }
    bool isFailed() const { return m_kind == Kind::Failed; }

    // Same kind and, for `failed`, the same text (the other kinds never carry one).
    friend bool operator==(const EngineState&, const EngineState&) = default;

private:
    EngineState(Kind kind, const QString& message)
        : m_kind(kind)
        , m_message(message)
    {
    }

    Kind m_kind = Kind::Idle;
    QString m_message;
};

Q_DECLARE_METATYPE(EngineState)

QDebug operator<<(QDebug debug, const EngineState& state);
