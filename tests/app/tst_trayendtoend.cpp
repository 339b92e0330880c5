// The tray app as a user meets it, on a real X server: Xvfb with a window manager (openbox), a
// system tray host (trayer) and xdotool standing in for the user's mouse and keyboard. Every
// process the test starts is stopped when it ends, however it ends.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include <csignal>
#include <sys/prctl.h>

namespace {

constexpr int kTimeoutMs = 15000;
constexpr QSize kPopoverSize { 380, 550 };
const QRect kScreen { 0, 0, 1280, 800 };

} // namespace

class TestTrayEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hotKeyWorksBeforeATrayExists();
    void iconAppearsWhenTheTrayStarts();
    void clickOnTheIconOpensThePopoverBelowIt();
    void hotKeyClosesAndReopens();
    void clickOnTheIconWhileOpenClosesIt();
    void clickElsewhereClosesIt();
    // SCREENS, to be added here when the popover's views land (they need the real views, and the
    // app's HOME is fresh, so it starts on the first-run screen):
    //   firstRunLeadsToTheChat      the first-run screen's button shows the chat column
    //   quickPromptShowsAVerseCard  a quick prompt answered by the scripted engine gets a verse card
    void aSecondProgramHoldingTheKeyStillRuns();
    void cleanupTestCase();

private:
    QProcess* start(
        const QString& program, const QStringList& arguments, const QProcessEnvironment& environment);
    QString run(const QString& program, const QStringList& arguments);
    QString xdotool(const QStringList& arguments) { return run(QStringLiteral("xdotool"), arguments); }
    QList<QPair<QString, QRect>> visibleAppWindows();
    std::optional<QRect> iconGeometry();
    std::optional<QRect> popoverGeometry();
    std::optional<QRect> settledPopoverGeometry();
    QString popoverWindowId();
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = kTimeoutMs);
    void clickAt(QPoint point);
    QString appOutput();
    void stopAll();

    QTemporaryDir m_home;
    QString m_display;
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes; // started order; stopped in reverse
    QProcess* m_app = nullptr;
    QByteArray m_appOutput;
    bool m_toolFailed = false; // an X query failed for good: no later wait can succeed
    QRect m_icon;
};

QProcess* TestTrayEndToEnd::start(
    const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Should the test itself die, the kernel ends what it started.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start();
    if (!process->waitForStarted(5000))
        return nullptr;
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

QString TestTrayEndToEnd::run(const QString& program, const QStringList& arguments)
{
    // A window that goes away while a tool walks the window tree makes the tool die of an X
    // error; its empty output would read as "no window", so the query is asked again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(program, arguments);
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            continue;
        }
        if (process.readAllStandardError().contains("X Error"))
            continue;
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }
    qWarning("%s %s kept failing", qPrintable(program), qPrintable(arguments.join(QLatin1Char(' '))));
    m_toolFailed = true;
    return {};
}

bool TestTrayEndToEnd::waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs || m_toolFailed)
            return false;
        QTest::qWait(50);
    }
    // A condition met on a failed query's empty answer proves nothing.
    return !m_toolFailed;
}

// The app's mapped windows (tray icon, popover) with their root geometry.
QList<QPair<QString, QRect>> TestTrayEndToEnd::visibleAppWindows()
{
    QList<QPair<QString, QRect>> windows;
    const QStringList ids = xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--classname"), QStringLiteral("^orisona-desk$") })
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    static const QRegularExpression shell(
        QStringLiteral("X=(-?\\d+)\\s+Y=(-?\\d+)\\s+WIDTH=(\\d+)\\s+HEIGHT=(\\d+)"));
    for (const QString& id : ids) {
        const auto match
            = shell.match(xdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id }));
        if (match.hasMatch())
            windows.append({ id,
                QRect(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(),
                    match.captured(4).toInt()) });
    }
    return windows;
}

std::optional<QRect> TestTrayEndToEnd::iconGeometry()
{
    for (const auto& [id, rect] : visibleAppWindows()) {
        if (rect.width() <= 64 && rect.height() <= 64 && rect.width() >= 8)
            return rect;
    }
    return std::nullopt;
}

std::optional<QRect> TestTrayEndToEnd::popoverGeometry()
{
    for (const auto& [id, rect] : visibleAppWindows()) {
        if (rect.size() == kPopoverSize)
            return rect;
    }
    return std::nullopt;
}

std::optional<QRect> TestTrayEndToEnd::settledPopoverGeometry()
{
    // Right after mapping, the window manager is still placing the window: take the geometry once
    // two reads agree.
    std::optional<QRect> previous;
    std::optional<QRect> current;
    waitFor([&] {
        previous = current;
        current = popoverGeometry();
        if (current == previous && current)
            return true;
        QTest::qWait(100);
        return false;
    });
    return current;
}

QString TestTrayEndToEnd::popoverWindowId()
{
    for (const auto& [id, rect] : visibleAppWindows()) {
        if (rect.size() == kPopoverSize)
            return id;
    }
    return {};
}

void TestTrayEndToEnd::clickAt(QPoint point)
{
    xdotool({ QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
        QStringLiteral("click"), QStringLiteral("1") });
}

QString TestTrayEndToEnd::appOutput()
{
    if (m_app)
        m_appOutput += m_app->readAll();
    return QString::fromLocal8Bit(m_appOutput);
}

void TestTrayEndToEnd::initTestCase()
{
    for (const char* tool : { "Xvfb", "openbox", "trayer", "xdotool", "xprop", "xmessage" }) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/deps.sh installs it)").arg(tool)));
    }
    QVERIFY(QFile::exists(QStringLiteral(ORISONA_DESK_BINARY)));
    QVERIFY(m_home.isValid());

    // A display number no other server uses, away from the numbers xvfb-run picks (99 up). The
    // server that wins a number writes its pid into the lock file; a loser exits and the next
    // number is tried.
    QProcess* xvfb = nullptr;
    for (int number = 400 + int(QCoreApplication::applicationPid() % 400); !xvfb && number < 1000; ++number) {
        const QString lock = QStringLiteral("/tmp/.X%1-lock").arg(number);
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
        if (QFile::exists(socket) || QFile::exists(lock))
            continue;
        QProcess* candidate = start(QStringLiteral("Xvfb"),
            { QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("%1x%2x24").arg(kScreen.width()).arg(kScreen.height()),
                QStringLiteral("-nolisten"), QStringLiteral("tcp") },
            QProcessEnvironment::systemEnvironment());
        QVERIFY2(candidate, "Xvfb could not be started");
        const auto ours = [&] {
            QFile file(lock);
            return file.open(QIODevice::ReadOnly)
                && file.readAll().trimmed().toLongLong() == candidate->processId() && QFile::exists(socket);
        };
        waitFor([&] { return ours() || candidate->state() == QProcess::NotRunning; }, 10000);
        if (candidate->state() == QProcess::Running && ours()) {
            xvfb = candidate;
            m_display = QStringLiteral(":%1").arg(number);
        }
    }
    QVERIFY2(xvfb, "no free X display found");

    m_environment = QProcessEnvironment::systemEnvironment();
    m_environment.insert(QStringLiteral("DISPLAY"), m_display);
    m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_environment.insert(QStringLiteral("HOME"), m_home.path());
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(QStringLiteral("cache")));
    QDir(m_home.path()).mkdir(QStringLiteral("runtime"));
    QFile::setPermissions(
        m_home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.filePath(QStringLiteral("runtime")));
    // No session bus: the tray icon takes the XEmbed protocol that trayer speaks.
    m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
        QStringLiteral("unix:path=%1").arg(m_home.filePath(QStringLiteral("no-bus"))));
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    m_environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));

    // The server answers requests (not only has its socket) before any client starts.
    QVERIFY2(waitFor([&] {
        return run(
            QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("-len"), QStringLiteral("1") })
            .contains(QLatin1Char('='));
    }),
        "Xvfb does not answer");
    // Another application's window, for the clicks elsewhere; up before the window manager, which
    // adopts it, so that it never takes the focus by appearing.
    QProcess* other = start(QStringLiteral("xmessage"),
        { QStringLiteral("-geometry"), QStringLiteral("+40+400"), QStringLiteral("another application") },
        m_environment);
    QVERIFY(other);
    QVERIFY2(waitFor([&] {
        return !xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                            QStringLiteral("--class"), QStringLiteral("Xmessage") })
                    .trimmed()
                    .isEmpty();
    }),
        qPrintable(
            QStringLiteral("xmessage %1: %2 / %3")
                .arg(other->state() == QProcess::Running ? QStringLiteral("runs") : QStringLiteral("ended"),
                    QString::fromLocal8Bit(other->readAll()),
                    run(QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-tree") })
                        .left(3000))));
    QProcess* windowManager = start(QStringLiteral("openbox"), {}, m_environment);
    QVERIFY2(windowManager, "openbox could not be started");
    const bool managed = waitFor([&] {
        return windowManager->state() == QProcess::NotRunning
            || run(QStringLiteral("xprop"),
                { QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK") })
                   .contains(QLatin1String("window id"));
    });
    QVERIFY2(managed && windowManager->state() == QProcess::Running,
        qPrintable(QStringLiteral("the window manager did not come up: %1")
                       .arg(QString::fromLocal8Bit(windowManager->readAll()))));
}

void TestTrayEndToEnd::hotKeyWorksBeforeATrayExists()
{
    m_app = start(QStringLiteral(ORISONA_DESK_BINARY), {}, m_environment);
    QVERIFY2(m_app, "orisona-desk could not be started");
    // The message comes after the hot key has been grabbed.
    QVERIFY2(waitFor([&] { return appOutput().contains(QLatin1String("no system tray is available yet")); }),
        qPrintable(appOutput()));
    QVERIFY(!iconGeometry());

    // Without an icon the popover opens at the pointer.
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("100") });
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QCOMPARE(settledPopoverGeometry()->topLeft(), QPoint(300 - 190, 100 + 1 + 4));
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
}

void TestTrayEndToEnd::iconAppearsWhenTheTrayStarts()
{
    QVERIFY2(start(QStringLiteral("trayer"),
                 { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                     QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                     QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
                     QStringLiteral("true"), QStringLiteral("--SetPartialStrut"), QStringLiteral("true"),
                     QStringLiteral("--transparent"), QStringLiteral("false") },
                 m_environment),
        "trayer could not be started");
    QVERIFY2(waitFor([&] { return iconGeometry().has_value(); }), qPrintable(appOutput()));
    m_icon = *iconGeometry();
    QVERIFY2(waitFor([&] { return appOutput().contains(QLatin1String("a system tray appeared")); }),
        qPrintable(appOutput()));
    // Embedded in the panel at the top-right corner of the screen.
    QVERIFY2(m_icon.top() >= 0 && m_icon.bottom() < 24,
        qPrintable(QStringLiteral("icon at %1,%2").arg(m_icon.x()).arg(m_icon.y())));
    QVERIFY2(m_icon.right() < kScreen.width() && m_icon.left() > kScreen.width() - 64,
        qPrintable(QStringLiteral("icon at %1,%2").arg(m_icon.x()).arg(m_icon.y())));
}

void TestTrayEndToEnd::clickOnTheIconOpensThePopoverBelowIt()
{
    QVERIFY(!m_icon.isEmpty());
    clickAt(m_icon.center());
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    const QRect popover = *settledPopoverGeometry();
    // Just below the icon, kept on the screen (the icon is at the right end of the panel).
    QVERIFY2(popover.top() > m_icon.bottom() && popover.top() <= m_icon.bottom() + 8,
        qPrintable(QStringLiteral("popover top %1, icon bottom %2").arg(popover.top()).arg(m_icon.bottom())));
    QVERIFY(kScreen.contains(popover));
    QVERIFY(popover.left() <= m_icon.center().x() && m_icon.center().x() <= popover.right());
    // Activated, so typing goes to it.
    const QString id = popoverWindowId();
    QVERIFY2(waitFor([&] { return xdotool({ QStringLiteral("getactivewindow") }).trimmed() == id; }),
        "the popover was not activated");
}

void TestTrayEndToEnd::hotKeyClosesAndReopens()
{
    QVERIFY(popoverGeometry());
    const QRect opened = *settledPopoverGeometry();
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return popoverGeometry().has_value(); }));
    // Under the icon again (the icon is shown, so its geometry wins over the pointer's place).
    QCOMPARE(*settledPopoverGeometry(), opened);
    const QString id = popoverWindowId();
    QVERIFY2(waitFor([&] { return xdotool({ QStringLiteral("getactivewindow") }).trimmed() == id; }),
        "the popover was not activated by the hot key");
}

void TestTrayEndToEnd::clickOnTheIconWhileOpenClosesIt()
{
    QVERIFY(popoverGeometry());
    clickAt(m_icon.center());
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    // It stays closed: the click must not close and reopen it.
    QTest::qWait(800);
    QVERIFY(!popoverGeometry());
    clickAt(m_icon.center());
    QVERIFY(waitFor([&] { return popoverGeometry().has_value(); }));
}

void TestTrayEndToEnd::clickElsewhereClosesIt()
{
    QVERIFY(popoverGeometry());
    // A click into another application's window (started before the app, so it has not taken
    // the focus by appearing).
    clickAt(QPoint(80, 420));
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    QTest::qWait(500);
    QVERIFY(!popoverGeometry());
    QCOMPARE(m_app->state(), QProcess::Running);
}

// Another program already holds Control-Alt-B (here a copy of the app with a runtime folder of its
// own, as another user's would be, so it is not handed over to the running one): the newcomer
// says so, keeps running, and the key stays with its holder.
void TestTrayEndToEnd::aSecondProgramHoldingTheKeyStillRuns()
{
    QTemporaryDir otherHome;
    QVERIFY(otherHome.isValid());
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("HOME"), otherHome.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), otherHome.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), otherHome.filePath(QStringLiteral("data")));
    QDir(otherHome.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(otherHome.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), otherHome.filePath(QStringLiteral("runtime")));
    QProcess* second = start(QStringLiteral(ORISONA_DESK_BINARY), {}, environment);
    QVERIFY(second);
    QByteArray output;
    QVERIFY2(waitFor([&] {
        output += second->readAll();
        return output.contains("another program holds Control-Alt-B");
    }),
        output.constData());
    QTest::qWait(300);
    QCOMPARE(second->state(), QProcess::Running);

    QVERIFY(!popoverGeometry());
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    // The holder's popover opens under the panel (the icons may have moved to make room).
    QVERIFY(waitFor([&] { return popoverGeometry().has_value(); }));
    QVERIFY(settledPopoverGeometry()->top() > m_icon.bottom());
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
}

void TestTrayEndToEnd::cleanupTestCase()
{
    stopAll();
}

void TestTrayEndToEnd::stopAll()
{
    appOutput();
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        QProcess& process = **it;
        if (process.state() == QProcess::NotRunning)
            continue;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    m_processes.clear();
    m_app = nullptr;
}

QTEST_GUILESS_MAIN(TestTrayEndToEnd)
#include "tst_trayendtoend.moc"
