/*
 * Exercises ProfileStore and OnboardingState on top of a QSettings object that the test hands to
 * them. init() supplies an empty temporary directory, and the tests open an INI file inside it,
 * which keeps them apart from each other and from the user's real settings. Values set through one
 * store are then looked up through another QSettings on the same path, and signal spies count
 * which assignments were announced as changes.
 */
#include "model/onboardingstate.h"
#include "model/profilestore.h"
#include "model/userdefaults.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestProfileStore : public QObject {
    Q_OBJECT

    QString settingsPath() const { return m_dir->filePath(QStringLiteral("OrisonaDesk.conf")); }
    // A separate QSettings on the same file sees only what was written to disk: a restart.
    std::unique_ptr<QSettings> openSettings() const
    {
        // The format is named outright so that the file is INI text on every platform, which
        // writeIni() relies on.
        return std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }
    // Call this before openSettings(), so that the text is there to be read. The file is flushed
    // and closed when it leaves scope, and a failed QVERIFY returns from this helper but not from
    // the calling test.
    void writeIni(const QByteArray& text)
    {
        QFile file(settingsPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row. Replacing the pointer
    // destroys the previous QTemporaryDir, which deletes its directory and the files in it.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void userDefaultsAreNamed()
    {
        const auto defaults = UserDefaults::create();
        QCOMPARE(defaults->organizationName(), u"OrisonaDesk"_s);
        QCOMPARE(defaults->applicationName(), u"OrisonaDesk"_s);
    }

    void freshInstallReadsDefaultsAndWritesNothing()
    {
        const auto settings = openSettings();
        // Both stores work on a raw pointer, so settings is declared first: locals are destroyed
        // in reverse order, and it outlives them.
        ProfileStore profile(settings.get());
        OnboardingState onboarding(settings.get());
        QCOMPARE(profile.name(), QString());
        QCOMPARE(profile.about(), QString());
        QVERIFY(!profile.autoSpeak());
        QVERIFY(!profile.hasName());
        QVERIFY(!onboarding.hasOnboarded());
        // Forces out any pending write, so a store that saved its defaults while reading them
        // would be caught by the two checks below.
        settings->sync();
        QVERIFY(settings->allKeys().isEmpty());
        QVERIFY(!QFile::exists(settingsPath()));
    }

    void valuesSurviveARestart_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("about");
        QTest::newRow("plain") << u"Maria"_s << u"Teacher, mother of two."_s;
        // Commas, semicolons, quotes, a leading @ and backslashes carry meaning in QSettings' INI
        // format, so these texts survive only if they are escaped on the way out and restored on
        // the way in.
        QTest::newRow("INI syntax inside")
            << u"a, b; c = \"d\" [e] #f"_s << u"@Variant(x) \\ line\nbreak"_s;
        // Leading and trailing blanks and the line feed must come back too, so the setters may not
        // trim.
        QTest::newRow("non-ASCII and blanks kept") << u"  Şükrü Çelik \n"_s << u"Ich glaube – “fest”. 🙏"_s;
        QTest::newRow("looks like a flag") << u"true"_s << u"12"_s;
    }

    void valuesSurviveARestart()
    {
        QFETCH(QString, name);
        QFETCH(QString, about);
        {
            // The block ends the life of the first store and its QSettings before the values are
            // read again below.
            const auto settings = openSettings();
            ProfileStore profile(settings.get());
            profile.setName(name);
            profile.setAbout(about);
            profile.setAutoSpeak(true);
            // Written through at once: another reader of the file sees the values already.
            const auto other = openSettings();
            QCOMPARE(other->value(ProfileStore::nameKey).toString(), name);
            QVERIFY(other->contains(ProfileStore::autoSpeakKey));
        }
        const auto settings = openSettings();
        ProfileStore profile(settings.get());
        QCOMPARE(profile.name(), name);
        QCOMPARE(profile.about(), about);
        QVERIFY(profile.autoSpeak());

        // Turning the flag off has to replace the stored true; skipping the write because false is
        // the default would bring true back.
        profile.setAutoSpeak(false);
        const auto again = openSettings();
        QVERIFY(!ProfileStore(again.get()).autoSpeak());
    }

    void storedFlagsAreRead_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QByteArray("true") << true;
        QTest::newRow("false") << QByteArray("false") << false;
        QTest::newRow("TRUE") << QByteArray("TRUE") << true;
        QTest::newRow("YES") << QByteArray("YES") << true;
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("other text") << QByteArray("maybe") << false;
        // QSettings reads an unquoted comma as a list separator, so this value arrives as a string
        // list and not as text, and counts as false.
        QTest::newRow("list") << QByteArray("true, false") << false;
    }

    void storedFlagsAreRead()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, expected);
        // QSettings keeps keys without a slash in the [General] section, and a dot does not
        // separate groups. The literal names must match autoSpeakKey and onboardedKey, or the rows
        // expecting true would read the default.
        writeIni("[General]\nprofile.autoSpeak=" + value + "\nuser.hasOnboarded=" + value + "\n");
        const auto settings = openSettings();
        QCOMPARE(ProfileStore(settings.get()).autoSpeak(), expected);
        QCOMPARE(OnboardingState(settings.get()).hasOnboarded(), expected);
    }

    void storedTextsOfOtherKindsReadEmpty()
    {
        const auto settings = openSettings();
        // A list of two has no single text, so the name reads as empty, whereas the number 42
        // converts cleanly and is read as "42".
        settings->setValue(ProfileStore::nameKey, QStringList { u"a"_s, u"b"_s });
        settings->setValue(ProfileStore::aboutKey, 42);
        ProfileStore profile(settings.get());
        QCOMPARE(profile.name(), QString());
        QCOMPARE(profile.about(), u"42"_s);
    }

    void everyAssignmentWritesButOnlyChangesNotify()
    {
        const auto settings = openSettings();
        ProfileStore profile(settings.get());
        QSignalSpy nameChanged(&profile, &ProfileStore::nameChanged);
        QSignalSpy hasNameChanged(&profile, &ProfileStore::hasNameChanged);
        QSignalSpy aboutChanged(&profile, &ProfileStore::aboutChanged);
        QSignalSpy autoSpeakChanged(&profile, &ProfileStore::autoSpeakChanged);

        // Equal to the defaults: written anyway, nobody notified.
        profile.setName(QString());
        profile.setAbout(QString());
        profile.setAutoSpeak(false);
        // contains() is used because value() would give an empty text both for a stored default
        // and for a key that was never written.
        QVERIFY(openSettings()->contains(ProfileStore::nameKey));
        QVERIFY(openSettings()->contains(ProfileStore::aboutKey));
        QVERIFY(openSettings()->contains(ProfileStore::autoSpeakKey));
        QCOMPARE(nameChanged.count() + aboutChanged.count() + autoSpeakChanged.count(), 0);

        // A name of blanks is kept as it is, but hasName() does not count it, so name changes
        // while hasName stays false and sends no signal.
        profile.setName(u" \n "_s);
        QCOMPARE(profile.name(), u" \n "_s);
        QVERIFY(!profile.hasName());
        QCOMPARE(nameChanged.count(), 1);
        QCOMPARE(hasNameChanged.count(), 0);

        profile.setName(u"Ana"_s);
        QVERIFY(profile.hasName());
        QCOMPARE(hasNameChanged.count(), 1);

        // Removes the key behind the store's back. The store still holds "Ana", so setting it
        // again is no change and nameChanged stays at 2, one for the blanks and one for "Ana", yet
        // the key must be written again.
        settings->remove(ProfileStore::nameKey);
        profile.setName(u"Ana"_s);
        QCOMPARE(openSettings()->value(ProfileStore::nameKey).toString(), u"Ana"_s);
        QCOMPARE(nameChanged.count(), 2);

        profile.setAutoSpeak(true);
        profile.setAutoSpeak(true);
        profile.setAbout(u"x"_s);
        profile.setAbout(u"x"_s);
        QCOMPARE(autoSpeakChanged.count(), 1);
        QCOMPARE(aboutChanged.count(), 1);
    }

    void onboardingGoesFromFalseToTrueOnce()
    {
        {
            const auto settings = openSettings();
            OnboardingState onboarding(settings.get());
            QSignalSpy changed(&onboarding, &OnboardingState::hasOnboardedChanged);
            onboarding.markOnboarded();
            QVERIFY(onboarding.hasOnboarded());
            QCOMPARE(changed.count(), 1);

            // Same idea as with the name: the second call restores the removed key but sends no
            // second signal, because the state was already true.
            settings->remove(OnboardingState::onboardedKey);
            onboarding.markOnboarded();
            QCOMPARE(changed.count(), 1);
            QVERIFY(openSettings()->contains(OnboardingState::onboardedKey));
        }
        const auto settings = openSettings();
        QVERIFY(OnboardingState(settings.get()).hasOnboarded());
    }
};

QTEST_GUILESS_MAIN(TestProfileStore)
#include "tst_profilestore.moc"
