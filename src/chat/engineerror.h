#pragma once

#include <QString>

// The error that can end a generation stream. Its message is user-facing and shown as it stands
// (the chat controller puts it into its error banner).
class EngineError {
public:
    enum class Kind {
        // The engine has no model to answer with (still loading, or loading gave up).
        NotReady,
        // The model runtime failed while preparing or generating; the message is the runtime's own.
        RuntimeFailure,
    };

    static EngineError notReady(const QString& message) { return EngineError(Kind::NotReady, message); }
    static EngineError runtimeFailure(const QString& message)
    {
        return EngineError(Kind::RuntimeFailure, message);
    }

    Kind kind() const { return m_kind; }
    // The user-facing description of the error.
    QString message() const { return m_message; }

    friend bool operator==(const EngineError&, const EngineError&) = default;

private:
    EngineError(Kind kind, const QString& message)
        : m_kind(kind)
        , m_message(message)
    {
    }

    Kind m_kind;
    QString m_message;
};
