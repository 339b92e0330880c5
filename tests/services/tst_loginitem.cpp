// Start at login: the autostart entry is written and removed, read back as desktops read it, and
// a folder that cannot be written leaves the setting off with a reason.
#include "services/loginitem.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Each test gives LoginItem a folder inside its own QTemporaryDir, so the user's real autostart
// folder stays untouched and no state passes from one test to the next.
class TestLoginItem : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void offByDefaultAndToggles();
    void entryIsValidAndQuotesTheProgram_data();
    void entryIsValidAndQuotesTheProgram();
    void disabledEntriesReadAsOff_data();
    void disabledEntriesReadAsOff();
    void unwritableFolderKeepsItOff();
};

void TestLoginItem::offByDefaultAndToggles()
{
    QTemporaryDir dir;
    // This folder does not exist yet, so the first setEnabled(true) has to create it along with
    // the entry.
    const QString autostart = dir.path() + QStringLiteral("/autostart");
    LoginItem item(autostart, QStringLiteral("/usr/bin/orisona-desk"));
    QVERIFY(!item.isEnabled());
    QVERIFY(!QFile::exists(item.entryPath()));
    QSignalSpy changed(&item, &LoginItem::enabledChanged);

    item.setEnabled(true);
    QVERIFY(item.isEnabled());
    QVERIFY(QFile::exists(item.entryPath()));
    QCOMPARE(changed.size(), 1);
    // The second item is given another program yet must read as enabled: what counts is the entry
    // in the folder, not the path passed in.
    QVERIFY(LoginItem(autostart, QStringLiteral("/x")).isEnabled()); // read back by a new start

    // Setting the value it already has emits nothing, so the count stays at 1.
    item.setEnabled(true);
    QCOMPARE(changed.size(), 1);
    item.setEnabled(false);
    QVERIFY(!item.isEnabled());
    QVERIFY(!QFile::exists(item.entryPath()));
    QCOMPARE(changed.size(), 2);
    QVERIFY(item.errorText().isEmpty());
}

void TestLoginItem::entryIsValidAndQuotesTheProgram_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("execLine");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/orisona-desk")
                           << QStringLiteral("Exec=\"/usr/bin/orisona-desk\"");
    QTest::newRow("space") << QStringLiteral("/opt/My Apps/orisona-desk")
                           << QStringLiteral("Exec=\"/opt/My Apps/orisona-desk\"");
    // Two layers of escaping apply: quoting in Exec puts a backslash before $, ` and ", and the
    // string rules of desktop entries double that backslash. So a$b becomes a\$b and then a\\$b in
    // the file, which this literal spells with four backslashes.
    QTest::newRow("shell characters") << QStringLiteral("/home/a$b`c\"d/orisona-desk")
                                      << QStringLiteral("Exec=\"/home/a\\\\$b\\\\`c\\\\\"d/orisona-desk\"");
}

void TestLoginItem::entryIsValidAndQuotesTheProgram()
{
    QFETCH(QString, program);
    QFETCH(QString, execLine);
    QTemporaryDir dir;
    LoginItem item(dir.path(), program);
    item.setEnabled(true);
    QFile file(item.entryPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Whole lines are compared, so an Exec line with anything missing or added fails.
    QVERIFY2(text.split(u'\n').contains(execLine), qPrintable(text));

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate (desktop-file-utils) is needed");
    QProcess validate;
    validate.start(validator, { item.entryPath() });
    QVERIFY(validate.waitForFinished());
    // Standard output counts as a failure even with exit code 0, so warnings printed there are
    // rejected too.
    QVERIFY2(validate.exitCode() == 0 && validate.readAllStandardOutput().trimmed().isEmpty(),
        qPrintable(text));
}

void TestLoginItem::disabledEntriesReadAsOff_data()
{
    QTest::addColumn<QString>("extra");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("hidden") << QStringLiteral("Hidden=true\n") << false;
    QTest::newRow("gnome disabled") << QStringLiteral("X-GNOME-Autostart-enabled=false\n") << false;
    // Guards against treating the mere presence of the key as off.
    QTest::newRow("hidden false") << QStringLiteral("Hidden=false\n") << true;
}

void TestLoginItem::disabledEntriesReadAsOff()
{
    QFETCH(QString, extra);
    QFETCH(bool, enabled);
    QTemporaryDir dir;
    // The name has to match the one LoginItem looks for. With another name the two rows expecting
    // false would still pass, as a missing entry reads as off; the "hidden false" row is what
    // would fail.
    QFile file(dir.path() + QStringLiteral("/app.orisonadesk.OrisonaDesk.desktop"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(("[Desktop Entry]\nType=Application\nName=OrisonaDesk\nExec=orisona-desk\n" + extra).toUtf8());
    file.close();
    QCOMPARE(LoginItem(dir.path(), QStringLiteral("/x")).isEnabled(), enabled);
}

void TestLoginItem::unwritableFolderKeepsItOff()
{
    QTemporaryDir dir;
    // A file where the folder should be: neither root nor anyone else can create the folder.
    QFile blocker(dir.path() + QStringLiteral("/autostart"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LoginItem item(blocker.fileName(), QStringLiteral("/usr/bin/orisona-desk"));
    QSignalSpy changed(&item, &LoginItem::enabledChanged);
    // The failed write must surface in errorText(), the counterpart of the empty text checked
    // after the successful toggles.
    item.setEnabled(true);
    QVERIFY(!item.isEnabled());
    QVERIFY(!item.errorText().isEmpty());
    QCOMPARE(changed.size(), 1); // bindings that pushed `true` read `false` back
}

QTEST_GUILESS_MAIN(TestLoginItem)
#include "tst_loginitem.moc"
