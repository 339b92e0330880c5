// The settings screen's shortcut row: what it says once the hot key has registered or failed, and
// the GNOME custom shortcut it adds with the real gsettings tool over a keyfile backend in a
// temporary folder (never the desktop's own settings).
#include "services/shortcutstatus.h"

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// The slots depend on initTestCase(), which Qt Test runs first: it finds the tool and redirects
// its storage. If it fails, Qt Test runs none of the other slots, so nothing is written without
// the redirection.
class TestShortcutStatus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void saysWhatBecameOfTheKey_data();
    void saysWhatBecameOfTheKey();
    void addsTheGnomeShortcutKeepingOthers();

private:
    // Returns the value as gsettings prints it, in GVariant text form: a string comes back inside
    // its quotes, so expected values carry them too.
    QString gsettingsGet(const QString& schema, const QString& key);
    void gsettingsSet(const QString& schema, const QString& key, const QString& value);

    // Holds the keyfile for the whole run and is deleted together with the test object.
    QTemporaryDir m_config;
    // Full path of the tool, used by the helpers and also handed to the code under test.
    QString m_gsettings;
};

void TestShortcutStatus::initTestCase()
{
    m_gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (m_gsettings.isEmpty())
        QFAIL("gsettings is not installed (scripts/deps.sh installs libglib2.0-bin)");
    QVERIFY(m_config.isValid());
    // gsettings (and the code under test, which runs it) write only this temporary keyfile.
    qputenv("GSETTINGS_BACKEND", "keyfile");
    // The keyfile backend stores its file below this folder. It has to be set before the first
    // gsettings process starts, because a child takes its environment from the parent at launch.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
    // gsettings exits with an error for a schema it does not know, so a missing schema is reported
    // here with its cause instead of as failed comparisons later.
    QProcess probe;
    probe.start(m_gsettings,
        { QStringLiteral("list-keys"), QStringLiteral("org.gnome.settings-daemon.plugins.media-keys") });
    QVERIFY(probe.waitForFinished(10000));
    if (probe.exitCode() != 0)
        QFAIL("GNOME's media-keys settings schema is missing (scripts/deps.sh installs "
              "gnome-settings-daemon-common)");
}

QString TestShortcutStatus::gsettingsGet(const QString& schema, const QString& key)
{
    QProcess process;
    process.start(m_gsettings, { QStringLiteral("get"), schema, key });
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

void TestShortcutStatus::gsettingsSet(const QString& schema, const QString& key, const QString& value)
{
    QProcess process;
    process.start(m_gsettings, { QStringLiteral("set"), schema, key, value });
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
}

void TestShortcutStatus::saysWhatBecameOfTheKey_data()
{
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<bool>("hasGsettings");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("offersButton");
    // The button needs both a GNOME desktop and the gsettings tool; the rows below take away one
    // or the other.
    QTest::newRow("GNOME") << "GNOME" << true << "orisona-desk"
                           << "orisona-desk --toggle" << true;
    // The desktop can be a colon-separated list, and GNOME as one of its entries is enough.
    QTest::newRow("Ubuntu's GNOME") << "ubuntu:GNOME" << true << "orisona-desk"
                                    << "orisona-desk --toggle" << true;
    QTest::newRow("GNOME without gsettings") << "GNOME" << false << "orisona-desk"
                                             << "orisona-desk --toggle" << false;
    QTest::newRow("KDE") << "KDE" << true << "orisona-desk"
                         << "orisona-desk --toggle" << false;
    // The space would split the path into two words in a shell, so the program is put in single
    // quotes while --toggle stays outside them.
    QTest::newRow("sway, a build folder with a space")
        << "sway" << true << "/home/ann/my build/orisona-desk"
        << "'/home/ann/my build/orisona-desk' --toggle" << false;
    // A single quote cannot be escaped within single quotes, so the quoting is closed, an escaped
    // quote is added and the quoting reopened: ann's becomes 'ann'\''s'. The second backslash in
    // the literal is C++ escaping.
    QTest::newRow("a quote in the path") << "XFCE" << true << "/opt/ann's/orisona-desk"
                                         << "'/opt/ann'\\''s/orisona-desk' --toggle" << false;
}

void TestShortcutStatus::saysWhatBecameOfTheKey()
{
    QFETCH(QString, desktop);
    QFETCH(bool, hasGsettings);
    QFETCH(QString, program);
    QFETCH(QString, command);
    QFETCH(bool, offersButton);
    ShortcutStatus status({ desktop, hasGsettings ? m_gsettings : QString(), program });
    QSignalSpy changed(&status, &ShortcutStatus::changed);
    // Nothing is claimed before the key has registered or failed.
    QVERIFY(!status.isHotKeyUnavailable());
    QCOMPARE(status.unavailableText(), QString());
    QVERIFY(!status.canAddDesktopShortcut());

    // The reason is passed as a bare phrase, because the sentence checked below puts it in
    // brackets after the key's name.
    status.setHotKeyUnavailable(QStringLiteral("the desktop has no GlobalShortcuts portal"));
    QCOMPARE(changed.size(), 1);
    QVERIFY(status.isHotKeyUnavailable());
    QCOMPARE(status.toggleCommand(), command);
    QCOMPARE(status.unavailableText(),
        QStringLiteral("Ctrl+Alt+B is not available (the desktop has no GlobalShortcuts portal). Bind “%1” "
                       "to a key in your desktop’s keyboard shortcuts to open OrisonaDesk.")
            .arg(command));
    QCOMPARE(status.canAddDesktopShortcut(), offersButton);

    // Registering after a failure withdraws the text and the button again, with one more
    // notification.
    status.setHotKeyRegistered();
    QCOMPARE(changed.size(), 2);
    QCOMPARE(status.unavailableText(), QString());
    QVERIFY(!status.canAddDesktopShortcut());
}

void TestShortcutStatus::addsTheGnomeShortcutKeepingOthers()
{
    const QString list = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys");
    // The schema of a custom shortcut has no fixed path, so gsettings takes it as schema:path. The
    // path is the one the code under test writes to.
    const QString entry = QStringLiteral("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:")
        + QLatin1String(ShortcutStatus::kGnomeKeybindingPath);
    const QString other
        = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/");
    // Starts with somebody else's shortcut in the list, so an add that replaced the list instead
    // of extending it would show up.
    gsettingsSet(list, QStringLiteral("custom-keybindings"), QStringLiteral("['%1']").arg(other));

    ShortcutStatus status(
        { QStringLiteral("GNOME"), m_gsettings, QStringLiteral("/opt/ann's/orisona-desk") });
    // Nothing is written before the press.
    status.setHotKeyUnavailable(QStringLiteral("no portal"));
    // A failed hot key alone must leave the list as it was; it merely makes the button available.
    QCOMPARE(gsettingsGet(list, QStringLiteral("custom-keybindings")), QStringLiteral("['%1']").arg(other));
    QVERIFY(status.canAddDesktopShortcut());

    status.addDesktopShortcut();
    // The outcome is read right after the call with no event loop in between, so the add has to be
    // complete when addDesktopShortcut() returns.
    QVERIFY2(!status.desktopShortcutFailed(), qPrintable(status.desktopShortcutText()));
    QCOMPARE(status.desktopShortcutText(),
        QStringLiteral("Added to GNOME’s keyboard shortcuts: Ctrl+Alt+B runs “'/opt/ann'\\''s/orisona-desk' "
                       "--toggle”."));
    // Once added, the button is withdrawn although the hot key itself is still unavailable.
    QVERIFY(!status.canAddDesktopShortcut());
    // The existing entry stays first and the new path is appended; the comparison is on text, so
    // order and spacing count.
    const QString both
        = QStringLiteral("['%1', '%2']").arg(other, QLatin1String(ShortcutStatus::kGnomeKeybindingPath));
    QCOMPARE(gsettingsGet(list, QStringLiteral("custom-keybindings")), both);
    QCOMPARE(gsettingsGet(entry, QStringLiteral("name")), QStringLiteral("'OrisonaDesk'"));
    QCOMPARE(gsettingsGet(entry, QStringLiteral("binding")), QStringLiteral("'<Control><Alt>b'"));
    // GVariant's own quoting of a string holding a single quote.
    QCOMPARE(gsettingsGet(entry, QStringLiteral("command")),
        QStringLiteral("\"'/opt/ann'\\\\''s/orisona-desk' --toggle\""));

    // A later start adds it again (another path, say): the list keeps one entry for it.
    ShortcutStatus again({ QStringLiteral("GNOME"), m_gsettings, QStringLiteral("orisona-desk") });
    // A new object knows nothing of the earlier add, so the duplicate has to be noticed from the
    // stored list.
    again.setHotKeyUnavailable(QStringLiteral("no portal"));
    again.addDesktopShortcut();
    QVERIFY(!again.desktopShortcutFailed());
    // The list is unchanged, while the command below is the new one: the existing entry is updated
    // in place. A plain program name needs no shell quoting, so the outer quotes are GVariant's
    // alone.
    QCOMPARE(gsettingsGet(list, QStringLiteral("custom-keybindings")), both);
    QCOMPARE(gsettingsGet(entry, QStringLiteral("command")), QStringLiteral("'orisona-desk --toggle'"));
}

QTEST_GUILESS_MAIN(TestShortcutStatus)
#include "tst_shortcutstatus.moc"
