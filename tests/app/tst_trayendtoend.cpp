// The tray app as a user meets it, on a real X server: Xvfb with a window manager (openbox), a
// system tray host (trayer) and xdotool standing in for the user's mouse and keyboard. Every
// process the test starts is stopped when it ends, however it ends.
//
// The app runs with the scripted engine (canned replies, no model) and its hidden item probe:
// the test asks where a named item is and what it says, then clicks and types there with real
// X input, so what is checked is what a user would see and reach.
#include "isolatedbus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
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
#include <unistd.h>

namespace {

constexpr int kTimeoutMs = 15000;
constexpr QSize kPopoverSize { 380, 550 };
const QRect kScreen { 0, 0, 1280, 800 };

// A StatusNotifierItem host's half of the protocol, enough for Qt to export its item and menu to
// it (KDE's panel, GNOME's AppIndicator extension and waybar each provide this service).
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        // Items register either their bus name or their object path (then the sender is the name).
        m_items << (service.startsWith(u'/') ? message.service() + service : service);
    }
    void RegisterStatusNotifierHost(const QString&) { }

private:
    QStringList m_items;
};

} // namespace

class TestTrayEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void withoutATrayThePopoverOpensByItself();
    void hotKeyAndToggleWorkBeforeATrayExists_data();
    void hotKeyAndToggleWorkBeforeATrayExists();
    void iconAppearsWhenTheTrayStarts();
    void clickOnTheIconOpensThePopoverBelowIt();
    void hotKeyClosesAndReopens();
    void clickOnTheIconWhileOpenClosesIt();
    void clickElsewhereClosesIt();
    void firstRunLeadsToTheChat();
    void quickPromptShowsAVerseCard();
    void historyReopensAndDeletes();
    void journalAddsAndMarksAnswered();
    void settingsKeepTheNameAndStartAtLogin();
    void aSecondStartOpensTheRunningPopover();
    void idlingCostsNoCpuTime();
    void menuItemsActOnThePopover_data();
    void menuItemsActOnThePopover();
    void theViewsLoggedNoWarnings();
    void menuQuitEndsTheApp();
    void toggleStartsTheAppWhenNoneRuns();
    void aSecondProgramHoldingTheKeyStillRuns();
    void statusNotifierHostsGetTheMenu();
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
    // The shown items named `name` ({x, y, width, height, text} in window coordinates, in the
    // order of the item tree), as the app's probe reports them; nullopt when it does not answer.
    std::optional<QJsonArray> probe(const QString& name);
    int shownCount(const QString& name);
    bool waitForShown(const QString& name, int timeoutMs = kTimeoutMs);
    bool waitForGone(const QString& name);
    // Clicks the middle of the `index`-th shown item named `name` (false when there is none).
    bool clickItem(const QString& name, int index = 0, const QString& button = QStringLiteral("1"));
    QStringList shownTexts(const QString& name);
    void openPopover();
    // Runs `orisona-desk --toggle` in `environment` and checks that it exits at once, silently.
    void runToggle(const QProcessEnvironment& environment);
    // Picks the `index`-th item of the icon's menu with a right click and the keyboard.
    void chooseMenuItem(int index);
    // Closes the open popover with the hot key, then waits as long as a hand takes to go from
    // the keys to the mouse.
    void closePopoverAndReachForTheMouse();
    bool popoverIsActive();

    QTemporaryDir m_home;
    QString m_display;
    QProcessEnvironment m_environment;
    std::vector<std::unique_ptr<QProcess>> m_processes; // started order; stopped in reverse
    QProcess* m_app = nullptr;
    QByteArray m_appOutput;
    qsizetype m_probeRead = 0; // m_appOutput before this offset holds no unread probe answer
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

std::optional<QJsonArray> TestTrayEndToEnd::probe(const QString& name)
{
    if (!m_app || m_app->state() != QProcess::Running)
        return std::nullopt;
    appOutput();
    m_probeRead = m_appOutput.size();
    m_app->write(name.toUtf8() + '\n');
    std::optional<QJsonArray> items;
    QElapsedTimer timer;
    timer.start();
    while (!items && timer.elapsed() < 5000) {
        QTest::qWait(20);
        appOutput();
        qsizetype start;
        while (!items && (start = m_appOutput.indexOf("probe {", m_probeRead)) >= 0) {
            const qsizetype end = m_appOutput.indexOf('\n', start);
            if (end < 0)
                break;
            const QJsonObject answer
                = QJsonDocument::fromJson(m_appOutput.mid(start + 6, end - start - 6)).object();
            m_probeRead = end + 1;
            if (answer.value(QLatin1String("name")).toString() == name)
                items = answer.value(QLatin1String("items")).toArray();
        }
    }
    return items;
}

int TestTrayEndToEnd::shownCount(const QString& name)
{
    const auto items = probe(name);
    return items ? int(items->size()) : -1;
}

bool TestTrayEndToEnd::waitForShown(const QString& name, int timeoutMs)
{
    return waitFor([&] { return shownCount(name) > 0; }, timeoutMs);
}

bool TestTrayEndToEnd::waitForGone(const QString& name)
{
    return waitFor([&] { return shownCount(name) == 0; });
}

QStringList TestTrayEndToEnd::shownTexts(const QString& name)
{
    QStringList texts;
    for (const QJsonValue& item : probe(name).value_or(QJsonArray()))
        texts << item.toObject().value(QLatin1String("text")).toString();
    return texts;
}

bool TestTrayEndToEnd::clickItem(const QString& name, int index, const QString& button)
{
    // Screens slide in: the item is clicked once two looks agree on where it is.
    std::optional<QJsonArray> items = probe(name);
    for (int look = 0; look < 20; ++look) {
        QTest::qWait(120);
        const std::optional<QJsonArray> again = probe(name);
        const bool settled = again == items;
        items = again;
        if (settled)
            break;
    }
    const auto popover = popoverGeometry();
    if (!items || index >= items->size() || !popover)
        return false;
    const QJsonObject item = items->at(index).toObject();
    const QPoint point = popover->topLeft()
        + QPoint(int(item.value(QLatin1String("x")).toDouble()
                     + item.value(QLatin1String("width")).toDouble() / 2),
            int(item.value(QLatin1String("y")).toDouble()
                + item.value(QLatin1String("height")).toDouble() / 2));
    xdotool({ QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
        QStringLiteral("click"), button });
    return true;
}

void TestTrayEndToEnd::openPopover()
{
    if (!popoverGeometry())
        xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return popoverGeometry().has_value(); }));
    settledPopoverGeometry();
    const QString id = popoverWindowId();
    QVERIFY2(waitFor([&] { return xdotool({ QStringLiteral("getactivewindow") }).trimmed() == id; }),
        "the popover was not activated");
}

void TestTrayEndToEnd::initTestCase()
{
    for (const char* tool : { "Xvfb", "openbox", "trayer", "xdotool", "xprop", "xmessage", "dbus-daemon" }) {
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
    // In the sanitizer build the app's own exit is not leak-checked here: the GL driver it loads
    // for the Qt Quick window is unloaded at exit, before LeakSanitizer looks, and leaves a few
    // allocations with no frame to suppress by name (Qt Quick's image caches, kept to the end, are
    // the rest). The app's objects are leak-checked by the unit and Qt Quick tests.
    const QString asanOptions = m_environment.value(QStringLiteral("ASAN_OPTIONS"));
    m_environment.insert(QStringLiteral("ASAN_OPTIONS"),
        asanOptions.isEmpty() ? QStringLiteral("detect_leaks=0") : asanOptions + QStringLiteral(":detect_leaks=0"));

    // The server answers requests (not only has its socket) before any client starts.
    QVERIFY2(waitFor([&] {
        return run(
            QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("-len"), QStringLiteral("1") })
            .contains(QLatin1Char('='));
    }),
        "Xvfb does not answer");
    // Another application's window, for the clicks elsewhere; up before the window manager, which
    // adopts it, so that it never takes the focus by appearing.
    // Under load it happened once that xmessage could not open the display the server had just
    // answered on, and ended; it is started again then (at most three times).
    const auto xmessageShown = [&] {
        return !xdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
                            QStringLiteral("Xmessage") })
                    .trimmed()
                    .isEmpty();
    };
    QProcess* other = nullptr;
    QString otherOutput;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        other = start(QStringLiteral("xmessage"),
            { QStringLiteral("-geometry"), QStringLiteral("+40+400"), QStringLiteral("another application") },
            m_environment);
        QVERIFY(other);
        waitFor([&] { return other->state() == QProcess::NotRunning || xmessageShown(); });
        if (other->state() == QProcess::Running)
            break;
        otherOutput += QString::fromLocal8Bit(other->readAll());
    }
    QVERIFY2(other->state() == QProcess::Running && waitFor(xmessageShown),
        qPrintable(
            QStringLiteral("xmessage %1: %2 / %3")
                .arg(other->state() == QProcess::Running ? QStringLiteral("runs") : QStringLiteral("ended"),
                    otherOutput + QString::fromLocal8Bit(other->readAll()),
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

void TestTrayEndToEnd::runToggle(const QProcessEnvironment& environment)
{
    QProcess toggle;
    toggle.setProcessEnvironment(environment);
    toggle.setProcessChannelMode(QProcess::MergedChannels);
    toggle.start(QStringLiteral(ORISONA_DESK_BINARY), { QStringLiteral("--toggle") });
    QVERIFY(toggle.waitForFinished(kTimeoutMs));
    QCOMPARE(toggle.exitStatus(), QProcess::NormalExit);
    QCOMPARE(toggle.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(toggle.readAll()), QString());
}

bool TestTrayEndToEnd::popoverIsActive()
{
    const QString id = popoverWindowId();
    return !id.isEmpty()
        && waitFor([&] { return xdotool({ QStringLiteral("getactivewindow") }).trimmed() == id; });
}

// A start with no tray at all (a desktop without one): the popover opens by itself after a short
// wait, at the top right of the screen, and has the keyboard focus.
void TestTrayEndToEnd::withoutATrayThePopoverOpensByItself()
{
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("100") });
    m_app = start(QStringLiteral(ORISONA_DESK_BINARY),
        { QStringLiteral("--scripted-engine"), QStringLiteral("--ui-probe") }, m_environment);
    QVERIFY2(m_app, "orisona-desk could not be started");
    QVERIFY2(waitFor([&] { return appOutput().contains(QLatin1String("no system tray is available yet")); }),
        qPrintable(appOutput()));
    QVERIFY(!iconGeometry());
    QVERIFY(!popoverGeometry());
    QElapsedTimer waited;
    waited.start();
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QVERIFY2(waited.elapsed() > 1000, "the popover opened before the tray had a chance to appear");
    QCOMPARE(settledPopoverGeometry()->topLeft(), QPoint(kScreen.width() - 4 - kPopoverSize.width(), 4));
    QVERIFY2(popoverIsActive(), "the popover that opened by itself was not activated");
    // It stays open: nothing else opens it again or closes it.
    QTest::qWait(1500);
    QVERIFY(popoverGeometry());
}

// Before any tray exists, the hot key and a desktop shortcut running `--toggle` close and open the
// popover; with no icon to open under, it opens at the top right (not at the pointer).
void TestTrayEndToEnd::hotKeyAndToggleWorkBeforeATrayExists_data()
{
    QTest::addColumn<bool>("hotKey");
    QTest::newRow("Control-Alt-B") << true;
    QTest::newRow("--toggle") << false;
}

void TestTrayEndToEnd::hotKeyAndToggleWorkBeforeATrayExists()
{
    QFETCH(bool, hotKey);
    const auto press = [&] {
        if (hotKey)
            xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
        else
            runToggle(m_environment);
    };
    QVERIFY(popoverGeometry());
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("300"), QStringLiteral("100") });
    press();
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    press();
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QCOMPARE(settledPopoverGeometry()->topLeft(), QPoint(kScreen.width() - 4 - kPopoverSize.width(), 4));
    QVERIFY2(popoverIsActive(), "the popover was not activated");
    QCOMPARE(m_app->state(), QProcess::Running);
}

void TestTrayEndToEnd::iconAppearsWhenTheTrayStarts()
{
    // The popover is open (the previous test left it so) and stays open while the tray starts.
    const QRect opened = *settledPopoverGeometry();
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
    QCOMPARE(popoverGeometry(), std::optional<QRect>(opened));
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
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

// A fresh HOME: the first-run screen comes first, takes the name, and its button leads to the chat.
void TestTrayEndToEnd::firstRunLeadsToTheChat()
{
    openPopover();
    QVERIFY2(waitForShown(QStringLiteral("beginButton")), qPrintable(appOutput()));
    QCOMPARE(shownCount(QStringLiteral("chatScreen")), 0);
    QVERIFY(clickItem(QStringLiteral("nameField")));
    xdotool({ QStringLiteral("type"), QStringLiteral("Ruth") });
    QVERIFY(waitFor(
        [&] { return shownTexts(QStringLiteral("nameField")) == QStringList { QStringLiteral("Ruth") }; }));
    QVERIFY(clickItem(QStringLiteral("beginButton")));
    QVERIFY(waitForShown(QStringLiteral("chatScreen")));
    QCOMPARE(shownCount(QStringLiteral("beginButton")), 0);
    // The scripted engine has loaded meanwhile: the greeting and the quick prompts show.
    QVERIFY(waitForShown(QStringLiteral("greeting")));
    QVERIFY(waitForShown(QStringLiteral("chip1")));
}

// A quick prompt is sent, answered, and the verses its reply cites show as cards under it.
void TestTrayEndToEnd::quickPromptShowsAVerseCard()
{
    QVERIFY(popoverGeometry());
    QCOMPARE(shownCount(QStringLiteral("verseCard")), 0);
    QVERIFY(clickItem(QStringLiteral("chip1")));
    QVERIFY2(waitForShown(QStringLiteral("stopButton"), 5000), "no reply started");
    QVERIFY2(waitForShown(QStringLiteral("verseCard"), 60000), qPrintable(appOutput()));
    QVERIFY(waitForShown(QStringLiteral("sendButton")));
    const QStringList captions = shownTexts(QStringLiteral("caption"));
    QVERIFY(!captions.isEmpty());
    for (const QString& caption : captions)
        QVERIFY2(caption.contains(QLatin1String("KJV")), qPrintable(caption));
    for (const QString& verse : shownTexts(QStringLiteral("verseText")))
        QVERIFY(verse.size() > 20);
    // The question is the user's bubble; the greeting has gone.
    QVERIFY(shownTexts(QStringLiteral("text")).first().startsWith(QLatin1String("Share a few Bible verses")));
    QCOMPARE(shownCount(QStringLiteral("greeting")), 0);
}

// Two saved conversations: the drawer lists both, a click reopens the older one, and its row's
// context menu deletes the other.
void TestTrayEndToEnd::historyReopensAndDeletes()
{
    QVERIFY(popoverGeometry());
    QVERIFY(clickItem(QStringLiteral("historyButton")));
    QVERIFY(waitForShown(QStringLiteral("historyNewButton")));
    QVERIFY(clickItem(QStringLiteral("historyNewButton")));
    QVERIFY(waitForShown(QStringLiteral("greeting")));
    QVERIFY(clickItem(QStringLiteral("field")));
    xdotool({ QStringLiteral("type"), QStringLiteral("What does grace mean?") });
    xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
    QVERIFY(waitForShown(QStringLiteral("stopButton"), 5000));
    QVERIFY(waitForShown(QStringLiteral("sendButton"), 60000));
    QCOMPARE(shownTexts(QStringLiteral("text")).first(), QStringLiteral("What does grace mean?"));

    QVERIFY(clickItem(QStringLiteral("historyButton")));
    QVERIFY(waitFor([&] { return shownCount(QStringLiteral("historyRowTitle")) == 2; }));
    const QStringList titles = shownTexts(QStringLiteral("historyRowTitle"));
    const auto older = titles.indexOf(QRegularExpression(QStringLiteral("^Share a few Bible verses.*")));
    QVERIFY2(older >= 0, qPrintable(titles.join(QLatin1String(" | "))));
    QVERIFY(clickItem(QStringLiteral("historyRowTitle"), int(older)));
    QVERIFY(waitForGone(QStringLiteral("historyNewButton")));
    QVERIFY(waitFor([&] {
        const QStringList texts = shownTexts(QStringLiteral("text"));
        return !texts.isEmpty() && texts.first().startsWith(QLatin1String("Share a few Bible verses"));
    }));
    QVERIFY(waitForShown(QStringLiteral("verseCard")));

    QVERIFY(clickItem(QStringLiteral("historyButton")));
    QVERIFY(waitFor([&] { return shownCount(QStringLiteral("historyRowTitle")) == 2; }));
    const int newer
        = int(shownTexts(QStringLiteral("historyRowTitle")).indexOf(QStringLiteral("What does grace mean?")));
    QVERIFY(newer >= 0);
    QVERIFY(clickItem(QStringLiteral("historyRowTitle"), newer, QStringLiteral("3")));
    QVERIFY(waitForShown(QStringLiteral("deleteMenuItem")));
    QVERIFY(clickItem(QStringLiteral("deleteMenuItem")));
    QVERIFY(waitFor([&] {
        return shownTexts(QStringLiteral("historyRowTitle")).filter(QStringLiteral("grace")).isEmpty()
            && shownCount(QStringLiteral("historyRowTitle")) == 1;
    }));
    // A click in the dimmed chat closes the drawer.
    QVERIFY(clickItem(QStringLiteral("header")));
    QVERIFY(waitForGone(QStringLiteral("historyNewButton")));
}

// A gratitude note and a prayer, added with the keyboard; the prayer is then marked answered.
void TestTrayEndToEnd::journalAddsAndMarksAnswered()
{
    QVERIFY(popoverGeometry());
    QVERIFY(clickItem(QStringLiteral("journalButton")));
    QVERIFY(waitForShown(QStringLiteral("journalField")));
    QVERIFY(clickItem(QStringLiteral("journalField")));
    xdotool({ QStringLiteral("type"), QStringLiteral("A friend who listened") });
    xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
    QVERIFY(waitFor([&] {
        return shownTexts(QStringLiteral("journalEntryText"))
            == QStringList { QStringLiteral("A friend who listened") };
    }));

    QVERIFY(clickItem(QStringLiteral("segment1")));
    QVERIFY(waitForShown(QStringLiteral("journalEmpty")));
    QVERIFY(clickItem(QStringLiteral("journalField")));
    xdotool({ QStringLiteral("type"), QStringLiteral("Healing for my aunt") });
    QVERIFY(clickItem(QStringLiteral("journalAddButton")));
    QVERIFY(waitFor([&] {
        return shownTexts(QStringLiteral("journalEntryText"))
            == QStringList { QStringLiteral("Healing for my aunt") };
    }));
    QCOMPARE(shownCount(QStringLiteral("journalAnsweredNote")), 0);
    QVERIFY(clickItem(QStringLiteral("journalToggle")));
    QVERIFY(waitForShown(QStringLiteral("journalAnsweredNote")));

    // Both survive leaving the screen.
    QVERIFY(clickItem(QStringLiteral("journalBackButton")));
    QVERIFY(waitForShown(QStringLiteral("chatScreen")));
    QVERIFY(clickItem(QStringLiteral("journalButton")));
    QVERIFY(waitFor([&] {
        return shownTexts(QStringLiteral("journalEntryText"))
            == QStringList { QStringLiteral("A friend who listened") };
    }));
    QVERIFY(clickItem(QStringLiteral("journalBackButton")));
    QVERIFY(waitForShown(QStringLiteral("chatScreen")));
}

// The name typed on the first-run screen shows in settings; a new one is kept across closing the
// popover. The start-at-login switch writes and removes the autostart entry.
void TestTrayEndToEnd::settingsKeepTheNameAndStartAtLogin()
{
    QVERIFY(popoverGeometry());
    QVERIFY(clickItem(QStringLiteral("settingsButton")));
    QVERIFY(waitForShown(QStringLiteral("settingsNameField")));
    QCOMPARE(shownTexts(QStringLiteral("settingsNameField")), QStringList { QStringLiteral("Ruth") });
    QVERIFY(clickItem(QStringLiteral("settingsNameField")));
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+a") });
    xdotool({ QStringLiteral("type"), QStringLiteral("Naomi") });
    QVERIFY(waitFor([&] {
        return shownTexts(QStringLiteral("settingsNameField")) == QStringList { QStringLiteral("Naomi") };
    }));

    const QString entry
        = m_home.filePath(QStringLiteral("config/autostart/app.orisonadesk.OrisonaDesk.desktop"));
    QVERIFY(!QFile::exists(entry));
    QVERIFY(clickItem(QStringLiteral("settingsStartAtLogin")));
    QVERIFY(waitFor([&] { return QFile::exists(entry); }));
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("\nExec=\"" ORISONA_DESK_BINARY "\"\n"));
    QVERIFY(clickItem(QStringLiteral("settingsStartAtLogin")));
    QVERIFY(waitFor([&] { return !QFile::exists(entry); }));
    QCOMPARE(shownCount(QStringLiteral("settingsStartAtLoginError")), 0);

    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    openPopover();
    QVERIFY(waitForShown(QStringLiteral("settingsNameField")));
    QCOMPARE(shownTexts(QStringLiteral("settingsNameField")), QStringList { QStringLiteral("Naomi") });
    QVERIFY(clickItem(QStringLiteral("settingsBackButton")));
    QVERIFY(waitForShown(QStringLiteral("chatScreen")));
}

// A later start of the same user's app exits at once, says so, and opens the running one's popover.
void TestTrayEndToEnd::aSecondStartOpensTheRunningPopover()
{
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    QProcess second;
    second.setProcessEnvironment(m_environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(ORISONA_DESK_BINARY), {});
    QVERIFY(second.waitForFinished(kTimeoutMs));
    const QString said = QString::fromLocal8Bit(second.readAll());
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(said.contains(QLatin1String("already running")), qPrintable(said));
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QVERIFY(settledPopoverGeometry()->top() > m_icon.bottom());
    QCOMPARE(m_app->state(), QProcess::Running);
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));

    // A terminal chat beside the running app would rewrite the same chats and journal: it is
    // refused, the popover opens instead, and the app runs on.
    QProcess terminal;
    terminal.setProcessEnvironment(m_environment);
    terminal.setProcessChannelMode(QProcess::MergedChannels);
    terminal.start(QStringLiteral(ORISONA_DESK_BINARY), { QStringLiteral("--console"), QStringLiteral("--scripted-engine") });
    QVERIFY(terminal.waitForFinished(kTimeoutMs));
    const QString refused = QString::fromLocal8Bit(terminal.readAll());
    QCOMPARE(terminal.exitStatus(), QProcess::NormalExit);
    QCOMPARE(terminal.exitCode(), 1);
    QVERIFY2(refused.contains(QLatin1String("already running in the tray")), qPrintable(refused));
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QCOMPARE(m_app->state(), QProcess::Running);
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
}

// With the popover closed and the engine ready, the app waits for the user without working: no
// timer, animation or polling adds CPU time while it idles.
void TestTrayEndToEnd::idlingCostsNoCpuTime()
{
    QVERIFY(!popoverGeometry());
    // What the app's threads have cost so far: CPU time (user and system, in clock ticks) and
    // wake-ups (voluntary context switches: each time a thread blocked, so woke again). An idle
    // app sleeps in its event loops; a timer or a poll shows in the wake-ups even when each
    // costs less than a tick, and a machine loaded by others adds to neither.
    struct Cost {
        long long ticks = -1;
        QHash<QString, long long> wakeUpsByThread;
        // Wake-ups since `earlier` of the threads that live now (one that ended took its count along).
        long long wakeUpsSince(const Cost& earlier) const
        {
            long long sum = 0;
            for (auto it = wakeUpsByThread.cbegin(); it != wakeUpsByThread.cend(); ++it)
                sum += it.value() - earlier.wakeUpsByThread.value(it.key(), 0);
            return sum;
        }
    };
    const qint64 pid = m_app->processId();
    const auto cost = [pid]() {
        Cost now;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return now;
        const QByteArray text = stat.readAll();
        // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() <= 12)
            return now;
        now.ticks = fields[11].toLongLong() + fields[12].toLongLong();
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile status(tasks.filePath(task + QStringLiteral("/status")));
            if (!status.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:"))
                    now.wakeUpsByThread[task] = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
        return now;
    };
    // Settled: a whole second in which the app did no work. The closing popover's last frames and
    // whatever the previous steps left to do take longer on a loaded machine; the bound only ends a
    // hang, and an app that polls never gets there.
    constexpr int kSettleWindowMs = 1000;
    QElapsedTimer settling;
    settling.start();
    Cost before = cost();
    QVERIFY(before.ticks >= 0);
    for (;;) {
        QTest::qWait(kSettleWindowMs);
        const Cost now = cost();
        QVERIFY(now.ticks >= 0);
        if (now.ticks == before.ticks && now.wakeUpsSince(before) <= 1) {
            before = now;
            break;
        }
        QVERIFY2(settling.elapsed() < 120000,
            qPrintable(QStringLiteral("the app never settled: its last second cost %1 ticks and %2 wake-ups")
                           .arg(now.ticks - before.ticks)
                           .arg(now.wakeUpsSince(before))));
        before = now;
    }
    const qint64 settledAfterMs = settling.elapsed();
    QTest::qWait(20000);
    const Cost after = cost();
    QVERIFY(after.ticks >= 0);
    const long long ticks = after.ticks - before.ticks;
    const long long wakeUps = after.wakeUpsSince(before);
    // A little slack for X events the tray host and window manager may still send; a timer
    // firing every few seconds already goes past it.
    QVERIFY2(ticks <= 5 && wakeUps <= 5,
        qPrintable(QStringLiteral("20 s of idleness cost %1 ticks (%2 ms) of CPU time and %3 wake-ups")
                       .arg(ticks)
                       .arg(ticks * 1000 / ::sysconf(_SC_CLK_TCK))
                       .arg(wakeUps)));
    qInfo("20 s idle, popover closed, after %lld ms to settle: %lld ticks of CPU time, %lld wake-ups",
        settledAfterMs, ticks, wakeUps);
}

// Every screen above has been shown and used: the views reported no QML error or warning.
void TestTrayEndToEnd::theViewsLoggedNoWarnings()
{
    static const QRegularExpression qmlMessage(QStringLiteral("qrc:/[^\\n]*\\.qml:\\d+[^\\n]*"));
    const auto match = qmlMessage.match(appOutput());
    QVERIFY2(!match.hasMatch(), qPrintable(match.captured()));
}

// Another program already holds Control-Alt-B (here a copy of the app with its own home and
// runtime folder, so not a second start of the same one): the newcomer says so, keeps running,
// and the key stays with its holder.
void TestTrayEndToEnd::aSecondProgramHoldingTheKeyStillRuns()
{
    QTemporaryDir otherHome;
    QVERIFY(otherHome.isValid());
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("HOME"), otherHome.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), otherHome.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), otherHome.filePath(QStringLiteral("data")));
    QVERIFY(QDir(otherHome.path()).mkdir(QStringLiteral("runtime")));
    QFile::setPermissions(otherHome.filePath(QStringLiteral("runtime")),
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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

void TestTrayEndToEnd::closePopoverAndReachForTheMouse()
{
    const QString id = popoverWindowId();
    QVERIFY(!id.isEmpty());
    xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+alt+b") });
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    // Qt marks the app inactive about 0.1 s after the window manager took the focus from its
    // last window, and that closes every menu the app has open. A menu opened by a right click
    // faster than any person's would be shown and closed at once; so the click waits until the
    // window manager has moved the focus and a human pause has passed.
    QVERIFY(waitFor([&] { return xdotool({ QStringLiteral("getactivewindow") }).trimmed() != id; }));
    QTest::qWait(500);
}

void TestTrayEndToEnd::chooseMenuItem(int index)
{
    const auto menuShown = [&] {
        for (const auto& [id, rect] : visibleAppWindows()) {
            if (rect.size() != kPopoverSize && rect.width() > 64 && rect.height() > 64)
                return true;
        }
        return false;
    };
    QVERIFY(!menuShown());
    xdotool({ QStringLiteral("mousemove"), QString::number(m_icon.center().x()),
        QString::number(m_icon.center().y()), QStringLiteral("click"), QStringLiteral("3") });
    QVERIFY2(waitFor(menuShown), "the icon's menu did not open");
    // The pointer leaves the menu first: a hover that reaches the menu late would otherwise select
    // an item, and the Downs below would count from there.
    xdotool({ QStringLiteral("mousemove"), QString::number(kScreen.left() + 8),
        QString::number(kScreen.bottom() - 8) });
    // The menu has the keyboard: the first Down selects its first item.
    for (int step = 0; step <= index; ++step)
        xdotool({ QStringLiteral("key"), QStringLiteral("Down") });
    xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
    QVERIFY(waitFor([&] { return !menuShown(); }));
}

// Each item of the icon's menu opens the popover on its screen, activated, with the keyboard in
// the question field where the chat shows; "New Conversation" starts an empty chat.
void TestTrayEndToEnd::menuItemsActOnThePopover_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("typesIntoTheQuestion");
    QTest::newRow("Open OrisonaDesk") << 0 << QStringLiteral("chatScreen") << true;
    QTest::newRow("Journal") << 2 << QStringLiteral("journalField") << false;
    QTest::newRow("Settings") << 3 << QStringLiteral("settingsNameField") << false;
    QTest::newRow("New Conversation") << 1 << QStringLiteral("greeting") << true;
}

void TestTrayEndToEnd::menuItemsActOnThePopover()
{
    QFETCH(int, index);
    QFETCH(QString, shown);
    QFETCH(bool, typesIntoTheQuestion);
    if (popoverGeometry())
        closePopoverAndReachForTheMouse();
    // The chat the earlier tests left shows its messages, not the greeting.
    if (shown == QLatin1String("greeting")) {
        openPopover();
        QVERIFY(waitForShown(QStringLiteral("chatScreen")));
        QCOMPARE(shownCount(QStringLiteral("greeting")), 0);
        closePopoverAndReachForTheMouse();
    }
    chooseMenuItem(index);
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QVERIFY(settledPopoverGeometry()->top() > m_icon.bottom());
    QVERIFY2(popoverIsActive(), "the popover was not activated");
    QVERIFY2(waitForShown(shown), qPrintable(shown));
    if (typesIntoTheQuestion) {
        xdotool({ QStringLiteral("type"), QStringLiteral("Psalm") });
        QVERIFY(waitFor(
            [&] { return shownTexts(QStringLiteral("field")) == QStringList { QStringLiteral("Psalm") }; }));
        xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace") });
        QVERIFY(waitFor([&] { return shownTexts(QStringLiteral("field")) == QStringList { QString() }; }));
    }
    // Back to the chat for the next item.
    if (shown == QLatin1String("journalField"))
        QVERIFY(clickItem(QStringLiteral("journalBackButton")));
    if (shown == QLatin1String("settingsNameField"))
        QVERIFY(clickItem(QStringLiteral("settingsBackButton")));
    QVERIFY(waitForShown(QStringLiteral("chatScreen")));
}

// The menu also opens over an open popover (which closes), and "Quit" ends the app normally.
void TestTrayEndToEnd::menuQuitEndsTheApp()
{
    openPopover();
    chooseMenuItem(4);
    QVERIFY(m_app->waitForFinished(kTimeoutMs));
    QCOMPARE(m_app->exitStatus(), QProcess::NormalExit);
    QVERIFY2(m_app->exitCode() == 0, qPrintable(appOutput().right(2000)));
    QVERIFY(waitFor([&] { return !iconGeometry(); }));
}

// A desktop shortcut pressed while the app is not running starts it with the popover open; the
// next press closes it.
void TestTrayEndToEnd::toggleStartsTheAppWhenNoneRuns()
{
    m_app = start(QStringLiteral(ORISONA_DESK_BINARY),
        { QStringLiteral("--toggle"), QStringLiteral("--scripted-engine"), QStringLiteral("--ui-probe") },
        m_environment);
    QVERIFY2(m_app, "orisona-desk could not be started");
    m_appOutput.clear();
    m_probeRead = 0;
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    QVERIFY2(popoverIsActive(), "the popover was not activated");
    QVERIFY(waitForShown(QStringLiteral("chatScreen")));
    QVERIFY(waitFor([&] { return iconGeometry().has_value(); }));
    m_icon = *iconGeometry();
    runToggle(m_environment);
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    QCOMPARE(m_app->state(), QProcess::Running);
}

// On a D-Bus desktop (a StatusNotifierItem host on the session bus) the icon is exported with its
// menu: the host reads the items, a click on one opens the popover on its screen, and the host's
// click on the icon (Activate) toggles it.
void TestTrayEndToEnd::statusNotifierHostsGetTheMenu()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString busSocket = home.filePath(QStringLiteral("bus"));
    QFile config(home.filePath(QStringLiteral("bus.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(kIsolatedBusConfig);
    config.close();
    QVERIFY(start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
            QStringLiteral("--address=unix:path=") + busSocket },
        m_environment));
    QVERIFY(waitFor([&] { return QFile::exists(busSocket); }));
    const QString address = QStringLiteral("unix:path=") + busSocket;
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("host"));
    const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("host")); });
    QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
    FakeStatusNotifierWatcher watcher;
    QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    // A user of its own (the running app holds this display's X key and its own user's socket).
    QProcessEnvironment environment = m_environment;
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    QVERIFY(QDir(home.path()).mkdir(QStringLiteral("runtime")));
    QFile::setPermissions(
        home.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    m_app = start(QStringLiteral(ORISONA_DESK_BINARY),
        { QStringLiteral("--scripted-engine"), QStringLiteral("--ui-probe") }, environment);
    QVERIFY(m_app);
    m_appOutput.clear();
    m_probeRead = 0;
    QVERIFY2(waitFor([&] { return !watcher.items().isEmpty(); }), qPrintable(appOutput()));
    const QString item = watcher.items().constFirst();
    const QString service = item.section(u'/', 0, 0);
    const QString itemPath
        = item.contains(u'/') ? u'/' + item.section(u'/', 1) : QStringLiteral("/StatusNotifierItem");

    const auto property = [&](const QString& name) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            service, itemPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << name;
        const QDBusReply<QDBusVariant> reply = bus.call(get);
        return reply.isValid() ? reply.value().variant() : QVariant();
    };
    // A plain click activates the item (hosts that can only show menus show this one).
    QCOMPARE(property(QStringLiteral("ItemIsMenu")).toBool(), false);
    const QString menuPath = property(QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    QVERIFY(!menuPath.isEmpty());

    QDBusMessage layout = QDBusMessage::createMethodCall(
        service, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    layout << 0 << -1 << QStringList { QStringLiteral("label"), QStringLiteral("type") };
    const QDBusMessage reply = bus.call(layout);
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // (revision, (id, properties, children)): each child is a variant holding (id, properties, []).
    const QDBusArgument root = reply.arguments().at(1).value<QDBusArgument>();
    int rootId = -1;
    QVariantMap rootProperties;
    QVariantList children;
    root.beginStructure();
    root >> rootId >> rootProperties >> children;
    root.endStructure();
    QStringList labels;
    QMap<QString, int> ids;
    for (const QVariant& child : children) {
        const QVariant inner
            = child.userType() == qMetaTypeId<QDBusVariant>() ? child.value<QDBusVariant>().variant() : child;
        const QDBusArgument entry = inner.value<QDBusArgument>();
        int id = -1;
        QVariantMap properties;
        QVariantList grandchildren;
        entry.beginStructure();
        entry >> id >> properties >> grandchildren;
        entry.endStructure();
        const QString label
            = properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")
            ? QStringLiteral("-")
            : properties.value(QStringLiteral("label")).toString();
        labels << label;
        ids.insert(label, id);
    }
    QCOMPARE(labels,
        QStringList({ QStringLiteral("Open OrisonaDesk"), QStringLiteral("New Conversation"),
            QStringLiteral("Journal"), QStringLiteral("Settings"), QStringLiteral("-"),
            QStringLiteral("Quit") }));

    QVERIFY(!popoverGeometry());
    QDBusMessage click = QDBusMessage::createMethodCall(
        service, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    click << ids.value(QStringLiteral("Settings")) << QStringLiteral("clicked")
          << QVariant::fromValue(QDBusVariant(QString())) << 0u;
    QCOMPARE(bus.call(click).type(), QDBusMessage::ReplyMessage);
    QVERIFY2(waitFor([&] { return popoverGeometry().has_value(); }), qPrintable(appOutput()));
    // No icon position over D-Bus: a menu item opens it at the top right of the work area (here
    // under trayer's strut).
    QCOMPARE(settledPopoverGeometry()->topLeft().x(), kScreen.width() - 4 - kPopoverSize.width());
    QVERIFY(popoverIsActive());
    // A fresh user: the first-run screen stays first.
    QVERIFY(waitForShown(QStringLiteral("beginButton")));

    QDBusMessage activate = QDBusMessage::createMethodCall(
        service, itemPath, QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    activate << 600 << 12;
    QCOMPARE(bus.call(activate).type(), QDBusMessage::ReplyMessage);
    QVERIFY(waitFor([&] { return !popoverGeometry(); }));
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("600"), QStringLiteral("100") });
    QCOMPARE(bus.call(activate).type(), QDBusMessage::ReplyMessage);
    QVERIFY(waitFor([&] { return popoverGeometry().has_value(); }));
    // A click reported without geometry opens at the pointer.
    QCOMPARE(settledPopoverGeometry()->topLeft(), QPoint(600 - kPopoverSize.width() / 2, 100 + 1 + 4));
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
