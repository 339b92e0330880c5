// The app ended by a signal (logout, `kill`, systemd stopping the session, Ctrl-C) halfway
// through a reply: it quits the way its Quit does and keeps the question and the answer so far,
// marked as cut short. Driven through the terminal chat with the scripted engine held after its
// first word, so the reply is still streaming when the signal comes.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <csignal>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <sys/types.h>

namespace {

constexpr int kTimeoutMs = 60000;

} // namespace

class TestQuitOnSignals : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void signalMidReplyKeepsTheChat_data()
    {
        QTest::addColumn<int>("signalNumber");
        // The app's output has no reader any more when the signal comes: `orisona-desk --console
        // | tee log` ended by Ctrl-C, which ends tee too; a log stream closed at logout. Writing
        // to it on the way out must not end the app before the quit has saved.
        QTest::addColumn<bool>("outputReaderGone");
        // A signal the app was started with ignored stays ignored (`nohup` ignores SIGHUP; a
        // script's `orisona-desk &` has SIGINT ignored, so that Ctrl-C to the script leaves it
        // running).
        QTest::addColumn<int>("ignoredAtStart");
        QTest::newRow("SIGTERM") << SIGTERM << false << 0;
        QTest::newRow("SIGINT") << SIGINT << false << 0;
        QTest::newRow("SIGHUP") << SIGHUP << false << 0;
        QTest::newRow("SIGTERM, output's reader gone") << SIGTERM << true << 0;
        QTest::newRow("SIGINT, output's reader gone") << SIGINT << true << 0;
        QTest::newRow("SIGTERM after SIGHUP, ignored at start") << SIGTERM << false << SIGHUP;
        QTest::newRow("SIGTERM after SIGINT, ignored at start") << SIGTERM << false << SIGINT;
    }

    void signalMidReplyKeepsTheChat()
    {
        QFETCH(int, signalNumber);
        QFETCH(bool, outputReaderGone);
        QFETCH(int, ignoredAtStart);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        QVERIFY(QDir(home.path()).mkdir(QStringLiteral("runtime")));
        QVERIFY(QFile::setPermissions(
            home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
        // In the sanitizer build the app's exit is not leak-checked here: the scripted reply the
        // quit halts stays suspended in its hour-long pause while the process ends, and its frame
        // is left. The chat's objects are leak-checked by the unit tests.
        const QString asanOptions = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            asanOptions.isEmpty() ? QStringLiteral("detect_leaks=0") : asanOptions + QStringLiteral(":detect_leaks=0"));

        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::MergedChannels);
        // The app's standard output and error go into a pipe of the test's own, whose reading end
        // the test can close (QProcess keeps its own pipes open until the process ends).
        int outputPipe[2] = { -1, -1 };
        const auto closePipe = qScopeGuard([&outputPipe] {
            for (const int fd : outputPipe)
                if (fd != -1)
                    ::close(fd);
        });
        if (outputReaderGone)
            QCOMPARE(::pipe2(outputPipe, O_CLOEXEC | O_NONBLOCK), 0);
        app.setChildProcessModifier([writeEnd = outputPipe[1], ignoredAtStart] {
            if (writeEnd != -1) {
                ::dup2(writeEnd, STDOUT_FILENO);
                ::dup2(writeEnd, STDERR_FILENO);
            }
            if (ignoredAtStart != 0)
                ::signal(ignoredAtStart, SIG_IGN);
        });
        const auto readOutput = [&] {
            if (outputPipe[0] == -1)
                return app.readAll();
            QByteArray got;
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(outputPipe[0], buffer, sizeof buffer)) > 0)
                got.append(buffer, qsizetype(n));
            return got;
        };
        // An hour after each word: the reply holds after its first one.
        app.start(QStringLiteral(ORISONA_DESK_BINARY),
            { QStringLiteral("--console"), QStringLiteral("--scripted-engine"),
                QStringLiteral("--scripted-token-delay"), QStringLiteral("3600000") });
        QVERIFY2(app.waitForStarted(kTimeoutMs), qPrintable(app.errorString()));
        const QString question = QStringLiteral("What does grace mean?");
        // Standard input stays open: its end would quit the terminal chat by itself.
        app.write((question + QLatin1Char('\n')).toUtf8());
        QByteArray output;
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += readOutput()).contains("Thank ") || app.state() != QProcess::Running, kTimeoutMs);
        QVERIFY2(app.state() == QProcess::Running, output.constData());

        if (outputReaderGone) {
            ::close(std::exchange(outputPipe[0], -1));
            ::close(std::exchange(outputPipe[1], -1));
        }
        if (ignoredAtStart != 0) {
            // The handlers are in place once the app answers: the ignored signal is still ignored.
            QFile status(QStringLiteral("/proc/%1/status").arg(app.processId()));
            QVERIFY2(status.open(QIODevice::ReadOnly), qPrintable(status.errorString()));
            const QByteArray statusText = status.readAll();
            const qsizetype at = statusText.indexOf("\nSigIgn:");
            QVERIFY2(at >= 0, statusText.constData());
            bool valid = false;
            const qulonglong ignored = statusText.mid(at + 8, statusText.indexOf('\n', at + 1) - at - 8).trimmed().toULongLong(&valid, 16);
            QVERIFY2(valid, statusText.constData());
            QVERIFY2(ignored & (1ULL << (ignoredAtStart - 1)), statusText.constData());
            // And sending it changes nothing: the signal after it quits.
            QCOMPARE(::kill(pid_t(app.processId()), ignoredAtStart), 0);
        }
        QCOMPARE(::kill(pid_t(app.processId()), signalNumber), 0);
        QVERIFY2(app.waitForFinished(kTimeoutMs), output.constData());
        output += readOutput();
        QVERIFY2(app.exitStatus() == QProcess::NormalExit,
            qPrintable(QStringLiteral("ended by signal %1; %2").arg(app.exitCode()).arg(QString::fromLocal8Bit(output))));
        QCOMPARE(app.exitCode(), 0);

        QFile saved(home.filePath(QStringLiteral("data/OrisonaDesk/conversations.json")));
        QVERIFY2(saved.open(QIODevice::ReadOnly), qPrintable(saved.errorString() + u'\n' + QString::fromLocal8Bit(output)));
        const QJsonArray conversations = QJsonDocument::fromJson(saved.readAll()).array();
        QCOMPARE(conversations.size(), 1);
        const QJsonArray messages = conversations.first().toObject().value(QLatin1String("messages")).toArray();
        QCOMPARE(messages.size(), 2);
        const QJsonObject asked = messages.at(0).toObject();
        QCOMPARE(asked.value(QLatin1String("role")).toString(), QStringLiteral("user"));
        QCOMPARE(asked.value(QLatin1String("content")).toString(), question);
        QCOMPARE(asked.value(QLatin1String("isStreaming")).toBool(), false);
        const QJsonObject answer = messages.at(1).toObject();
        QCOMPARE(answer.value(QLatin1String("role")).toString(), QStringLiteral("assistant"));
        // The first word of the scripted reply, and no more: the rest never came.
        QCOMPARE(answer.value(QLatin1String("content")).toString().trimmed(), QStringLiteral("Thank"));
        // Cut short.
        QCOMPARE(answer.value(QLatin1String("isStreaming")).toBool(), true);
    }
};

QTEST_GUILESS_MAIN(TestQuitOnSignals)
#include "tst_quitonsignals.moc"
