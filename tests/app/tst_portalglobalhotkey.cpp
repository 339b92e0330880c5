// The Wayland hot key against a desktop portal of our own on a private bus: the same calls,
// request objects and signals a real portal uses, with its answers chosen per case.
#include "isolatedbus.h"
#include "linux/portalglobalhotkey.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");
const QString kAppId = QStringLiteral("app.orisonadesk.OrisonaDesk");

struct Shortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(Shortcut)

namespace {

// The portal side: answers Properties.Get, CreateSession, ListShortcuts and BindShortcuts as the
// desktop would, each through a Response signal on the request object named after the caller and
// its token. Like the desktop, it keeps what was bound for the next session of the app.
class FakePortal : public QDBusVirtualObject {
public:
    explicit FakePortal(QDBusConnection bus)
        : m_bus(std::move(bus))
    {
    }

    bool offersShortcuts = true;
    uint sessionResponse = 0;
    uint bindResponse = 0;
    QString sessionPath;
    QList<Shortcut> proposed;
    QList<Shortcut> kept; // bound in an earlier session
    int bindCalls = 0;
    int listCalls = 0;
    bool canList = true;
    // The host registry: an unsandboxed caller names itself with Register before its first portal
    // call; once the portal has dealt with a caller unnamed, it refuses to rename it.
    bool hasRegistry = true;
    QString appId; // the name the caller registered, empty while unnamed
    bool callerSeen = false;
    QString boundFor; // the app the last binding was filed under

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")
            && member == QLatin1String("Get")) {
            if (!offersShortcuts || message.arguments().value(0).toString() != kInterface)
                connection.send(message.createErrorReply(
                    QDBusError::UnknownInterface, QStringLiteral("no such interface")));
            else
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(uint(1)))));
            return true;
        }
        if (message.interface() == kRegistry && member == QLatin1String("Register") && hasRegistry) {
            if (callerSeen) {
                connection.send(message.createErrorReply(QDBusError::AccessDenied,
                    QStringLiteral("Connection already associated with an application ID")));
            } else {
                appId = message.arguments().value(0).toString();
                connection.send(message.createReply());
            }
            return true;
        }
        if (message.interface() != kInterface)
            return false;
        callerSeen = true;
        if (member == QLatin1String("ListShortcuts") && !canList) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method")));
            return true;
        }
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().constLast());
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request
            = QStringLiteral("%1/request/%2/%3")
                  .arg(kPath, sender, options.value(QStringLiteral("handle_token")).toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));

        QVariantMap results;
        uint response = 0;
        if (member == QLatin1String("CreateSession")) {
            sessionPath
                = QStringLiteral("%1/session/%2/%3")
                      .arg(kPath, sender, options.value(QStringLiteral("session_handle_token")).toString());
            results.insert(QStringLiteral("session_handle"), sessionPath);
            response = sessionResponse;
        } else if (member == QLatin1String("ListShortcuts")) {
            ++listCalls;
            results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(kept));
        } else if (member == QLatin1String("BindShortcuts")) {
            ++bindCalls;
            proposed = qdbus_cast<QList<Shortcut>>(message.arguments().value(1));
            QList<Shortcut> bound;
            for (Shortcut shortcut : proposed) {
                shortcut.properties = { { QStringLiteral("description"),
                                            shortcut.properties.value(QStringLiteral("description")) },
                    { QStringLiteral("trigger_description"), QStringLiteral("Ctrl+Alt+B") } };
                bound.append(shortcut);
            }
            results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(bound));
            response = bindResponse;
            if (response == 0) {
                kept = bound;
                boundFor = appId;
            }
        } else {
            return false;
        }
        QDBusMessage signal = QDBusMessage::createSignal(
            request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal << response << results;
        connection.send(signal);
        return true;
    }

    void activate(const QString& session, const QString& id)
    {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("Activated"));
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(1234) << QVariantMap();
        m_bus.send(signal);
    }

private:
    QDBusConnection m_bus;
};

} // namespace

class TestPortalGlobalHotKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qDBusRegisterMetaType<Shortcut>();
        qDBusRegisterMetaType<QList<Shortcut>>();
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QFAIL("dbus-daemon is not installed (scripts/deps.sh installs it)");
        // A bus of our own that activates no services: with the session's service folders, a
        // desktop portal installed on the machine would be started and take the portal's name.
        QVERIFY(m_config.open());
        m_config.write(kIsolatedBusConfig);
        m_config.flush();
        m_daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--config-file=") + m_config.fileName(), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1") });
        QVERIFY(m_daemon.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(m_daemon.canReadLine(), 10000);
        m_address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }

    void cleanupTestCase()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000))
            m_daemon.kill();
    }

    // A desktop that offers the portal: a session, then the shortcut with the proposed trigger,
    // then each Activated of our shortcut in our session toggles; others are not ours.
    void bindsAndActivates()
    {
        Connections c(m_address, QTest::currentTestFunction());
        FakePortal portal(c.portal);
        QVERIFY(c.portal.registerVirtualObject(kPath, &portal));
        QVERIFY(c.portal.registerService(kService));

        PortalGlobalHotKey hotKey(c.app, kAppId);
        QSignalSpy registered(&hotKey, &GlobalHotKey::registered);
        QSignalSpy unavailable(&hotKey, &GlobalHotKey::unavailable);
        QSignalSpy activated(&hotKey, &GlobalHotKey::activated);
        hotKey.start();
        QTRY_COMPARE_WITH_TIMEOUT(registered.count(), 1, 10000);
        QCOMPARE(unavailable.count(), 0);
        QCOMPARE(portal.proposed.size(), 1);
        QCOMPARE(portal.proposed[0].id, QString::fromLatin1(PortalGlobalHotKey::kShortcutId));
        QCOMPARE(portal.proposed[0].properties.value(QStringLiteral("preferred_trigger")).toString(),
            QStringLiteral("CTRL+ALT+b"));
        QVERIFY(!portal.proposed[0].properties.value(QStringLiteral("description")).toString().isEmpty());

        portal.activate(portal.sessionPath, QString::fromLatin1(PortalGlobalHotKey::kShortcutId));
        QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 5000);
        // Another session's shortcut, or another shortcut id, is not ours.
        portal.activate(
            kPath + QStringLiteral("/session/other/1"), QString::fromLatin1(PortalGlobalHotKey::kShortcutId));
        portal.activate(portal.sessionPath, QStringLiteral("something-else"));
        portal.activate(portal.sessionPath, QString::fromLatin1(PortalGlobalHotKey::kShortcutId));
        QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 2, 5000);
        QTest::qWait(200);
        QCOMPARE(activated.count(), 2);
    }

    // The binding is made once: a later start finds it in the portal's list and does not ask the
    // desktop (which shows the user a dialog) again; a portal that cannot list is asked to bind.
    void bindingIsKeptAcrossStarts_data()
    {
        QTest::addColumn<bool>("canList");
        QTest::addColumn<int>("bindsAfterTwoStarts");
        QTest::newRow("portal lists what it keeps") << true << 1;
        QTest::newRow("portal cannot list") << false << 2;
    }

    void bindingIsKeptAcrossStarts()
    {
        QFETCH(bool, canList);
        QFETCH(int, bindsAfterTwoStarts);
        Connections c(m_address, QTest::currentDataTag());
        FakePortal portal(c.portal);
        portal.canList = canList;
        QVERIFY(c.portal.registerVirtualObject(kPath, &portal));
        QVERIFY(c.portal.registerService(kService));
        for (int start = 1; start <= 2; ++start) {
            PortalGlobalHotKey hotKey(c.app, kAppId);
            QSignalSpy registered(&hotKey, &GlobalHotKey::registered);
            QSignalSpy unavailable(&hotKey, &GlobalHotKey::unavailable);
            QSignalSpy activated(&hotKey, &GlobalHotKey::activated);
            hotKey.start();
            QTRY_COMPARE_WITH_TIMEOUT(registered.count(), 1, 10000);
            QCOMPARE(unavailable.count(), 0);
            QCOMPARE(portal.bindCalls, start == 1 ? 1 : bindsAfterTwoStarts);
            // The kept binding works in the new session.
            portal.activate(portal.sessionPath, QString::fromLatin1(PortalGlobalHotKey::kShortcutId));
            QTRY_COMPARE_WITH_TIMEOUT(activated.count(), 1, 5000);
        }
        QCOMPARE(portal.listCalls, canList ? 2 : 0);
    }

    // Outside a sandbox the app names itself before its first portal call, so the desktop files the
    // binding under the app (and can list it at the next start); a portal without the registry,
    // or an app with no id, still gets its shortcut, filed under no name.
    void namesItselfBeforeBinding_data()
    {
        QTest::addColumn<bool>("hasRegistry");
        QTest::addColumn<QString>("appId");
        QTest::addColumn<QString>("boundFor");
        QTest::newRow("portal with the host registry") << true << kAppId << kAppId;
        QTest::newRow("portal without it") << false << kAppId << QString();
        QTest::newRow("no app id") << true << QString() << QString();
    }

    void namesItselfBeforeBinding()
    {
        QFETCH(bool, hasRegistry);
        QFETCH(QString, appId);
        QFETCH(QString, boundFor);
        Connections c(m_address, QTest::currentDataTag());
        FakePortal portal(c.portal);
        portal.hasRegistry = hasRegistry;
        QVERIFY(c.portal.registerVirtualObject(kPath, &portal));
        QVERIFY(c.portal.registerService(kService));
        PortalGlobalHotKey hotKey(c.app, appId);
        QSignalSpy registered(&hotKey, &GlobalHotKey::registered);
        QSignalSpy unavailable(&hotKey, &GlobalHotKey::unavailable);
        hotKey.start();
        QTRY_COMPARE_WITH_TIMEOUT(registered.count(), 1, 10000);
        QCOMPARE(unavailable.count(), 0);
        QCOMPARE(portal.bindCalls, 1);
        QCOMPARE(portal.boundFor, boundFor);
    }

    // Every way the desktop can say no ends in `unavailable` with a reason, never in a hang.
    void refusals_data()
    {
        QTest::addColumn<bool>("portalRuns");
        QTest::addColumn<bool>("offersShortcuts");
        QTest::addColumn<uint>("sessionResponse");
        QTest::addColumn<uint>("bindResponse");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no portal at all") << false << true << 0u << 0u << "no GlobalShortcuts portal";
        QTest::newRow("portal without global shortcuts")
            << true << false << 0u << 0u << "no GlobalShortcuts portal";
        QTest::newRow("session refused") << true << true << 2u << 0u << "did not open a shortcut session";
        QTest::newRow("user cancels the binding") << true << true << 0u << 1u << "declined the shortcut";
    }

    void refusals()
    {
        QFETCH(bool, portalRuns);
        QFETCH(bool, offersShortcuts);
        QFETCH(uint, sessionResponse);
        QFETCH(uint, bindResponse);
        QFETCH(QString, reason);
        Connections c(m_address, QTest::currentDataTag());
        FakePortal portal(c.portal);
        portal.offersShortcuts = offersShortcuts;
        portal.sessionResponse = sessionResponse;
        portal.bindResponse = bindResponse;
        if (portalRuns) {
            QVERIFY(c.portal.registerVirtualObject(kPath, &portal));
            QVERIFY(c.portal.registerService(kService));
        }
        PortalGlobalHotKey hotKey(c.app, kAppId);
        QSignalSpy registered(&hotKey, &GlobalHotKey::registered);
        QSignalSpy unavailable(&hotKey, &GlobalHotKey::unavailable);
        hotKey.start();
        QTRY_COMPARE_WITH_TIMEOUT(unavailable.count(), 1, 10000);
        QVERIFY2(unavailable[0][0].toString().contains(reason), qPrintable(unavailable[0][0].toString()));
        QCOMPARE(registered.count(), 0);
    }

    void noBus()
    {
        PortalGlobalHotKey hotKey(QDBusConnection(QStringLiteral("never-connected")), kAppId);
        QSignalSpy unavailable(&hotKey, &GlobalHotKey::unavailable);
        hotKey.start();
        QCOMPARE(unavailable.count(), 1);
        QVERIFY(unavailable[0][0].toString().contains(QLatin1String("no D-Bus session bus")));
    }

private:
    // Two connections to the private bus, one per side, dropped (with the service name) at the end.
    struct Connections {
        Connections(const QString& address, const char* tag)
            : portalName(QStringLiteral("portal-%1").arg(QString::fromLatin1(tag)))
            , appName(QStringLiteral("app-%1").arg(QString::fromLatin1(tag)))
            , portal(QDBusConnection::connectToBus(address, portalName))
            , app(QDBusConnection::connectToBus(address, appName))
        {
        }
        ~Connections()
        {
            portal.unregisterService(kService);
            portal.unregisterObject(kPath);
            QDBusConnection::disconnectFromBus(portalName);
            QDBusConnection::disconnectFromBus(appName);
        }
        QString portalName;
        QString appName;
        QDBusConnection portal;
        QDBusConnection app;
    };

    QTemporaryFile m_config;
    QProcess m_daemon;
    QString m_address;
};

QTEST_GUILESS_MAIN(TestPortalGlobalHotKey)
#include "tst_portalglobalhotkey.moc"
