/*
 * Tests how UpdateChecker compares versions and how it reads an update feed, using real HTTP
 * requests to a small scripted server on loopback. Server and checker share one thread:
 * QCoro::waitFor() and the QTRY macros run the event loop that lets the server answer while a
 * check is waiting. The server has to be created before the checker, since the feed address
 * contains its port. Besides feed contents, the tests cover timeouts, overlapping checks,
 * destruction during a check and the stored switch for automatic checks.
 */
#include "services/updatechecker.h"

#include <QMultiHash>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

namespace {

// A one-feed HTTP/1.1 server on loopback. Each connection gets the next response of the script
// ("200 <body>", "304", "silent" = accept and never answer, "stall" = send the head and part of
// the body, then nothing); the last one repeats.
class FeedServer : public QObject {
public:
    // The script needs at least one entry, because a request always looks one up.
    explicit FeedServer(QStringList script)
        : m_script(std::move(script))
    {
        // No port is given, so the system picks a free one and test runs do not collide.
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One signal can stand for several waiting connections, so the queue is emptied.
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // Makes this object the owner, so connections left open on purpose go away with
                // it.
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            }
        });
    }

    // The port is read from the listening socket, so the address is right from the end of the
    // constructor on.
    QUrl url(const QString& path = QStringLiteral("/version.json")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    QList<QByteArray> requests; // the request heads, in order

private:
    // Runs whenever bytes arrive. A request head may come in pieces, so it is collected per socket
    // until the blank line that ends it; a buffer shared by all sockets would mix up overlapping
    // requests.
    void serve(QTcpSocket* socket)
    {
        QByteArray& head = m_pending[socket];
        head += socket->readAll();
        if (!head.contains("\r\n\r\n"))
            return;
        // Recorded before the step is chosen, so requests that get no answer are counted as well.
        requests << head;
        // The index stops at the last entry: with two entries, requests one to four get entries 0,
        // 1, 1 and 1.
        const QString step = m_script.at(std::min<qsizetype>(m_served++, m_script.size() - 1));
        // The socket stays open, so the client sees neither data nor an end and has to give up by
        // itself.
        if (step == u"silent")
            return;
        if (step == u"stall") {
            // Announces 1000 bytes but sends 16, so the client goes on waiting for the rest. The
            // part sent already names a newer version, which must not be used.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                          "{\"version\":\"1.3\"");
            return;
        }
        // Splits at the first space, so the body may contain spaces itself. Without one, as in
        // "304" or "200", the whole step is the status and the body is empty.
        const qsizetype space = step.indexOf(u' ');
        const QByteArray status = step.left(space < 0 ? step.size() : space).toLatin1();
        const QByteArray body = space < 0 ? QByteArray() : step.mid(space + 1).toUtf8();
        // Closing after the answer makes the next check open a connection of its own, with a fresh
        // head buffer.
        QByteArray response = "HTTP/1.1 " + status + " Status\r\nConnection: close\r\n";
        // A 304 answer has no body, so it gets no content headers.
        if (status != "304")
            response += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n";
        response += "\r\n" + body;
        socket->write(response);
        // The socket closes once the written data has been sent, so the answer is not cut off.
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QStringList m_script;
    qsizetype m_served = 0;
    // Unfinished and finished request heads by connection.
    QHash<QTcpSocket*, QByteArray> m_pending;
};

// The address a checker offers for download until a feed supplies an acceptable one.
const QUrl kInstaller(QStringLiteral("https://updates.example.org/OrisonaDesk.dmg"));
// Used as it is where the timeout should strike, and ten times as long, three seconds, where an
// answer is expected and a slow machine must not spoil the test.
constexpr std::chrono::milliseconds kShortTimeout { 300 };

} // namespace

class TestUpdateChecker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void isNewer_data();
    void isNewer();
    void feeds_data();
    void feeds();
    void requestBypassesCache();
    void serverThatNeverAnswers_data();
    void serverThatNeverAnswers();
    void nothingListening();
    void overlappingChecks();
    void destroyedDuringCheck();
    void configuredAddresses();
    void automaticChecks_data();
    void automaticChecks();

private:
    // Shared by all tests and alive longer than their checkers, so a request can outlast the
    // checker that sent it.
    QNetworkAccessManager m_network;
};

// The rows pin down the rule: split at dots, drop empty parts, read each part as a signed 64-bit
// number and compare from the left. A missing part counts as zero, and so does one that is not
// entirely a number.
void TestUpdateChecker::isNewer_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("newer");

    QTest::newRow("minor") << "1.3"
                           << "1.2" << true;
    QTest::newRow("older") << "1.2"
                           << "1.3" << false;
    // 10 is greater than 9 as a number, while a text comparison would put "1.10" before "1.9".
    QTest::newRow("numeric, not textual") << "1.10"
                                          << "1.9" << true;
    QTest::newRow("extra part") << "1.2.1"
                                << "1.2" << true;
    // The missing third part of "1.2" is taken as zero, so the two are equal and neither is newer.
    QTest::newRow("trailing zero is equal") << "1.2.0"
                                            << "1.2" << false;
    QTest::newRow("equal") << "1.2"
                           << "1.2" << false;
    QTest::newRow("shorter and lower") << "1"
                                       << "1.0.1" << false;
    QTest::newRow("suffix on last part") << "2.0-beta"
                                         << "1.9" << true;
    // "2-rc1" is not a number, so this compares 1.0 with 1.2.
    QTest::newRow("suffix part counts as zero") << "1.2-rc1"
                                                << "1.2" << false;
    // "v2" becomes zero, so the comparison is 0.0 against 1.0.
    QTest::newRow("letter before first number") << "v2.0"
                                                << "1.0" << false;
    // Only the part with the letter is lost: this is 0.1 against 0.0, and the second part decides.
    QTest::newRow("letter prefix against zero") << "v2.1"
                                                << "0.0" << true;
    // The empty part is dropped, giving 1.3. Counted as zero it would give 1.0.3, which is older
    // than 1.2.
    QTest::newRow("doubled dot") << "1..3"
                                 << "1.2" << true;
    QTest::newRow("leading and trailing dots") << ".1.3."
                                               << "1.2" << true;
    // Neither side has a part left, so they are equal, just as no parts equal a plain zero below.
    QTest::newRow("both without parts") << ""
                                        << "..." << false;
    QTest::newRow("no parts against zero") << ""
                                           << "0" << false;
    QTest::newRow("no parts against one") << ""
                                          << "1" << false;
    QTest::newRow("one against no parts") << "1"
                                          << "" << true;
    QTest::newRow("plus sign") << "+2"
                               << "1" << true;
    QTest::newRow("minus sign") << "-1"
                                << "0" << false;
    QTest::newRow("negatives ordered") << "1.-1"
                                       << "1.-2" << true;
    QTest::newRow("lone sign is zero") << "+"
                                       << "0" << false;
    QTest::newRow("space is not a number") << " 2"
                                           << "1" << false;
    QTest::newRow("digits then letters") << "2a"
                                         << "1" << false;
    QTest::newRow("int64 max") << "9223372036854775807"
                               << "9223372036854775806" << true;
    // One more than the largest 64-bit value no longer fits and becomes zero. Clamping it to the
    // maximum would make this row true.
    QTest::newRow("overflow counts as zero") << "9223372036854775808"
                                             << "1" << false;
    QTest::newRow("int64 min fits") << "-9223372036854775808"
                                    << "0" << false;
    // One below the smallest value becomes zero as well, and zero is greater than -1; a clamped
    // value would not be.
    QTest::newRow("below int64 min is zero") << "-9223372036854775809"
                                             << "-1" << true;
    QTest::newRow("leading zeros") << "01.02"
                                   << "1.1" << true;
    // Read as 1.0 this would be newer than 0.1, so the row shows that digits outside ASCII do not
    // count as numbers.
    QTest::newRow("non-ASCII digits") << "١.٠"
                                      << "0.1" << false;
}

void TestUpdateChecker::isNewer()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, newer);
    QCOMPARE(UpdateChecker::isNewer(a, b), newer);
}

// Runs one check per script entry against a checker at version 1.2.
void TestUpdateChecker::feeds_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("available");
    QTest::addColumn<QString>("download");
    QTest::addColumn<QStringList>("notifications"); // "url" / "version", in order

    // Expected wherever the feed supplies no address or one that is refused.
    const QString installer = kInstaller.toString();
    const QString other = QStringLiteral("https://cdn.example.org/OrisonaDesk-1.3.dmg");

    QTest::newRow("newer without url")
        << QStringList { R"(200 {"version":"1.3"})" } << "1.3" << installer << QStringList { "version" };
    // The address is announced before the version, so a view that reacts to the new version
    // already finds the matching download.
    QTest::newRow("newer with url") << QStringList {
        R"(200 {"version":"1.3","url":"https://cdn.example.org/OrisonaDesk-1.3.dmg"})"
    } << "1.3" << other << QStringList { "url", "version" };
    QTest::newRow("null url") << QStringList { R"(200 {"version":"1.3","url":null})" } << "1.3" << installer
                              << QStringList { "version" };
    QTest::newRow("other keys ignored") << QStringList { R"(200 {"notes":[1,2],"version":"1.3"})" } << "1.3"
                                        << installer << QStringList { "version" };
    QTest::newRow("equal") << QStringList { R"(200 {"version":"1.2"})" } << "" << installer << QStringList {};
    QTest::newRow("equal with zero part")
        << QStringList { R"(200 {"version":"1.2.0"})" } << "" << installer << QStringList {};
    // The second answer is not newer than the running 1.2, so it is ignored as a whole: its
    // address is not taken and the 1.3 found earlier stays on offer.
    QTest::newRow("current after newer") << QStringList { R"(200 {"version":"1.3"})",
        R"(200 {"version":"1.2","url":"https://cdn.example.org/old.dmg"})" }
                                         << "1.3" << installer << QStringList { "version" };
    // Only the running version is compared: a withdrawn 1.3 gives way to the feed's 1.2.5.
    QTest::newRow("lower but still newer after newer")
        << QStringList { R"(200 {"version":"1.3"})",
               R"(200 {"version":"1.2.5","url":"https://cdn.example.org/old.dmg"})" }
        << "1.2.5"
        << "https://cdn.example.org/old.dmg" << QStringList { "version", "url", "version" };
    // A failed check leaves the earlier result in place and sends no notification.
    QTest::newRow("failure after newer") << QStringList { R"(200 {"version":"1.3"})", "500 oops" } << "1.3"
                                         << installer << QStringList { "version" };
    // The first answer has no address, so it notifies of the version alone; the second changes
    // both.
    QTest::newRow("newer after newer") << QStringList { R"(200 {"version":"1.3"})",
        R"(200 {"version":"1.4","url":"https://cdn.example.org/OrisonaDesk-1.3.dmg"})" }
                                       << "1.4" << other << QStringList { "version", "url", "version" };
    // The second answer changes nothing, so the two notifications come from the first one.
    QTest::newRow("same answer twice")
        << QStringList { R"(200 {"version":"1.3","url":"https://cdn.example.org/OrisonaDesk-1.3.dmg"})",
               R"(200 {"version":"1.3","url":"https://cdn.example.org/OrisonaDesk-1.3.dmg"})" }
        << "1.3" << other << QStringList { "url", "version" };
    QTest::newRow("304") << QStringList { "304" } << "" << installer << QStringList {};
    // The body would offer version 9.9 if it were read, so this row and the next show that a
    // status other than 200 rules it out, even another success code.
    QTest::newRow("500 with a feed") << QStringList { R"(500 {"version":"9.9"})" } << "" << installer
                                     << QStringList {};
    QTest::newRow("201 with a feed") << QStringList { R"(201 {"version":"9.9"})" } << "" << installer
                                     << QStringList {};
    QTest::newRow("not JSON") << QStringList { "200 <html>1.3</html>" } << "" << installer << QStringList {};
    QTest::newRow("empty body") << QStringList { "200" } << "" << installer << QStringList {};
    QTest::newRow("array") << QStringList { R"(200 ["1.3"])" } << "" << installer << QStringList {};
    QTest::newRow("trailing garbage")
        << QStringList { R"(200 {"version":"1.3"} x)" } << "" << installer << QStringList {};
    QTest::newRow("missing version") << QStringList { R"(200 {"url":"https://cdn.example.org/a.dmg"})" } << ""
                                     << installer << QStringList {};
    // The version must be a JSON string; a number is not converted.
    QTest::newRow("numeric version") << QStringList { R"(200 {"version":1.3})" } << "" << installer
                                     << QStringList {};
    // An address of the wrong type discards the whole feed, version included. A null address, or a
    // string that is refused as in the rows further down, costs only the address: the version is
    // still offered with the standard installer.
    QTest::newRow("non-string url") << QStringList { R"(200 {"version":"1.3","url":5})" } << "" << installer
                                    << QStringList {};
    QTest::newRow("object url") << QStringList { R"(200 {"version":"1.3","url":{}})" } << "" << installer
                                << QStringList {};
    // The address goes to the desktop's URL opener: only https is taken from the feed.
    QTest::newRow("javascript url") << QStringList {
        R"j(200 {"version":"1.3","url":"javascript:alert(1)"})j"
    } << "1.3" << installer << QStringList { "version" };
    QTest::newRow("file url") << QStringList { R"(200 {"version":"1.3","url":"file:///usr/bin/xterm"})" }
                              << "1.3" << installer << QStringList { "version" };
    QTest::newRow("http url") << QStringList {
        R"(200 {"version":"1.3","url":"http://cdn.example.org/a.dmg"})"
    } << "1.3" << installer << QStringList { "version" };
    QTest::newRow("relative url") << QStringList { R"(200 {"version":"1.3","url":"/OrisonaDesk-1.3.dmg"})" }
                                  << "1.3" << installer << QStringList { "version" };
    QTest::newRow("empty url") << QStringList { R"(200 {"version":"1.3","url":""})" } << "1.3" << installer
                               << QStringList { "version" };
    QTest::newRow("malformed url") << QStringList {
        R"(200 {"version":"1.3","url":"https://exa mple.org/a b"})"
    } << "1.3" << installer << QStringList { "version" };
    // Well-formed and newer, so its size is the one thing that can rule it out. The padding alone
    // is 70000 characters.
    QTest::newRow("oversized feed") << QStringList {
        QStringLiteral(R"(200 {"version":"1.3","pad":"%1"})").arg(QString(70000, u'x'))
    } << "" << installer << QStringList {};
    // The suffixed part counts as zero, so 2.0 is compared with 1.2, but the version is offered
    // with its text unchanged.
    QTest::newRow("suffixed version") << QStringList { R"(200 {"version":"2.0-beta"})" } << "2.0-beta"
                                      << installer << QStringList { "version" };
    // "v9" counts as zero, so 0.0 is not newer than 1.2.
    QTest::newRow("letter prefix") << QStringList { R"(200 {"version":"v9.0"})" } << "" << installer
                                   << QStringList {};
}

void TestUpdateChecker::feeds()
{
    QFETCH(QStringList, script);
    QFETCH(QString, available);
    QFETCH(QString, download);
    QFETCH(QStringList, notifications);

    FeedServer server(script);
    UpdateChecker checker(&m_network, server.url(), kInstaller, QStringLiteral("1.2"), kShortTimeout * 10);
    QStringList seen;
    // Each notification records what a view would read at that moment.
    connect(&checker, &UpdateChecker::downloadURLChanged, this, [&] { seen << QStringLiteral("url"); });
    // While this runs, a version on offer must already have an address to go with it, which is
    // what the order of the two signals is for.
    connect(&checker, &UpdateChecker::availableVersionChanged, this, [&] {
        seen << QStringLiteral("version");
        if (!checker.availableVersion().isEmpty())
            QCOMPARE_NE(checker.downloadURL(), QUrl());
    });

    // One check ends before the next begins, so check i gets script entry i.
    for (qsizetype i = 0; i < script.size(); ++i)
        QCoro::waitFor(checker.check());

    // One request per check: a failed answer is not retried, and a repeated check still asks the
    // server.
    QCOMPARE(server.requests.size(), script.size());
    QCOMPARE(checker.availableVersion(), available);
    QCOMPARE(checker.downloadURL().toString(), download);
    QCOMPARE(seen, notifications);
    QVERIFY(!checker.isChecking());
}

void TestUpdateChecker::requestBypassesCache()
{
    FeedServer server({ R"(200 {"version":"1.3"})" });
    UpdateChecker checker(&m_network, server.url(), kInstaller, QStringLiteral("1.2"), kShortTimeout * 10);
    QCoro::waitFor(checker.check());
    QCOMPARE(server.requests.size(), 1);
    const QByteArray head = server.requests.first();
    QVERIFY2(head.startsWith("GET /version.json HTTP/1.1\r\n"), head.constData());
    // Header names are case-insensitive (Qt 6.8 sends them in lower case).
    QMultiHash<QByteArray, QByteArray> headers;
    const QList<QByteArray> lines = head.trimmed().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Fails for a line without a colon, where the index is -1, and for one with an empty name,
        // where it is 0.
        QVERIFY2(colon > 0, lines[i].constData());
        headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    QVERIFY2(headers.values("cache-control").contains("no-cache"), head.constData());
    // A conditional request would allow a 304 answer, which carries no feed to read.
    QVERIFY2(!headers.contains("if-none-match") && !headers.contains("if-modified-since"), head.constData());
}

// The two cases differ in how far the answer gets, nothing at all or a head with part of the body;
// the timeout has to end both.
void TestUpdateChecker::serverThatNeverAnswers_data()
{
    QTest::addColumn<QString>("behaviour");
    QTest::newRow("no answer") << "silent";
    QTest::newRow("answer stops halfway") << "stall";
}

void TestUpdateChecker::serverThatNeverAnswers()
{
    QFETCH(QString, behaviour);
    FeedServer server({ behaviour });
    UpdateChecker checker(&m_network, server.url(), kInstaller, QStringLiteral("1.2"), kShortTimeout);
    QSignalSpy busy(&checker, &UpdateChecker::isCheckingChanged);
    QSignalSpy available(&checker, &UpdateChecker::availableVersionChanged);
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(checker.check());
    // With the 300 ms timeout this asks for at least 250 ms, leaving room for a timer that fires a
    // little early. A check that failed at once would be caught here.
    QVERIFY(clock.elapsed() >= kShortTimeout.count() - 50); // it waited for the answer, then gave up
    QCOMPARE(server.requests.size(), 1);
    // One change when the check starts and one when it gives up, so a timeout does not leave the
    // checker busy.
    QCOMPARE(busy.size(), 2);
    QVERIFY(!checker.isChecking());
    QCOMPARE(available.size(), 0);
    QCOMPARE(checker.downloadURL(), kInstaller);
}

void TestUpdateChecker::nothingListening()
{
    // Opens a port and closes it again to get a number that nobody listens on, so the connection
    // is refused instead of timing out.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    UpdateChecker checker(&m_network, QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(port)),
        kInstaller, QStringLiteral("1.2"), kShortTimeout);
    // A refused connection ends the check like any other failure, and the values from construction
    // remain.
    QCoro::waitFor(checker.check());
    QCOMPARE(checker.availableVersion(), QString());
    QCOMPARE(checker.downloadURL(), kInstaller);
}

// A launch check and a manual one in flight together: both end, each applies its own result.
void TestUpdateChecker::overlappingChecks()
{
    FeedServer server({ R"(200 {"version":"1.3"})" });
    UpdateChecker checker(&m_network, server.url(), kInstaller, QStringLiteral("1.2"), kShortTimeout * 10);
    QSignalSpy busy(&checker, &UpdateChecker::isCheckingChanged);
    QSignalSpy available(&checker, &UpdateChecker::availableVersionChanged);
    // startCheck() returns without waiting; both checks are under way before the event loop has
    // run.
    checker.startCheck();
    checker.startCheck();
    QVERIFY(checker.isChecking());
    QTRY_VERIFY(!checker.isChecking());
    QCOMPARE(server.requests.size(), 2);
    // The busy flag covers both checks together: it rises with the first, and the second start
    // does not announce it again.
    QCOMPARE(busy.size(), 2);
    // Both answers name 1.3, so the one applied second changes nothing and sends no signal.
    QCOMPARE(available.size(), 1);
    QCOMPARE(checker.availableVersion(), QStringLiteral("1.3"));
}

void TestUpdateChecker::destroyedDuringCheck()
{
    FeedServer server({ "silent" });
    // Created with new so that it can be deleted in the middle of its check.
    auto* checker
        = new UpdateChecker(&m_network, server.url(), kInstaller, QStringLiteral("1.2"), kShortTimeout);
    checker->startCheck();
    // Waits until the request has reached the server, so the deletion below hits a check that is
    // truly in flight.
    QTRY_COMPARE(server.requests.size(), 1);
    delete checker;
    // Runs the event loop for 600 ms, twice the timeout, so whatever still follows from the
    // request happens within this test.
    QTest::qWait(int(kShortTimeout.count()) * 2); // the request times out after its checker is gone
}

// Looks at the built-in addresses without contacting them; no check is started here.
void TestUpdateChecker::configuredAddresses()
{
    const QUrl feed = UpdateChecker::defaultFeedURL();
    const QUrl installer = UpdateChecker::defaultInstallerURL();
    QCOMPARE(feed.scheme(), QStringLiteral("https"));
    QCOMPARE(feed.path(), QStringLiteral("/version.json"));
    QVERIFY(!feed.host().isEmpty());
    QCOMPARE(installer.scheme(), QStringLiteral("https"));
#ifdef Q_OS_MACOS
    QCOMPARE(installer.path(), QStringLiteral("/OrisonaDesk.dmg"));
#else
    // The middle of the file name is left open, so this checks just its beginning and its ending.
    QVERIFY2(installer.path().startsWith(QStringLiteral("/orisona-desk_"))
            && installer.path().endsWith(QStringLiteral(".deb")),
        qPrintable(installer.path()));
#endif
    QCOMPARE(installer.host(), feed.host());
    QVERIFY(!UpdateChecker::applicationVersion().isEmpty());

    // No check has run, yet the installer is already the download address and no version is on
    // offer.
    UpdateChecker checker(&m_network, feed, installer, QStringLiteral("1.0"));
    QCOMPARE(checker.feedURL(), feed);
    QCOMPARE(checker.downloadURL(), installer);
    QCOMPARE(checker.currentVersion(), QStringLiteral("1.0"));
    QCOMPARE(checker.availableVersion(), QString());
}

// The launch check contacts the update server only while the switch is on (the default); the
// switch is kept in the user defaults, and an explicit check always goes out.
void TestUpdateChecker::automaticChecks_data()
{
    QTest::addColumn<QVariant>("stored"); // the value in the defaults file; invalid: absent
    QTest::addColumn<bool>("automatic");

    QTest::newRow("absent: on") << QVariant() << true;
    QTest::newRow("on") << QVariant(true) << true;
    QTest::newRow("off") << QVariant(false) << false;
}

void TestUpdateChecker::automaticChecks()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, automatic);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("defaults.ini"));
    if (stored.isValid()) {
        // The block ends the writer's life, and QSettings writes its changes out when destroyed,
        // so the value is stored before the checker reads it.
        QSettings writer(file, QSettings::IniFormat);
        writer.setValue(UpdateChecker::checksAutomaticallyKey, stored);
    }
    QSettings defaults(file, QSettings::IniFormat);
    FeedServer server({ R"(200 {"version":"1.3"})" });
    UpdateChecker checker(&m_network, &defaults, server.url(), kInstaller, QStringLiteral("1.2"), kShortTimeout * 10);
    QCOMPARE(checker.checksAutomatically(), automatic);

    // Can be waited for in both cases; with the switch off it completes without sending a request.
    QCoro::waitFor(checker.checkAutomatically());
    QCOMPARE(server.requests.size(), automatic ? 1 : 0);
    QCOMPARE(checker.availableVersion(), automatic ? QStringLiteral("1.3") : QString());

    // The settings button's check goes out whatever the switch says.
    QCoro::waitFor(checker.check());
    // Counts from the start of the row: the explicit check adds one to the automatic check's one
    // or none.
    QCOMPARE(server.requests.size(), automatic ? 2 : 1);

    // Flipping the switch notifies once, writes through at once, and a checker made later (the
    // next launch) reads it back.
    QSignalSpy changed(&checker, &UpdateChecker::checksAutomaticallyChanged);
    checker.setChecksAutomatically(!automatic);
    // The same value again is no change, which is why a single signal is expected.
    checker.setChecksAutomatically(!automatic);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(QSettings(file, QSettings::IniFormat).value(UpdateChecker::checksAutomaticallyKey).toBool(), !automatic);
    UpdateChecker next(&m_network, &defaults, server.url(), kInstaller, QStringLiteral("1.2"));
    QCOMPARE(next.checksAutomatically(), !automatic);
    const qsizetype before = server.requests.size();
    QCoro::waitFor(next.checkAutomatically());
    // The switch is now the opposite of the row's value: a row that began with it on expects no
    // further request, and one that began with it off expects exactly one.
    QCOMPARE(server.requests.size(), before + (automatic ? 0 : 1));
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
