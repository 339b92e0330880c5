#include "singleinstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {
constexpr QByteArrayView kActivate = "activate\n";
constexpr QByteArrayView kToggle = "toggle\n";
constexpr QByteArrayView kAcknowledged = "ok\n";
constexpr QByteArrayView kBusy = "busy\n";

QString runtimeFolder(const QString& given)
{
    if (!given.isEmpty())
        return given;
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return dir.isEmpty() ? QDir::tempPath() : dir;
}
} // namespace

SingleInstance::SingleInstance(QString key, QString runtimeDir, QObject* parent)
    : QObject(parent)
    , m_socketPath(runtimeFolder(runtimeDir) + u'/' + key + QStringLiteral(".sock"))
    , m_lock(runtimeFolder(runtimeDir) + u'/' + key + QStringLiteral(".lock"))
{
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::start(Request request, int timeoutMs)
{
    // Held only while deciding: a process that crashed while holding it leaves a stale lock,
    // which QLockFile detects by its process id.
    m_lock.setStaleLockTime(0);
    if (!m_lock.tryLock(timeoutMs)) {
        m_errorText = QStringLiteral("Couldn't lock %1 (error %2).")
                          .arg(m_lock.fileName())
                          .arg(int(m_lock.error()));
        return Role::Failed;
    }
    const auto unlock = qScopeGuard([this] { m_lock.unlock(); });

    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (socket.waitForConnected(timeoutMs)) {
        const QByteArrayView message = request == Request::Toggle ? kToggle : kActivate;
        socket.write(message.data(), message.size());
        socket.flush();
        QByteArray reply;
        while (!reply.endsWith('\n') && socket.waitForReadyRead(timeoutMs))
            reply += socket.readAll();
        if (reply == kAcknowledged)
            return Role::Secondary;
        if (reply == kBusy)
            return Role::Busy;
        m_errorText = QStringLiteral("The running OrisonaDesk did not answer on %1.").arg(m_socketPath);
        return Role::Failed;
    }
    // Nobody answers: any socket file left there belongs to a process that is gone.
    QLocalServer::removeServer(m_socketPath);
    return listen() ? Role::Primary : Role::Failed;
}

bool SingleInstance::listen()
{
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
