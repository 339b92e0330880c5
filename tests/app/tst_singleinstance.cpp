// One app per user: a second start hands over to the running one and exits, or is told that the
// running one cannot show itself; a stale socket left by a crash does not block the next start;
// while a running app holds the lock no second one starts, even when it cannot answer yet; the
// socket and lock live in a folder no other user can reach or swap; an app of the release before
// (listening where it did) is not joined by a second app after an upgrade.
#include "singleinstance.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The child's folder: a path, or "-" for the folder the app picks itself.
constexpr const char* kChildDirVariable = "ORISONA_TEST_SINGLE_INSTANCE_DIR";
constexpr const char* kChildKindVariable = "ORISONA_TEST_SINGLE_INSTANCE_KIND";

// Child mode: one start from another process; exit code 0 primary, 1 secondary, 2 failed,
// 4 busy, 5 running. Kind "crash": a primary that dies leaving its socket file behind; "block":
// a primary that says "primary" on standard output and then, like an app still building its
// window, runs no event loop until its standard input is closed.
int runChild(int argc, char* argv[], const QString& dir)
{
    QCoreApplication app(argc, argv);
    const QByteArray kind = qgetenv(kChildKindVariable);
    SingleInstance instance(QStringLiteral("test"), dir == QLatin1String("-") ? QString() : dir);
    const auto request = kind == "toggle" ? SingleInstance::Request::Toggle : SingleInstance::Request::Activate;
    switch (instance.start(request)) {
    case SingleInstance::Role::Primary:
        if (kind == "crash")
            std::_Exit(0); // as a crash would: the socket file stays behind
        if (kind == "block") {
            std::printf("primary\n");
            std::fflush(stdout);
            while (std::fgetc(stdin) != EOF) { }
        }
        return 0;
    case SingleInstance::Role::Secondary:
        return 1;
    case SingleInstance::Role::Busy:
        return 4;
    case SingleInstance::Role::Running:
        return 5;
    case SingleInstance::Role::Failed:
        qWarning("%s", qPrintable(instance.errorText()));
        return 2;
    }
    return 3;
}

// What an attacker (or an accident) can leave where the app would make its folder.
bool isPrivateFolder(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Sets an environment variable for one scope (removes it for a null value).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : m_name(name)
        , m_old(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        value.isNull() ? qunsetenv(name) : qputenv(name, value);
    }
    ~ScopedEnv() { m_wasSet ? qputenv(m_name, m_old) : qunsetenv(m_name); }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_wasSet;
};
// An app of the release before: listens on `path` in a thread of its own (the start under test
// blocks while it asks) and answers one request with `answer`.
class EarlierRelease {
public:
    EarlierRelease(const QString& path, QByteArray answer)
        : m_answer(std::move(answer))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_listening = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_fd, 4) == 0;
        if (m_listening)
            m_thread = std::thread([this] { serveOne(); });
    }
    ~EarlierRelease()
    {
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listening() const { return m_listening; }
    // What the one request said (complete once the thread has ended).
    QByteArray request()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_request;
    }

private:
    void serveOne()
    {
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0)
            return;
        char c = 0;
        while (!m_request.endsWith('\n') && ::read(client, &c, 1) == 1)
            m_request += c;
        [[maybe_unused]] const ssize_t written = ::write(client, m_answer.constData(), size_t(m_answer.size()));
        ::close(client);
    }

    QByteArray m_answer;
    QByteArray m_request;
    int m_fd = -1;
    bool m_listening = false;
    std::thread m_thread;
};
} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondStartActivatesTheFirst();
    void staleSocketIsReplaced();
    void garbageOnTheSocketIsIgnored();
    void primaryThatCannotShowItselfAnswersBusy();
    void aRunningAppThatCannotAnswerIsNeverJoined_data();
    void aRunningAppThatCannotAnswerIsNeverJoined();
    void theFolderIsTheUsersOwn_data();
    void theFolderIsTheUsersOwn();
    void aFolderOthersMayChangeIsNotUsed_data();
    void aFolderOthersMayChangeIsNotUsed();
    void aStartFromAnotherSessionFindsTheLock();
    void anAppOfTheReleaseBeforeIsNotJoined_data();
    void anAppOfTheReleaseBeforeIsNotJoined();

private:
    enum class Child { Activate, Toggle, Crash, Block };
    static void prepareChild(QProcess& child, const QString& dir, Child kind)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildDirVariable), dir);
        const char* kinds[] = { "activate", "toggle", "crash", "block" };
        env.insert(QLatin1String(kChildKindVariable), QLatin1String(kinds[int(kind)]));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    int startChild(const QString& dir, Child kind = Child::Activate)
    {
        QProcess child;
        prepareChild(child, dir, kind);
        QSignalSpy finished(&child, &QProcess::finished);
        child.start(QCoreApplication::applicationFilePath(), {});
        // The child blocks on the socket while this process answers: the event loop runs while
        // waiting (the bound only ends a hang).
        if (!finished.wait(120000))
            return -1;
        return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    }
};

void TestSingleInstance::secondStartActivatesTheFirst()
{
    QTemporaryDir dir;
    SingleInstance first(QStringLiteral("test"), dir.path());
    QCOMPARE(first.start(), SingleInstance::Role::Primary);
    QVERIFY(QFile::exists(first.socketPath()));
    QCOMPARE(QFile::permissions(first.socketPath()) & (QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions());
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    QSignalSpy toggled(&first, &SingleInstance::toggleRequested);

    QCOMPARE(startChild(dir.path()), 1);
    QTRY_COMPARE(activated.size(), 1);
    QCOMPARE(startChild(dir.path()), 1);
    QTRY_COMPARE(activated.size(), 2);
    // A toggle request (a desktop shortcut running `--toggle`) is told apart from a plain start.
    QCOMPARE(startChild(dir.path(), Child::Toggle), 1);
    QTRY_COMPARE(toggled.size(), 1);
    QCOMPARE(activated.size(), 2);
}

void TestSingleInstance::staleSocketIsReplaced()
{
    QTemporaryDir dir;
    QCOMPARE(startChild(dir.path(), Child::Crash), 0);
    SingleInstance next(QStringLiteral("test"), dir.path());
    QVERIFY(QFile::exists(next.socketPath())); // left by the process that died
    QCOMPARE(next.start(), SingleInstance::Role::Primary);
    QCOMPARE(startChild(dir.path()), 1);
}

void TestSingleInstance::garbageOnTheSocketIsIgnored()
{
    QTemporaryDir dir;
    SingleInstance first(QStringLiteral("test"), dir.path());
    QCOMPARE(first.start(), SingleInstance::Role::Primary);
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    QSignalSpy toggled(&first, &SingleInstance::toggleRequested);
    for (const QByteArray& junk :
        { QByteArray("show\n"), QByteArray(200, 'x'), QByteArray("activ"), QByteArray("toggle\ntoggle\n") }) {
        QLocalSocket socket;
        socket.connectToServer(first.socketPath());
        QVERIFY(socket.waitForConnected(1000));
        socket.write(junk);
        socket.flush();
        QTest::qWait(50);
        socket.abort();
    }
    QTest::qWait(50);
    QCOMPARE(activated.size(), 0);
    QCOMPARE(toggled.size(), 0);
    QCOMPARE(startChild(dir.path()), 1);
    QTRY_COMPARE(activated.size(), 1);
}

void TestSingleInstance::primaryThatCannotShowItselfAnswersBusy()
{
    QTemporaryDir dir;
    SingleInstance first(QStringLiteral("test"), dir.path());
    first.setShowable(false);
    QCOMPARE(first.start(), SingleInstance::Role::Primary);
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    QSignalSpy toggled(&first, &SingleInstance::toggleRequested);
    QCOMPARE(startChild(dir.path()), 4);
    QCOMPARE(startChild(dir.path(), Child::Toggle), 4);
    QTest::qWait(50);
    QCOMPARE(activated.size(), 0);
    QCOMPARE(toggled.size(), 0);
}

void TestSingleInstance::aRunningAppThatCannotAnswerIsNeverJoined_data()
{
    QTest::addColumn<bool>("removeSocket");
    // Still building its window: the connection waits in the socket's queue, unanswered.
    QTest::newRow("not answering yet") << false;
    // Between taking the lock and listening, or its socket file deleted by hand.
    QTest::newRow("no socket") << true;
}

// The lock is the truth: a start that gets no answer from the app holding it says that one runs
// and never becomes a second primary; once that app has ended, the next start is the primary.
void TestSingleInstance::aRunningAppThatCannotAnswerIsNeverJoined()
{
    QFETCH(bool, removeSocket);
    QTemporaryDir dir;
    QProcess first;
    prepareChild(first, dir.path(), Child::Block);
    first.start(QCoreApplication::applicationFilePath(), {});
    QByteArray said;
    while (!said.contains("primary\n") && first.waitForReadyRead(120000))
        said += first.readAllStandardOutput();
    QCOMPARE(said, QByteArray("primary\n"));

    SingleInstance second(QStringLiteral("test"), dir.path());
    if (removeSocket)
        QVERIFY(QFile::remove(second.socketPath()));
    QSignalSpy activated(&second, &SingleInstance::activationRequested);
    QCOMPARE(second.start(SingleInstance::Request::Activate, 300), SingleInstance::Role::Running);
    QCOMPARE(second.runningProcessId(), first.processId());
    QVERIFY2(second.errorText().contains(QStringLiteral("already running (process %1)").arg(first.processId())),
        qPrintable(second.errorText()));
    // It did not take the socket's place either.
    QCOMPARE(QFile::exists(second.socketPath()), !removeSocket);

    first.closeWriteChannel();
    QVERIFY(first.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
    SingleInstance third(QStringLiteral("test"), dir.path());
    QCOMPARE(third.start(SingleInstance::Request::Activate, 300), SingleInstance::Role::Primary);
    QCOMPARE(startChild(dir.path()), 1);
}

void TestSingleInstance::theFolderIsTheUsersOwn_data()
{
    QTest::addColumn<QString>("taken");
    QTest::addColumn<bool>("runtimeVariableShared");
    // Qt's own fallback ("runtime-<user>" in the temporary folder) made first by someone else.
    QTest::newRow("Qt's folder taken") << QString() << false;
    QTest::newRow("a symbolic link in the app's place") << "link" << false;
    QTest::newRow("a folder others may write to") << "open" << false;
    QTest::newRow("another user's folder") << "foreign" << false;
    QTest::newRow("XDG_RUNTIME_DIR names the shared folder") << QString() << true;
}

// With no private runtime folder from the session, socket and lock go into a folder the app made
// for this user alone (0700, its own, no symbolic link), never into the shared temporary folder;
// a second start finds the same folder.
void TestSingleInstance::theFolderIsTheUsersOwn()
{
    QFETCH(QString, taken);
    QFETCH(bool, runtimeVariableShared);
    if (taken == QLatin1String("foreign") && ::geteuid() != 0)
        QSKIP("needs root to make a folder that belongs to another user");
    QTemporaryDir shared, home;
    QVERIFY(shared.isValid() && home.isValid());
    // A temporary folder like /tmp: everyone may create names in it.
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    const ScopedEnv tmpdir("TMPDIR", QFile::encodeName(shared.path()));
    const ScopedEnv runtime("XDG_RUNTIME_DIR", runtimeVariableShared ? QFile::encodeName(shared.path()) : QByteArray());
    const ScopedEnv cache("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    const ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    QCOMPARE(QDir::tempPath(), shared.path());
    // Qt's fallback runtime folder, here a file, so that Qt has no runtime folder to offer.
    const passwd* user = ::getpwuid(::geteuid());
    QVERIFY(user);
    QFile qtFolder(shared.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(user->pw_name)));
    QVERIFY(qtFolder.open(QIODevice::WriteOnly));
    qtFolder.close();
    QVERIFY(runtimeVariableShared || QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).isEmpty());

    const QString appsName = shared.filePath(QStringLiteral("orisona-desk-%1").arg(::geteuid()));
    const QByteArray appsPath = QFile::encodeName(appsName);
    if (taken == QLatin1String("link")) {
        QVERIFY(QDir().mkdir(home.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(home.filePath(QStringLiteral("elsewhere")), appsName));
    } else if (taken == QLatin1String("open")) {
        QVERIFY(::mkdir(appsPath.constData(), 0700) == 0 && ::chmod(appsPath.constData(), 0777) == 0);
    } else if (taken == QLatin1String("foreign")) {
        QVERIFY(::mkdir(appsPath.constData(), 0700) == 0 && ::chown(appsPath.constData(), 65534, 65534) == 0);
    }

    SingleInstance first(QStringLiteral("test"));
    QVERIFY2(!first.socketPath().isEmpty(), qPrintable(first.errorText()));
    const QString folder = QFileInfo(first.socketPath()).path();
    QVERIFY2(isPrivateFolder(folder), qPrintable(folder));
    QVERIFY2(folder != shared.path(), qPrintable(folder));
    if (!taken.isEmpty())
        QVERIFY2(folder != appsName, qPrintable(folder));
    QCOMPARE(first.start(), SingleInstance::Role::Primary);
    QCOMPARE(QFileInfo(first.socketPath()).path(), folder);
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    QCOMPARE(startChild(QStringLiteral("-")), 1);
    QCOMPARE(activated.size(), 1);
}

void TestSingleInstance::aFolderOthersMayChangeIsNotUsed_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("where");
    // Others may rename a private folder made in a folder they may write to (not sticky), and put
    // their own in its place.
    QTest::newRow("TMPDIR") << QByteArray("TMPDIR") << "loose";
    QTest::newRow("XDG_RUNTIME_DIR") << QByteArray("XDG_RUNTIME_DIR") << "loose/run";
    QTest::newRow("TMPDIR through a link others may turn") << QByteArray("TMPDIR") << "loose/link";
    // Not another user's doing, but as bad: a socket path longer than a socket address holds.
    QTest::newRow("TMPDIR too deep for a socket") << QByteArray("TMPDIR") << "loose/deep";
}

// A folder of this user alone is of no use inside a folder others may change: socket and lock go
// where no one else can reach them.
void TestSingleInstance::aFolderOthersMayChangeIsNotUsed()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, where);
    QTemporaryDir base, home;
    QVERIFY(base.isValid() && home.isValid());
    const QDir root(base.path());
    // A shared folder like /tmp (sticky), and one without the sticky bit.
    QVERIFY(root.mkdir(QStringLiteral("shared")) && root.mkdir(QStringLiteral("loose")) && root.mkdir(QStringLiteral("loose/run")));
    QVERIFY(::chmod(QFile::encodeName(root.filePath(QStringLiteral("shared"))).constData(), 01777) == 0);
    QVERIFY(::chmod(QFile::encodeName(root.filePath(QStringLiteral("loose"))).constData(), 0777) == 0);
    QVERIFY(::chmod(QFile::encodeName(root.filePath(QStringLiteral("loose/run"))).constData(), 0700) == 0);
    QVERIFY(QFile::link(root.filePath(QStringLiteral("shared")), root.filePath(QStringLiteral("loose/link"))));
    // A folder out of others' reach, but too deep for a socket's path.
    const QString deep = root.filePath(QStringLiteral("deep/") + QString(100, u'd'));
    QVERIFY(QDir().mkpath(deep));
    if (where == QLatin1String("loose/deep"))
        where = deep;
    const ScopedEnv tmpdir("TMPDIR",
        QFile::encodeName(variable == "TMPDIR" ? root.filePath(where) : root.filePath(QStringLiteral("shared"))));
    const ScopedEnv runtime("XDG_RUNTIME_DIR",
        variable == "XDG_RUNTIME_DIR" ? QFile::encodeName(root.filePath(where)) : QByteArray());
    const ScopedEnv cache("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    const ScopedEnv data("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));

    SingleInstance first(QStringLiteral("test"));
    QVERIFY2(!first.socketPath().isEmpty(), qPrintable(first.errorText()));
    const QString folder = QFileInfo(first.socketPath()).path();
    QVERIFY2(isPrivateFolder(folder), qPrintable(folder));
    QVERIFY2(!folder.startsWith(root.filePath(QStringLiteral("loose"))) && !folder.startsWith(deep), qPrintable(folder));
    QCOMPARE(first.start(), SingleInstance::Role::Primary);
    QSignalSpy activated(&first, &SingleInstance::activationRequested);
    QCOMPARE(startChild(QStringLiteral("-")), 1);
    QCOMPARE(activated.size(), 1);
}

// The app runs in the desktop session; a terminal chat is started over ssh or after su, where
// XDG_RUNTIME_DIR is another folder or unset. Both would keep the same chats and journal: the
// second start finds the lock held and does not become a second app.
void TestSingleInstance::aStartFromAnotherSessionFindsTheLock()
{
    QTemporaryDir desktopRuntime, data, shared;
    QVERIFY(desktopRuntime.isValid() && data.isValid() && shared.isValid());
    QVERIFY(::chmod(QFile::encodeName(shared.path()).constData(), 01777) == 0);
    const ScopedEnv dataHome("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const ScopedEnv tmpdir("TMPDIR", QFile::encodeName(shared.path()));
    QProcess first;
    {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(desktopRuntime.path()));
        prepareChild(first, QStringLiteral("-"), Child::Block);
    }
    first.start(QCoreApplication::applicationFilePath(), {});
    QByteArray said;
    while (!said.contains("primary\n") && first.waitForReadyRead(120000))
        said += first.readAllStandardOutput();
    QCOMPARE(said, QByteArray("primary\n"));

    const ScopedEnv runtime("XDG_RUNTIME_DIR", QByteArray());
    SingleInstance second(QStringLiteral("test"));
    QVERIFY2(!second.socketPath().startsWith(desktopRuntime.path()), qPrintable(second.socketPath()));
    QCOMPARE(second.start(SingleInstance::Request::Activate, 300), SingleInstance::Role::Running);
    QCOMPARE(second.runningProcessId(), first.processId());
    first.closeWriteChannel();
    QVERIFY(first.waitForFinished(120000));
    QCOMPARE(first.exitCode(), 0);
}

void TestSingleInstance::anAppOfTheReleaseBeforeIsNotJoined_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("role");
    QTest::newRow("the tray app") << QByteArray("ok\n") << int(SingleInstance::Role::Secondary);
    QTest::newRow("the terminal chat") << QByteArray("busy\n") << int(SingleInstance::Role::Busy);
}

// An upgrade while the app runs: the app of the release before listens where releases before
// listened and holds no lock of this one. A start is shown to it (or told it is busy) and does
// not become a second app; once it has ended, its socket file is no hindrance.
void TestSingleInstance::anAppOfTheReleaseBeforeIsNotJoined()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, role);
    QTemporaryDir dir, runtimeDir;
    QVERIFY(dir.isValid() && runtimeDir.isValid());
    {
        // Where it is looked for: the session's runtime folder when it is this user's alone.
        const ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
        QCOMPARE(SingleInstance::earlierSocketPath(QStringLiteral("test")), runtimeDir.filePath(QStringLiteral("test.sock")));
        QVERIFY(::chmod(QFile::encodeName(runtimeDir.path()).constData(), 01777) == 0);
        QCOMPARE(SingleInstance::earlierSocketPath(QStringLiteral("test")), QString());
        QVERIFY(::chmod(QFile::encodeName(runtimeDir.path()).constData(), 0700) == 0);
    }
    const QString earlierPath = runtimeDir.filePath(QStringLiteral("test.sock"));
    {
        EarlierRelease earlier(earlierPath, answer);
        QVERIFY(earlier.listening());
        SingleInstance start(QStringLiteral("test"), dir.path());
        start.setEarlierSocketPath(earlierPath);
        QCOMPARE(int(start.start()), role);
        QCOMPARE(earlier.request(), QByteArray("activate\n"));
        QVERIFY(!QFile::exists(start.socketPath()));
    }
    // The lock was not kept by the start that stood aside; the old app's socket file, left behind
    // when it ended, refuses and is passed by.
    QVERIFY(QFile::exists(earlierPath));
    SingleInstance next(QStringLiteral("test"), dir.path());
    next.setEarlierSocketPath(earlierPath);
    QCOMPARE(next.start(SingleInstance::Request::Activate, 2000), SingleInstance::Role::Primary);
}

int main(int argc, char* argv[])
{
    const QString childDir = qEnvironmentVariable(kChildDirVariable);
    if (!childDir.isEmpty())
        return runChild(argc, argv, childDir);
    QCoreApplication app(argc, argv);
    TestSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_singleinstance.moc"
