// The rtnetlink watcher against a real kernel: the test moves its main thread into a fresh,
// anonymous network namespace (root only) with a veth pair and changes links and routes there
// with iproute2. The namespace disappears with the process, whatever the outcome.
#include <QTest>

#if defined(Q_OS_LINUX)

#include "services/linux/netlinkpathsource.h"
#include "services/networkmonitor.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <sched.h>
#include <unistd.h>

class TestNetlinkPathSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void followsRoutesAndLinks();

private:
    bool ip(const QStringList& arguments);
    void waitUntilConnected(bool connected);

    NetworkMonitor* m_monitor = nullptr;
    int m_reconnects = 0;
};

bool TestNetlinkPathSource::ip(const QStringList& arguments)
{
    QProcess process;
    process.setProgram(QStringLiteral("ip"));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning().noquote() << "ip" << arguments.join(u' ') << "failed:" << process.readAll();
        return false;
    }
    return true;
}

void TestNetlinkPathSource::waitUntilConnected(bool connected)
{
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->isConnected(), connected, 10000);
}

void TestNetlinkPathSource::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("needs root to create a network namespace");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()
        && QStandardPaths::findExecutable(QStringLiteral("ip"), { "/usr/sbin", "/sbin" }).isEmpty())
        QSKIP("needs iproute2");
    // Only this thread changes namespace; the processes it starts and the watcher thread the
    // monitor creates inherit it.
    QVERIFY2(unshare(CLONE_NEWNET) == 0, strerror(errno));
    QVERIFY(ip({ "link", "set", "lo", "up" }));
    QVERIFY(ip({ "link", "add", "name", "veth0", "type", "veth", "peer", "name", "veth1" }));
    QVERIFY(ip({ "address", "add", "10.203.0.1/24", "dev", "veth0" }));
    QVERIFY(ip({ "-6", "address", "add", "2001:db8::1/64", "dev", "veth0", "nodad" }));
    QVERIFY(ip({ "link", "set", "veth0", "up" }));
    QVERIFY(ip({ "link", "set", "veth1", "up" }));
}

void TestNetlinkPathSource::followsRoutesAndLinks()
{
    NetworkMonitor monitor(std::make_unique<NetlinkPathSource>());
    m_monitor = &monitor;
    monitor.setOnReconnect([this] { ++m_reconnects; });
    const QStringList defaultRoute { "route", "add", "default", "via", "10.203.0.2", "dev", "veth0" };

    // No default route at start.
    waitUntilConnected(false);

    bool named = false;
    for (const QString& task :
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "com.orisonadesk")
            named = true;
    }
    QVERIFY2(named, "no watcher thread named com.orisonadesk[.network]");

    QVERIFY(ip(defaultRoute));
    waitUntilConnected(true);
    QCOMPARE(m_reconnects, 1);

    QVERIFY(ip({ "route", "del", "default" }));
    waitUntilConnected(false);
    QVERIFY(ip(defaultRoute));
    waitUntilConnected(true);
    QCOMPARE(m_reconnects, 2);

    // The peer going down takes the carrier away; the route stays but its link is not running.
    QVERIFY(ip({ "link", "set", "veth1", "down" }));
    waitUntilConnected(false);
    QVERIFY(ip({ "link", "set", "veth1", "up" }));
    waitUntilConnected(true);
    QCOMPARE(m_reconnects, 3);

    for (int flap = 0; flap < 2; ++flap) {
        QVERIFY(ip({ "link", "set", "veth1", "down" }));
        waitUntilConnected(false);
        QVERIFY(ip({ "link", "set", "veth1", "up" }));
        waitUntilConnected(true);
    }
    QCOMPARE(m_reconnects, 5);

    // Taking our own link down makes the kernel drop its routes without a message per route:
    // bringing it back up must not count as connected. Neither do a default route through the
    // loopback nor one in another table.
    QVERIFY(ip({ "link", "set", "veth0", "down" }));
    waitUntilConnected(false);
    QVERIFY(ip({ "link", "set", "veth0", "up" }));
    // IPv6 addresses go with the link; IPv4 ones stay.
    QVERIFY(ip({ "-6", "address", "replace", "2001:db8::1/64", "dev", "veth0", "nodad" }));
    QVERIFY(ip({ "address", "replace", "10.203.0.1/24", "dev", "veth0" }));
    QVERIFY(ip({ "route", "add", "default", "dev", "lo" }));
    QVERIFY(ip({ "route", "add", "default", "via", "10.203.0.2", "dev", "veth0", "table", "100" }));
    QTest::qWait(1500);
    QVERIFY(!monitor.isConnected());
    QCOMPARE(m_reconnects, 5);

    // IPv6 alone is enough.
    QVERIFY(ip({ "-6", "route", "add", "default", "via", "2001:db8::2", "dev", "veth0" }));
    waitUntilConnected(true);
    QCOMPARE(m_reconnects, 6);

    m_monitor = nullptr;
}

#else

class TestNetlinkPathSource : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linuxOnly() { QSKIP("rtnetlink is Linux only"); }
};

#endif

QTEST_GUILESS_MAIN(TestNetlinkPathSource)
#include "tst_netlinkpathsource.moc"
