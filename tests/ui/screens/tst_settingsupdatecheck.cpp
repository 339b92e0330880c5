// The settings screen's update row: the button's busy state and the result line after each kind
// of check outcome, against a real update checker reading a local feed.
#include "screenfixture.h"
#include "settingsupdatecheck.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

// Stands in for the desktop while a URL is opened. QDesktopServices calls a handler by object and
// slot name through the meta-object system, so this has to be a QObject and open() has to stay a
// slot with that name.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Keeps the URLs in call order with duplicates, so comparing the whole list also catches an
    // address that was opened twice.
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls.append(url); }
};

// QTest runs each private slot as a test, and a slot ending in _data fills the table for the slot
// it is named after. The tests that use a feed build their own server and checker, so no found
// version carries over from one row to the next.
class TestSettingsUpdateCheck : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void resultLine_data()
    {
        QTest::addColumn<QString>("availableVersion");
        QTest::addColumn<bool>("showedCheck");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing known, no check") << "" << false << int(SettingsUpdateCheck::NoResult) << "";
        QTest::newRow("nothing known, checked")
            << "" << true << int(SettingsUpdateCheck::UpToDate) << "Up to date";
        QTest::newRow("known before any check")
            << "1.3" << false << int(SettingsUpdateCheck::Available) << "v1.3 available";
        QTest::newRow("known, checked")
            << "2.0.1" << true << int(SettingsUpdateCheck::Available) << "v2.0.1 available";
    }

    void resultLine()
    {
        QFETCH(QString, availableVersion);
        QFETCH(bool, showedCheck);
        QFETCH(int, result);
        QFETCH(QString, text);
        // Called on the class, without a row or a checker: the line depends on these two arguments
        // alone. A known version wins whether or not a check was shown; without one, showedCheck
        // decides between a blank line and "Up to date".
        const SettingsUpdateCheck::Line line = SettingsUpdateCheck::resultLine(availableVersion, showedCheck);
        QCOMPARE(int(line.result), result);
        QCOMPARE(line.text, text);
    }

    void checkOutcome_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QUrl>("download");

        const QUrl installer("https://updates.example/OrisonaDesk.dmg");
        // The rows are measured against the running version "1.2" that checkOutcome() gives the
        // checker. This body names no address, so the checker's own download address is expected.
        QTest::newRow("newer version") << 200 << R"({"version":"1.3"})"
                                       << "v1.3 available" << installer;
        // Compared as strings, "1.10" would sort before "1.2"; the row passes only when the parts
        // are compared as numbers, 10 against 2.
        QTest::newRow("newer version with its installer")
            << 200 << R"({"version":"1.10","url":"https://cdn.example/OrisonaDesk-1.10.dmg"})"
            << "v1.10 available" << QUrl("https://cdn.example/OrisonaDesk-1.10.dmg");
        // The feed's address is handed to the desktop: anything but https is not taken.
        QTest::newRow("newer version with a file address")
            << 200 << R"({"version":"1.3","url":"file:///etc/passwd"})"
            << "v1.3 available" << installer;
        QTest::newRow("same version") << 200 << R"({"version":"1.2"})"
                                      << "Up to date" << installer;
        // Has more parts than "1.2" but is older: the second part, 1 against 2, settles it before
        // the 9 counts.
        QTest::newRow("older version") << 200 << R"({"version":"1.1.9"})"
                                       << "Up to date" << installer;
        // A failed check reads like one that found nothing.
        QTest::newRow("server error") << 500 << R"({"version":"9.0"})"
                                      << "Up to date" << installer;
        QTest::newRow("not modified") << 304 << ""
                                      << "Up to date" << installer;
        QTest::newRow("not json") << 200 << "<html>maintenance</html>"
                                  << "Up to date" << installer;
        // A number 2 read as a version would be newer than 1.2, so "Up to date" shows that it was
        // not taken.
        QTest::newRow("version not a string") << 200 << R"({"version":2})"
                                              << "Up to date" << installer;
    }

    void checkOutcome()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, text);
        QFETCH(QUrl, download);

        FeedServer feed;
        QVERIFY(feed.isListening());
        feed.respond(status, body, 150);
        QNetworkAccessManager network;
        // Locals are destroyed in reverse order, so the row goes before the checker it was given,
        // and the checker before its network manager. Keep the declarations in this order.
        UpdateChecker updates(&network, feed.url(), QUrl("https://updates.example/OrisonaDesk.dmg"), "1.2");
        SettingsUpdateCheck row;
        row.setUpdates(&updates);
        QCOMPARE(row.resultText(), QString());
        QCOMPARE(row.buttonText(), QStringLiteral("Check for Updates"));

        row.check();
        // No event loop has run since check(), so the busy state must be set before check()
        // returns, not when the reply arrives.
        QVERIFY(row.checking());
        QCOMPARE(row.buttonText(), QStringLiteral("Checking…"));
        // A second press while busy starts nothing (the button is disabled meanwhile).
        row.check();
        QTRY_VERIFY_WITH_TIMEOUT(!row.checking(), 10000);
        QCOMPARE(feed.requestCount(), 1);
        QVERIFY(row.showedCheck());
        QCOMPARE(row.buttonText(), QStringLiteral("Check for Updates"));
        QCOMPARE(row.resultText(), text);
        // The expected texts start with "v" only where a version is offered, so the first letter
        // doubles as the expected flag: "v1.3 available" gives true, "Up to date" gives false.
        QCOMPARE(row.downloadAvailable(), text.startsWith(u'v'));

        UrlRecorder recorder;
        QDesktopServices::setUrlHandler("https", &recorder, "open");
        // Also catches file addresses, so that one taken from the feed would land in the recorder
        // and fail the comparison instead of reaching the desktop.
        QDesktopServices::setUrlHandler("file", &recorder, "open");
        // The result is held until both handlers are removed. A failing QVERIFY returns from the
        // function at once, which would leave the process-wide handlers pointing at a destroyed
        // recorder.
        const bool opened = row.openDownload();
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("file");
        // Holds for the "Up to date" rows too: openDownload() works without a newer version and
        // then uses the checker's own address.
        QVERIFY(opened);
        QCOMPARE(recorder.urls, QList<QUrl> { download });
    }

    // A version found by another check (the launch check) shows at once, before any press; a
    // new row (settings shown again) starts without "Up to date".
    void resultReadsTheChecker()
    {
        FeedServer feed;
        feed.respond(200, R"({"version":"1.2"})");
        QNetworkAccessManager network;
        UpdateChecker updates(&network, feed.url(), QUrl("https://updates.example/OrisonaDesk.dmg"), "1.2");
        {
            SettingsUpdateCheck row;
            row.setUpdates(&updates);
            row.check();
            QTRY_VERIFY(row.showedCheck());
            QCOMPARE(row.resultText(), QStringLiteral("Up to date"));
        }
        // The checker has already finished a check by now, so NoResult proves that "Up to date"
        // belongs to the row that asked, not to the checker.
        SettingsUpdateCheck row;
        row.setUpdates(&updates);
        QCOMPARE(row.result(), SettingsUpdateCheck::NoResult);

        QSignalSpy resultSpy(&row, &SettingsUpdateCheck::resultChanged);
        feed.respond(200, R"({"version":"1.4"})");
        // Starts the check on the checker itself, past the row; that is why showedCheck() must
        // still be false below although the text has changed.
        updates.startCheck();
        QTRY_COMPARE(row.resultText(), QStringLiteral("v1.4 available"));
        QVERIFY(resultSpy.count() >= 1);
        QVERIFY(!row.showedCheck());
        QVERIFY(row.downloadAvailable());
    }

    // Closing settings while a check runs: the check still reaches the checker.
    void closingDuringACheckKeepsItsResult()
    {
        FeedServer feed;
        feed.respond(200, R"({"version":"3.0"})", 200);
        QNetworkAccessManager network;
        UpdateChecker updates(&network, feed.url(), QUrl("https://updates.example/OrisonaDesk.dmg"), "1.2");
        auto row = std::make_unique<SettingsUpdateCheck>();
        row->setUpdates(&updates);
        row->check();
        // Destroys the row before the event loop can deliver the reply. The checker and the
        // network manager outlive it, so the version must still arrive there.
        row.reset();
        QTRY_COMPARE(updates.availableVersion(), QStringLiteral("3.0"));
    }
};

// Both Q_OBJECT classes are defined in this .cpp, so the moc file has to be included after them or
// their meta-objects are missing at link time.
QTEST_MAIN(TestSettingsUpdateCheck)
#include "tst_settingsupdatecheck.moc"
