/*
 * Drives a NetworkMonitor through a fake path source whose report callback the tests call
 * themselves, in part from a std::thread, and checks the state, the change notifications and the
 * reconnect action that follow. A report changes nothing on the calling thread; it takes effect
 * when the main thread runs its event loop, so the tests report first and then pump events or
 * poll. The callback is a local of the test, filled in while the monitor is constructed, and is
 * declared before the monitor because the source writes to it through a pointer.
 */
#include "services/networkmonitor.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <thread>

namespace {

// Hands the test the report callback, as a platform source would be given it.
class FakePathSource : public NetworkPathSource {
public:
    explicit FakePathSource(Report* report)
        : m_report(report)
    {
    }
    // Overwrites the test's variable with the monitor's callback. The tests use it straight after
    // construction, so the monitor has to start its source in its constructor.
    void start(Report report) override { *m_report = std::move(report); }

private:
    // Not owned; it points at a local of the test, which must still exist when start() runs.
    Report* m_report;
};

} // namespace

class TestNetworkMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transitions_data();
    void transitions();
    void connectedAtCreation();
    void actionSeesNewStateOnMainThread();
    void replacedActionRunsInstead();
    void reportsAfterDestructionAreDropped();
};

// Reports as a string of 1 (satisfied) and 0 (not satisfied), made from the source's own thread.
void TestNetworkMonitor::transitions_data()
{
    QTest::addColumn<QString>("reports");
    QTest::addColumn<bool>("withAction");
    QTest::addColumn<int>("reconnects");
    QTest::addColumn<QList<bool>>("notifications"); // the value seen at each change
    QTest::addColumn<bool>("connected");

    // A monitor counts as connected before its first report, so a first 1 is no change: no
    // notification and no action.
    QTest::newRow("online at start") << "1" << true << 0 << QList<bool> {} << true;
    QTest::newRow("online, repeated") << "111" << true << 0 << QList<bool> {} << true;
    QTest::newRow("offline at start") << "0" << true << 0 << QList<bool> { false } << false;
    QTest::newRow("offline then back") << "01" << true << 1 << QList<bool> { false, true } << true;
    QTest::newRow("two satisfied after an outage")
        << "011" << true << 1 << QList<bool> { false, true } << true;
    QTest::newRow("repeated outage reports") << "1001" << true << 1 << QList<bool> { false, true } << true;
    QTest::newRow("flapping") << "0101" << true << 2 << QList<bool> { false, true, false, true } << true;
    // The first 1 matches the initial state and the other five digits each flip it, giving five
    // notifications. Just the two rises from 0 to 1 run the action, and the last 0 leaves the
    // monitor disconnected.
    QTest::newRow("flapping from online")
        << "101010" << true << 2 << QList<bool> { false, true, false, true, false } << false;
    QTest::newRow("no action") << "0101" << false << 0 << QList<bool> { false, true, false, true } << true;
}

void TestNetworkMonitor::transitions()
{
    QFETCH(QString, reports);
    QFETCH(bool, withAction);
    QFETCH(int, reconnects);
    QFETCH(QList<bool>, notifications);
    QFETCH(bool, connected);

    NetworkPathSource::Report report;
    NetworkMonitor monitor(std::make_unique<FakePathSource>(&report));
    // Ends the row here if the source was not started; the thread below would otherwise call an
    // empty callback.
    QVERIFY(report);
    int calls = 0;
    if (withAction)
        monitor.setOnReconnect([&] { ++calls; });
    QList<bool> seen;
    // Reads the state back inside the notification, so a signal sent before the new value is
    // stored would record the wrong one.
    connect(&monitor, &NetworkMonitor::isConnectedChanged, this, [&] { seen << monitor.isConnected(); });

    std::thread source([&] {
        for (QChar c : reports)
            report(c == u'1');
    });
    // Joining first means all reports are already made when the single processEvents() call below
    // has to deliver them.
    source.join();
    QCOMPARE(seen, QList<bool> {}); // nothing is applied on the source's thread
    QCoreApplication::processEvents();

    QCOMPARE(seen, notifications);
    QCOMPARE(calls, reconnects);
    QCOMPARE(monitor.isConnected(), connected);
}

void TestNetworkMonitor::connectedAtCreation()
{
    NetworkPathSource::Report report;
    NetworkMonitor monitor(std::make_unique<FakePathSource>(&report));
    QVERIFY(monitor.isConnected());
    QVERIFY(!monitor.onReconnect());
}

void TestNetworkMonitor::actionSeesNewStateOnMainThread()
{
    NetworkPathSource::Report report;
    NetworkMonitor monitor(std::make_unique<FakePathSource>(&report));
    QList<bool> stateInAction;
    QThread* actionThread = nullptr;
    monitor.setOnReconnect([&] {
        stateInAction << monitor.isConnected();
        actionThread = QThread::currentThread();
    });
    std::thread([&] {
        report(false);
        report(true);
    }).join();
    // Polls while the event loop runs. A single true means the action ran once and already saw the
    // restored connection.
    QTRY_COMPARE(stateInAction, QList<bool> { true });
    QCOMPARE(actionThread, QThread::currentThread());
}

void TestNetworkMonitor::replacedActionRunsInstead()
{
    NetworkPathSource::Report report;
    NetworkMonitor monitor(std::make_unique<FakePathSource>(&report));
    QSignalSpy assigned(&monitor, &NetworkMonitor::onReconnectChanged);
    QStringList ran;
    monitor.setOnReconnect([&] { ran << QStringLiteral("first"); });
    monitor.setOnReconnect([&] { ran << QStringLiteral("second"); });
    QCOMPARE(assigned.size(), 2);
    // Reported from the main thread this time; the result is still polled for, since the action
    // runs from the event loop.
    report(false);
    report(true);
    QTRY_COMPARE(ran, QStringList { QStringLiteral("second") });
}

void TestNetworkMonitor::reportsAfterDestructionAreDropped()
{
    NetworkPathSource::Report report;
    // Declared outside the block because the action keeps a reference to it, which must stay valid
    // if the action were to run late.
    int calls = 0;
    {
        NetworkMonitor monitor(std::make_unique<FakePathSource>(&report));
        monitor.setOnReconnect([&] { ++calls; });
        // Both reports are made while the monitor exists, but no events run before the block ends.
        // Their delivery could come no earlier than processEvents() below, when the monitor is
        // gone.
        report(false);
        report(true);
    }
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(TestNetworkMonitor)
#include "tst_networkmonitor.moc"
