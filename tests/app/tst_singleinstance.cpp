// One app per user: a second start hands over to the running one and exits, or is told that the
// running one cannot show itself; a stale socket left by a crash does not block the next start.
#include "singleinstance.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include <cstdlib>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
constexpr const char* kChildDirVariable = "ORISONA_TEST_SINGLE_INSTANCE_DIR";
constexpr const char* kChildCrashVariable = "ORISONA_TEST_SINGLE_INSTANCE_CRASH";
constexpr const char* kChildToggleVariable = "ORISONA_TEST_SINGLE_INSTANCE_TOGGLE";

// Child mode: one start from another process; exit code 0 primary, 1 secondary, 2 failed, 4 busy.
int runChild(int argc, char* argv[], const QString& dir)
{
    QCoreApplication app(argc, argv);
    SingleInstance instance(QStringLiteral("test"), dir);
    const auto request = qEnvironmentVariableIsSet(kChildToggleVariable) ? SingleInstance::Request::Toggle
                                                                         : SingleInstance::Request::Activate;
    switch (instance.start(request)) {
    case SingleInstance::Role::Primary:
        if (qEnvironmentVariableIsSet(kChildCrashVariable))
            std::_Exit(0); // as a crash would: the socket file stays behind
        return 0;
    case SingleInstance::Role::Secondary:
        return 1;
    case SingleInstance::Role::Busy:
        return 4;
    case SingleInstance::Role::Failed:
        qWarning("%s", qPrintable(instance.errorText()));
        return 2;
    }
    return 3;
}
} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void secondStartActivatesTheFirst();
    void staleSocketIsReplaced();
    void garbageOnTheSocketIsIgnored();
    void primaryThatCannotShowItselfAnswersBusy();

private:
    enum class Child { Activate, Toggle, Crash };
    int startChild(const QString& dir, Child kind = Child::Activate)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(kChildDirVariable), dir);
        if (kind == Child::Crash)
            env.insert(QLatin1String(kChildCrashVariable), QStringLiteral("1"));
        if (kind == Child::Toggle)
            env.insert(QLatin1String(kChildToggleVariable), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {});
        // The child blocks on the socket while this process answers: keep the event loop running.
        for (int i = 0; i < 500 && child.state() != QProcess::NotRunning; ++i)
            QTest::qWait(10);
        child.waitForFinished(1000);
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
