// Day labels of the history, dates of the journal, and the fixed texts and actions of settings.
#include "screenformat.h"

#include <QDesktopServices>
#include <QTest>
#include <QTimeZone>

namespace {

// Wall-clock time in a named zone. The zone is an IANA id looked up in the time zone data Qt has
// at hand; an id it doesn't know gives an invalid QDateTime. Equal numbers in two zones are
// different instants, which the time zone rows depend on.
QDateTime at(const char* zone, int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone(zone));
}

} // namespace

// Stands in for the desktop's URL opener. QDesktopServices calls its handler by slot name through
// the meta-object, so this has to be a QObject with Q_OBJECT.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // In call order and with duplicates kept, so comparing the whole list also catches an address
    // opened twice.
    QList<QUrl> urls;
public Q_SLOTS:
    // The name is looked up as the string "open" at run time and the slot must take one QUrl;
    // renaming it still compiles, but nothing would be recorded.
    void open(const QUrl& url) { urls.append(url); }
};

// Qt Test runs the private slots as tests. A slot named like another plus "_data" isn't a test
// itself: it fills the table, and its partner then runs once for each row.
class TestScreenFormat : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void dayLabel_data()
    {
        // Values are streamed in the order of these columns, and each must match its column's
        // type. String literals become QString, decoded as UTF-8, which the accented and Asian
        // labels below need.
        QTest::addColumn<QDateTime>("date");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("label");

        // 2026-12-15 is a Tuesday.
        const QDateTime justAfterMidnight = at("Europe/Berlin", 2026, 12, 15, 0, 0, 30);
        QTest::newRow("start of today")
            << at("Europe/Berlin", 2026, 12, 15, 0, 0) << justAfterMidnight << "en_US"
            << "Today";
        // Only 31 seconds before `now`, yet one calendar day back: the label counts dates, not
        // elapsed time.
        QTest::newRow("last second of yesterday")
            << at("Europe/Berlin", 2026, 12, 14, 23, 59, 59) << justAfterMidnight << "en_US"
            << "Yesterday";
        QTest::newRow("start of yesterday")
            << at("Europe/Berlin", 2026, 12, 14, 0, 0) << justAfterMidnight << "en_US"
            << "Yesterday";
        // Just 24 hours, 1 minute and 30 seconds have passed, but the dates are two apart.
        // Dividing elapsed time by 24 hours would give 1 and the label "Yesterday".
        QTest::newRow("two days back, one minute before midnight")
            << at("Europe/Berlin", 2026, 12, 13, 23, 59) << justAfterMidnight << "en_US"
            << "Sunday";
        // The oldest day still named by its weekday.
        QTest::newRow("six days back")
            << at("Europe/Berlin", 2026, 12, 9, 0, 0) << justAfterMidnight << "en_US"
            << "Wednesday";
        // December 8 is a Tuesday like today, so from seven days on a bare weekday would be
        // ambiguous and the label switches to month and day. Elapsed time is barely over six days
        // here; the calendar difference is 7.
        QTest::newRow("seven days back")
            << at("Europe/Berlin", 2026, 12, 8, 23, 59) << justAfterMidnight << "en_US"
            << "Dec 8";
        QTest::newRow("ten days back")
            << at("Europe/Berlin", 2026, 12, 5, 12, 0) << justAfterMidnight << "en_US"
            << "Dec 5";
        QTest::newRow("a year back has no year")
            << at("Europe/Berlin", 2025, 12, 5, 12, 0) << justAfterMidnight << "en_US"
            << "Dec 5";
        QTest::newRow("later today") << at("Europe/Berlin", 2026, 12, 15, 23, 59) << justAfterMidnight
                                     << "en_US"
                                     << "Today";
        // One day ahead is a difference of -1, which must not be taken for "Yesterday".
        QTest::newRow("tomorrow (clock turned back) is a weekday")
            << at("Europe/Berlin", 2026, 12, 16, 8, 0) << justAfterMidnight << "en_US"
            << "Wednesday";
        // 76 days ahead still gives a weekday: the seven-day limit applies to the past alone.
        QTest::newRow("far future is a weekday")
            << at("Europe/Berlin", 2027, 3, 1, 8, 0) << justAfterMidnight << "en_US"
            << "Monday";

        // Across the year's end.
        const QDateTime newYear = at("Europe/Berlin", 2027, 1, 1, 0, 10);
        // Twenty minutes apart, in different years. Subtracting days of the year would give 1 -
        // 365 instead of 1.
        QTest::newRow("new year's eve is yesterday")
            << at("Europe/Berlin", 2026, 12, 31, 23, 50) << newYear << "en_US"
            << "Yesterday";
        QTest::newRow("six days before new year")
            << at("Europe/Berlin", 2026, 12, 26, 9, 0) << newYear << "en_US"
            << "Saturday";
        QTest::newRow("christmas, seven days back")
            << at("Europe/Berlin", 2026, 12, 25, 9, 0) << newYear << "en_US"
            << "Dec 25";
        // Seven days counted across the year's end: one to December 31, six more to January 6. The
        // label has no year although `now` is already in the next one.
        QTest::newRow("week into the year")
            << at("Europe/Berlin", 2026, 12, 30, 9, 0) << at("Europe/Berlin", 2027, 1, 6, 9, 0) << "en_US"
            << "Dec 30";
        QTest::newRow("leap day is yesterday on March 1")
            << at("Europe/Berlin", 2028, 2, 29, 23, 59) << at("Europe/Berlin", 2028, 3, 1, 0, 5) << "en_US"
            << "Yesterday";

        // The day after the spring clock change has 23 hours; days are counted by calendar.
        QTest::newRow("across the clock change")
            << at("Europe/Berlin", 2026, 3, 29, 0, 30) << at("Europe/Berlin", 2026, 3, 30, 0, 20) << "en_US"
            << "Yesterday";

        // Calendar days are those of the user's time zone, not of the stored UTC time.
        QTest::newRow("UTC yesterday, Berlin today")
            << at("UTC", 2026, 12, 14, 23, 30) << at("Europe/Berlin", 2026, 12, 15, 9, 0) << "en_US"
            << "Today";
        // 03:00 UTC is 22:00 on December 14 in New York, so `date` has to be converted to the zone
        // of `now` before the days are counted.
        QTest::newRow("UTC today, New York yesterday")
            << at("UTC", 2026, 12, 15, 3, 0) << at("America/New_York", 2026, 12, 15, 9, 0) << "en_US"
            << "Yesterday";

        // Weekday and month names follow the system locale; "Today" and "Yesterday" never do.
        const QDateTime noon = at("Europe/Berlin", 2026, 12, 15, 12, 0);
        // Three days before `noon`, so the rows using it reach the weekday branch.
        const QDateTime saturday = at("Europe/Berlin", 2026, 12, 12, 12, 0);
        // Ten days before `noon`, so the rows using it reach the month and day branch. Order, dots
        // and spacing come from the locale data in Qt and may need updating when that data
        // changes.
        const QDateTime dec5 = at("Europe/Berlin", 2026, 12, 5, 12, 0);
        QTest::newRow("german today") << noon << noon << "de_DE"
                                      << "Today";
        QTest::newRow("german yesterday") << noon.addDays(-1) << noon << "de_DE"
                                          << "Yesterday";
        QTest::newRow("german weekday") << saturday << noon << "de_DE"
                                        << "Samstag";
        QTest::newRow("german month and day") << dec5 << noon << "de_DE"
                                              << "5. Dez.";
        // Weekday names keep the locale's own case; nothing capitalizes them for use as a heading.
        QTest::newRow("french weekday") << saturday << noon << "fr_FR"
                                        << "samedi";
        QTest::newRow("french month and day") << dec5 << noon << "fr_FR"
                                              << "5 déc.";
        QTest::newRow("spanish weekday") << saturday << noon << "es_ES"
                                         << "sábado";
        QTest::newRow("spanish month and day") << dec5 << noon << "es_ES"
                                               << "5 de dic";
        QTest::newRow("portuguese month and day") << dec5 << noon << "pt_BR"
                                                  << "5 de dez.";
        QTest::newRow("italian month and day") << dec5 << noon << "it_IT"
                                               << "5 dic";
        QTest::newRow("turkish weekday") << saturday << noon << "tr_TR"
                                         << "Cumartesi";
        QTest::newRow("turkish month and day") << dec5 << noon << "tr_TR"
                                               << "5 Ara";
        QTest::newRow("british month and day") << dec5 << noon << "en_GB"
                                               << "5 Dec";
        QTest::newRow("japanese month and day") << dec5 << noon << "ja_JP"
                                                << "12月5日";
        QTest::newRow("korean month and day") << dec5 << noon << "ko_KR"
                                              << "12월 5일";
        QTest::newRow("russian month and day") << dec5 << noon << "ru_RU"
                                               << "5 дек.";
    }

    void dayLabel()
    {
        QFETCH(QDateTime, date);
        QFETCH(QDateTime, now);
        QFETCH(QString, locale);
        QFETCH(QString, label);
        QCOMPARE(ScreenFormat::dayLabel(date, now, QLocale(locale)), label);
    }

    // Each row checks two functions against one fixed instant. Unlike the day label, the date
    // keeps its year even when `now` is in the same year.
    void journalDateAndTime_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("time");

        QTest::newRow("english") << "en_US"
                                 << "Dec 5, 2026"
                                 << "9:41 PM";
        QTest::newRow("german") << "de_DE"
                                << "5. Dez. 2026"
                                << "21:41";
        QTest::newRow("french") << "fr_FR"
                                << "5 déc. 2026"
                                << "21:41";
        QTest::newRow("italian") << "it_IT"
                                 << "5 dic 2026"
                                 << "21:41";
        QTest::newRow("turkish") << "tr_TR"
                                 << "5 Ara 2026"
                                 << "21:41";
        QTest::newRow("japanese") << "ja_JP"
                                  << "2026年12月5日"
                                  << "21:41";
    }

    // The journal's date is the abbreviated date without time; the history's time has no date.
    // Both are in the user's time zone: 20:41 UTC is 21:41 in Berlin.
    void journalDateAndTime()
    {
        QFETCH(QString, locale);
        QFETCH(QString, date);
        QFETCH(QString, time);
        const QDateTime utc = at("UTC", 2026, 12, 5, 20, 41);
        // Passed for its time zone: the expected texts are Berlin's, though the instant is given
        // in UTC.
        const QDateTime now = at("Europe/Berlin", 2026, 12, 15, 12, 0);
        QCOMPARE(ScreenFormat::abbreviatedDate(utc, now, QLocale(locale)), date);
        // Qt 6.8's CLDR data puts a narrow no-break space (U+202F) before AM/PM, older Qt a space.
        QCOMPARE(ScreenFormat::timeOfDay(utc, now, QLocale(locale)).replace(QChar(0x202F), u' '), time);
    }

    // One instant, two dates: 23:30 UTC is 00:30 on January 1 in Berlin and 18:30 on December 31
    // in New York.
    void journalDateCrossesMidnightInTheUsersZone()
    {
        const QDateTime utc = at("UTC", 2026, 12, 31, 23, 30);
        QCOMPARE(ScreenFormat::abbreviatedDate(utc, at("Europe/Berlin", 2027, 1, 2, 9, 0), QLocale("en_US")),
            QStringLiteral("Jan 1, 2027"));
        QCOMPARE(
            ScreenFormat::abbreviatedDate(utc, at("America/New_York", 2027, 1, 2, 9, 0), QLocale("en_US")),
            QStringLiteral("Dec 31, 2026"));
    }

    // An empty version falls back to 1.0 and an empty build to 1, each independently of the other.
    void appVersionText_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("text");
        QTest::newRow("both") << "1.4.2"
                              << "37"
                              << "1.4.2 (37)";
        QTest::newRow("no version") << ""
                                    << "37"
                                    << "1.0 (37)";
        QTest::newRow("no build") << "1.4.2"
                                  << ""
                                  << "1.4.2 (1)";
        QTest::newRow("neither") << ""
                                 << ""
                                 << "1.0 (1)";
    }

    void appVersionText()
    {
        QFETCH(QString, version);
        QFETCH(QString, build);
        QFETCH(QString, text);
        QCOMPARE(ScreenFormat::appVersionText(version, build), text);
    }

    // The overload without arguments reports the values built into the program. Both macros must
    // expand to string literals, since they are joined with the neighbouring literals at compile
    // time.
    void buildVersionIsShown()
    {
        ScreenFormat format;
        QCOMPARE(format.appVersionText(), QStringLiteral(ORISONA_TEST_VERSION " (" ORISONA_TEST_BUILD ")"));
    }

    // The scheme must be https and a host must be present. The http row differs from the first in
    // its scheme alone; the row with three slashes has the right scheme but an empty host.
    void onlyHttpsInstallerAddressesAreOpened_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QUrl("https://orisonadesk.app/OrisonaDesk.dmg") << true;
        QTest::newRow("http") << QUrl("http://orisonadesk.app/OrisonaDesk.dmg") << false;
        QTest::newRow("file") << QUrl("file:///etc/passwd") << false;
        QTest::newRow("https without host") << QUrl("https:///OrisonaDesk.dmg") << false;
        QTest::newRow("javascript") << QUrl("javascript:alert(1)") << false;
        QTest::newRow("empty") << QUrl() << false;
    }

    void onlyHttpsInstallerAddressesAreOpened()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, opened);
        UrlRecorder recorder;
        const QStringList schemes { "https", "http", "file", "javascript" };
        // The refused schemes get the recorder too, so an address that slipped through would show
        // up in the list instead of launching something on the machine running the test.
        for (const QString& scheme : schemes)
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        ScreenFormat format;
        QCOMPARE(format.openInstaller(url), opened);
        // Handlers are registered for the whole process, while the recorder lives for one data
        // row; the next row registers its own.
        for (const QString& scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
        // The return value alone wouldn't show what reached the desktop: an accepted address must
        // arrive exactly once and unchanged, a refused one not at all.
        QCOMPARE(recorder.urls, opened ? QList<QUrl> { url } : QList<QUrl> {});
    }
};

// Creates the application object before running the tests. The moc file is included below because
// classes with Q_OBJECT are defined in this source file rather than in a header.
QTEST_MAIN(TestScreenFormat)
#include "tst_screenformat.moc"
