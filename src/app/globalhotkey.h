#pragma once

#include <QObject>
#include <QString>

// A key combination that works in every application (Control-Alt-B here). Implementations
// differ per platform and may register asynchronously; either `registered` or `unavailable`
// follows `start`. Pressing the key emits `activated` on the main thread.
class GlobalHotKey : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks the platform for the key. Failure is not an error for the app: it runs without it.
    virtual void start() = 0;

Q_SIGNALS:
    void activated();
    void registered();
    void unavailable(const QString& reason);
};
