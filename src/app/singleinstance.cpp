#include "singleinstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
constexpr QByteArrayView kActivate = "activate\n";
constexpr QByteArrayView kToggle = "toggle\n";
constexpr QByteArrayView kAcknowledged = "ok\n";
constexpr QByteArrayView kBusy = "busy\n";
// Between two tries of lock and socket while the running app does not answer yet.
constexpr int kRetryPauseMs = 100;
// How long an app of the release before is given to answer (it answers from its event loop).
constexpr qint64 kEarlierReleaseTimeoutMs = 2000;

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// True when `path` is a folder (not a symbolic link to one) owned by this user with no access
// for group or others; otherwise false with `why` set.
bool isPrivateFolder(const QString& path, QString& why)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        why = QStringLiteral("%1: %2").arg(path, errnoText());
        return false;
    }
    if (S_ISLNK(info.st_mode))
        why = QStringLiteral("%1 is a symbolic link").arg(path);
    else if (!S_ISDIR(info.st_mode))
        why = QStringLiteral("%1 is not a folder").arg(path);
    else if (info.st_uid != ::geteuid())
        why = QStringLiteral("%1 belongs to another user").arg(path);
    else if ((info.st_mode & 077) != 0)
        why = QStringLiteral("%1 is open to other users (mode %2)").arg(path).arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    else
        return true;
    return false;
}

// True when no other user can rename or replace `path` or any folder above it: each belongs to
// this user or root, and one that others may write to is sticky (only an entry's owner may move
// it). A private folder inside a folder others may change is theirs to swap for their own.
bool isOutOfOthersReach(const QString& path, QString& why)
{
    QString current = QFileInfo(path).canonicalFilePath();
    if (current.isEmpty()) {
        why = QStringLiteral("%1 does not exist").arg(path);
        return false;
    }
    for (;;) {
        struct stat info {};
        if (::stat(QFile::encodeName(current).constData(), &info) != 0) {
            why = QStringLiteral("%1: %2").arg(current, errnoText());
            return false;
        }
        const bool othersMayWrite
            = (info.st_mode & S_IWOTH) != 0 || ((info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getegid());
        if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
            why = QStringLiteral("%1 belongs to another user").arg(current);
            return false;
        }
        if (othersMayWrite && (info.st_mode & S_ISVTX) == 0) {
            why = QStringLiteral("other users may change %1").arg(current);
            return false;
        }
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            return true;
        current = parent;
    }
}

// Makes `path` a folder of this user alone, or finds it so; false with `why` set when the path
// is taken by anything else (it is left as it is).
bool makePrivateFolder(const QString& path, QString& why)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have taken the owner's own bits; only this user can reach it now.
        ::chmod(native.constData(), 0700);
    } else if (errno != EEXIST) {
        why = QStringLiteral("Couldn't make %1: %2").arg(path, errnoText());
        return false;
    }
    return isPrivateFolder(path, why);
}

qint64 readProcessId(int fd)
{
    char text[32] = {};
    const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
    return size > 0 ? QByteArray(text, int(size)).trimmed().toLongLong() : 0;
}
} // namespace

QString SingleInstance::privateFolder(QString* error)
{
    QStringList refused;
    QString why;
    // A candidate is made in the folder's canonical form, which no one else can change (a
    // symbolic link on the way could be turned elsewhere).
    auto makeIn = [&](const QString& parent, const QString& name) {
        const QString canonical = QFileInfo(parent).canonicalFilePath();
        if (canonical.isEmpty()) {
            refused << QStringLiteral("%1 does not exist").arg(parent);
            return QString();
        }
        const QString folder = QDir(canonical).filePath(name);
        // A socket's path holds at most sizeof(sun_path) - 1 bytes: a folder too deep for the
        // app's socket would leave it unreachable.
        if (QFile::encodeName(folder).size() + int(sizeof "/orisona-desk.sock") > int(sizeof(sockaddr_un::sun_path))) {
            refused << QStringLiteral("%1 is too long a path for a socket").arg(folder);
            return QString();
        }
        if (isOutOfOthersReach(canonical, why) && makePrivateFolder(folder, why))
            return folder;
        refused << why;
        return QString();
    };
    // XDG_RUNTIME_DIR is the user's own by definition, but the variable is only trusted when the
    // folder it names is.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        if (!isPrivateFolder(runtime, why))
            refused << why;
        else if (const QString folder = makeIn(runtime, QStringLiteral("orisona-desk")); !folder.isEmpty())
            return folder;
    }
    // The temporary folder is shared: anyone may have made the name first.
    if (const QString folder = makeIn(QDir::tempPath(), QStringLiteral("orisona-desk-%1").arg(::geteuid()));
        !folder.isEmpty())
        return folder;
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (!cache.isEmpty() && QDir().mkpath(cache)) {
        if (const QString folder = makeIn(cache, QStringLiteral("orisona-desk")); !folder.isEmpty())
            return folder;
    }
    if (error)
        *error = QStringLiteral("No private folder for the one-instance lock: %1.").arg(refused.join(QStringLiteral("; ")));
    return {};
}

SingleInstance::SingleInstance(QString key, QString folder, QObject* parent)
    : QObject(parent)
{
    QString why;
    const bool defaultFolder = folder.isEmpty();
    if (defaultFolder) {
        folder = privateFolder(&m_errorText);
        m_earlierSocketPath = earlierSocketPath(key);
    } else if (!isPrivateFolder(folder, why)) {
        m_errorText = QStringLiteral("No private folder for the one-instance lock: %1.").arg(why);
        folder.clear();
    }
    if (!folder.isEmpty()) {
        m_socketPath = QDir(folder).filePath(key + QStringLiteral(".sock"));
        m_lockPath = QDir(folder).filePath(key + QStringLiteral(".lock"));
    }
    if (defaultFolder) {
        // The lock guards the chats and journal, so it lives beside them: a start whose session
        // names another runtime or temporary folder (a terminal over ssh, su, a changed TMPDIR)
        // still finds it held. Only the socket depends on the session.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        const QString stores = data.isEmpty() ? QString() : QDir(data).filePath(QStringLiteral("OrisonaDesk"));
        if (!stores.isEmpty() && QDir().mkpath(stores))
            m_lockPath = QDir(stores).filePath(key + QStringLiteral(".lock"));
    }
}

QString SingleInstance::earlierSocketPath(const QString& key)
{
    // Qt's runtime location, found without making it: XDG_RUNTIME_DIR, else "runtime-<user>" in
    // the temporary folder. A socket in a folder others can reach may be anyone's: not asked.
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) {
        const passwd* user = ::getpwuid(::geteuid());
        if (!user)
            return {};
        folder = QDir(QDir::tempPath()).filePath(QStringLiteral("runtime-") + QFile::decodeName(user->pw_name));
    }
    QString why;
    if (!isPrivateFolder(folder, why) || !isOutOfOthersReach(folder, why))
        return {};
    return QDir(QFileInfo(folder).canonicalFilePath()).filePath(key + QStringLiteral(".sock"));
}

void SingleInstance::releaseLock()
{
    if (m_lockFd >= 0)
        ::close(m_lockFd);
    m_lockFd = -1;
}

SingleInstance::~SingleInstance()
{
    // The socket file goes first: once the lock is free, a new primary may listen on that path.
    m_server.reset();
    releaseLock();
}

SingleInstance::Role SingleInstance::start(Request request, int timeoutMs)
{
    if (m_lockPath.isEmpty())
        return Role::Failed;
    if (m_lockFd < 0) {
        m_lockFd = ::open(QFile::encodeName(m_lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_lockFd < 0) {
            m_errorText = QStringLiteral("Couldn't open %1: %2.").arg(m_lockPath, errnoText());
            return Role::Failed;
        }
    }
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) {
            // Held until this process ends. The process id is only for the messages of later starts.
            // A failed write costs only that number.
            const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
            if (::ftruncate(m_lockFd, 0) == 0) {
                [[maybe_unused]] const ssize_t written = ::pwrite(m_lockFd, pid.constData(), size_t(pid.size()), 0);
            }
            // An app of the release before, started before an upgrade, knows nothing of this
            // lock: it is asked where it listens. A socket file left by one that ended refuses at
            // once; one that exists but cannot answer is not taken for a running app (it could be
            // anything).
            if (struct stat info {}; !m_earlierSocketPath.isEmpty()
                && ::lstat(QFile::encodeName(m_earlierSocketPath).constData(), &info) == 0 && S_ISSOCK(info.st_mode)) {
                const Answer earlier = ask(m_earlierSocketPath, request,
                    int(std::clamp<qint64>(deadline.remainingTime(), 0, kEarlierReleaseTimeoutMs)));
                if (earlier != Answer::None) {
                    releaseLock();
                    return earlier == Answer::Acknowledged ? Role::Secondary : Role::Busy;
                }
            }
            // Whatever socket is left there belongs to a process that no longer holds the lock.
            QLocalServer::removeServer(m_socketPath);
            return listen() ? Role::Primary : Role::Failed;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            m_errorText = QStringLiteral("Couldn't lock %1: %2.").arg(m_lockPath, errnoText());
            return Role::Failed;
        }
        // Another process holds the lock: it is the app. It may be starting and not listen or
        // read yet; it is asked again until the time is up.
        switch (ask(m_socketPath, request, int(deadline.remainingTime()))) {
        case Answer::Acknowledged:
            return Role::Secondary;
        case Answer::Busy:
            return Role::Busy;
        case Answer::None:
            break;
        }
        if (deadline.hasExpired()) {
            m_runningPid = readProcessId(m_lockFd);
            m_errorText = QStringLiteral("OrisonaDesk is already running%1 but did not answer within %2 s.")
                              .arg(m_runningPid > 0 ? QStringLiteral(" (process %1)").arg(m_runningPid) : QString())
                              .arg(timeoutMs / 1000.0);
            return Role::Running;
        }
        QThread::msleep(std::min<qint64>(kRetryPauseMs, deadline.remainingTime()));
    }
}

SingleInstance::Answer SingleInstance::ask(const QString& socketPath, Request request, int timeoutMs)
{
    if (socketPath.isEmpty())
        return Answer::None;
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return Answer::None;
    const QByteArrayView message = request == Request::Toggle ? kToggle : kActivate;
    socket.write(message.data(), message.size());
    socket.flush();
    QByteArray reply;
    while (!reply.endsWith('\n') && reply.size() <= 64 && socket.waitForReadyRead(int(deadline.remainingTime())))
        reply += socket.read(64);
    if (reply == kAcknowledged)
        return Answer::Acknowledged;
    if (reply == kBusy)
        return Answer::Busy;
    return Answer::None;
}

bool SingleInstance::listen()
{
    if (m_socketPath.isEmpty())
        return false; // `m_errorText` says why there is no folder for it
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (m_server->listen(m_socketPath))
        return true;
    m_errorText = QStringLiteral("Couldn't listen on %1: %2").arg(m_socketPath, m_server->errorString());
    m_server.reset();
    return false;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the one short request is understood; anything longer or different is dropped.
            QByteArray request = socket->property("request").toByteArray() + socket->read(64);
            if (request.size() > 64) {
                socket->abort();
                return;
            }
            if (!request.endsWith('\n')) {
                socket->setProperty("request", request);
                return;
            }
            const bool known = request == kActivate || request == kToggle;
            if (known && !m_showable) {
                socket->write(kBusy.data(), kBusy.size());
                socket->flush();
            } else if (known) {
                socket->write(kAcknowledged.data(), kAcknowledged.size());
                socket->flush();
                if (request == kToggle)
                    Q_EMIT toggleRequested();
                else
                    Q_EMIT activationRequested();
            }
            socket->disconnectFromServer();
        });
    }
}
