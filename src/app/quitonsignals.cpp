#include "quitonsignals.h"

#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The pair's ends: [0] is read by the event loop, [1] written by the handler. Plain ints set
// before any handler is installed and never changed while one is.
int g_pair[2] = { -1, -1 };

extern "C" void onQuitSignal(int signalNumber)
{
    // Only async-signal-safe calls here; errno is the interrupted code's.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // Non-blocking: with the pair full, the quit has been asked for already.
    // MSG_NOSIGNAL: no SIGPIPE should the reading end be gone.
    [[maybe_unused]] const ssize_t sent = ::send(g_pair[1], &number, 1, MSG_NOSIGNAL);
    errno = savedErrno;
}

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

QuitOnSignals::QuitOnSignals(std::initializer_list<int> signals, QObject* parent)
    : QObject(parent)
{
    if (g_pair[0] != -1) {
        m_error = QStringLiteral("the signals are handled already");
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) {
        m_error = systemError("socketpair");
        g_pair[0] = g_pair[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_pair[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignals::readSignal);
    for (const int signalNumber : signals) {
        // One ignored when the app started stays ignored: `nohup` asks the app to outlive the
        // terminal, and a script's background job ignores Ctrl-C meant for the script.
        struct sigaction current {};
        if (::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND: a second signal while the quit runs ends the process.
        action.sa_flags = SA_RESTART | SA_RESETHAND;
        if (::sigaction(signalNumber, &action, nullptr) != 0 && m_error.isEmpty())
            m_error = systemError("sigaction");
    }
}

// The handlers and the pair stay (a signal may come while the app is taken down): a signal then
// only fills the pair, which nobody reads any more.
QuitOnSignals::~QuitOnSignals() = default;

void QuitOnSignals::readSignal()
{
    unsigned char number = 0;
    const ssize_t got = ::read(g_pair[0], &number, 1);
    if (got != 1)
        return;
    Q_EMIT received(number);
    QCoreApplication::quit();
}
