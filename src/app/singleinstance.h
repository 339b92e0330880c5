#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <memory>

// One app per user: the first process takes a lock and listens on a local socket; a later start
// finds the lock held, connects, asks the running app to show itself (or to toggle its popover,
// for a desktop's own keyboard shortcut) and exits. Main thread only.
//
// The lock is the truth: it is held (an flock, which the kernel drops when the process ends)
// for the whole life of the primary, and while it is held no later start becomes a primary,
// even when the running app is too busy to answer yet or its socket is gone.
//
// A primary that cannot show itself (the terminal chat) answers a later start that it is busy,
// so that two processes never hold the same chats and journal (each rewrites whole files).
//
// The socket lives in a folder of this user's alone (see privateFolder()), never in a folder other
// users can write to, where they could answer in the app's place; the lock beside the chats and
// journal it guards.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Secondary: the running primary has been asked to show itself. Busy: the running primary
    // cannot show itself. Running: another process holds the lock but did not answer in time
    // (it may still be starting). Failed: the check could not be made; `errorText` says why.
    enum class Role { Primary, Secondary, Busy, Running, Failed };
    // What a later start asks of the running primary.
    enum class Request { Activate, Toggle };

    // `key` names the socket and lock. They go into `folder` when given (it must be a private
    // folder of this user); else the socket goes into privateFolder() and the lock beside the
    // chats and journal ("OrisonaDesk" in the user's data folder), which every start of this
    // user finds whatever its session's runtime and temporary folders.
    explicit SingleInstance(QString key = QStringLiteral("orisona-desk"), QString folder = {},
        QObject* parent = nullptr);
    ~SingleInstance() override;

    // Becomes the primary (holding the lock, listening) or, when another process holds the
    // lock, sends it `request`, asking again until it answers or `timeoutMs` has passed.
    // Failed after the lock was taken (the socket could not be opened) still holds the lock.
    Role start(Request request = Request::Activate, int timeoutMs = 10000);
    // Where releases before this one listened (the session's runtime folder, or Qt's own fallback
    // for it): a start that takes the lock first asks there, so that an app of the old release
    // still running after an upgrade is shown rather than joined by a second one. Set by default
    // when no folder was given; empty when that folder is missing or not this user's alone.
    void setEarlierSocketPath(QString path) { m_earlierSocketPath = std::move(path); }
    static QString earlierSocketPath(const QString& key);
    // As a primary, answer later starts that this process is busy instead of activating it.
    // Set before start().
    void setShowable(bool showable) { m_showable = showable; }
    QString errorText() const { return m_errorText; }
    // Empty when no private folder could be had.
    QString socketPath() const { return m_socketPath; }
    // The process that held the lock when start() returned Running (0 when unknown).
    qint64 runningProcessId() const { return m_runningPid; }

    // The folder for socket and lock, made 0700 when missing: "orisona-desk" in XDG_RUNTIME_DIR
    // when that is set and private, else "orisona-desk-<uid>" in the temporary folder, else
    // "orisona-desk" in the user's cache folder. A candidate is taken only when it is a real
    // folder (no symbolic link) owned by this user that no one else may enter, inside folders no
    // one else may change (each this user's or root's, and sticky where others may write); empty,
    // with `error` set, when none is.
    static QString privateFolder(QString* error = nullptr);

Q_SIGNALS:
    // A later start asked this primary to show itself.
    void activationRequested();
    // A later start asked this primary to open its popover when closed and close it when open.
    void toggleRequested();

private:
    enum class Answer { Acknowledged, Busy, None };
    Answer ask(const QString& socketPath, Request request, int timeoutMs);
    void releaseLock();
    bool listen();
    void onNewConnection();

    QString m_socketPath;
    QString m_lockPath;
    QString m_earlierSocketPath;
    int m_lockFd = -1;
    std::unique_ptr<QLocalServer> m_server;
    QString m_errorText;
    qint64 m_runningPid = 0;
    bool m_showable = true;
};
