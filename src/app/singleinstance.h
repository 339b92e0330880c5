#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

// One app per user: the first process listens on a local socket in the user's runtime folder; a
// later start connects, asks it to show itself (or to toggle its popover, for a desktop's own
// keyboard shortcut) and exits. Main thread only.
//
// A primary that cannot show itself (the terminal chat) answers a later start that it is busy,
// so that two processes never hold the same chats and journal (each rewrites whole files).
//
// The socket is created with user-only access; a stale socket left by a crashed process is
// removed when nothing answers on it. A lock file around the check keeps two processes starting
// at the same moment from both becoming the primary.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Secondary: the running primary has been asked to show itself. Busy: the running primary
    // cannot show itself.
    enum class Role { Primary, Secondary, Busy, Failed };
    // What a later start asks of the running primary.
    enum class Request { Activate, Toggle };

    // `key` names the socket and lock in `runtimeDir` (the user's runtime folder when empty).
    explicit SingleInstance(QString key = QStringLiteral("orisona-desk"), QString runtimeDir = {},
        QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the primary (listening) or, when one runs, sends it `request` and returns
    // Secondary once it has acknowledged (within `timeoutMs`). Failed: neither worked (the app
    // may still run on its own); `errorText` says why.
    Role start(Request request = Request::Activate, int timeoutMs = 3000);
    // As a primary, answer later starts that this process is busy instead of activating it.
    // Set before start().
    void setShowable(bool showable) { m_showable = showable; }
    QString errorText() const { return m_errorText; }
    QString socketPath() const { return m_socketPath; }

Q_SIGNALS:
    // A later start asked this primary to show itself.
    void activationRequested();
    // A later start asked this primary to open its popover when closed and close it when open.
    void toggleRequested();

private:
    bool listen();
    void onNewConnection();

    QString m_socketPath;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
    QString m_errorText;
    bool m_showable = true;
};
