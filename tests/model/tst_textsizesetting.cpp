/*
 * Checks that a text size step is read from an INI file, turned into a scale factor and written
 * back when chosen. The tests share one temporary folder, which init() replaces before each of
 * them, and reach the settings file through openSettings(). A restart is played by opening a
 * second QSettings on the same path and building a new TextSizeSetting on it. Stored text that
 * matches no step must fall back to Default with scale 1.0.
 */
#include "model/textsizesetting.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class TestTextSizeSetting : public QObject {
    Q_OBJECT

    QString settingsPath() const { return m_dir->filePath(QStringLiteral("OrisonaDesk.conf")); }
    // A separate QSettings on the same file sees only what was written to disk: a restart.
    std::unique_ptr<QSettings> openSettings() const
    {
        return std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }

    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    // Qt Test calls this before every test function and every data row, so a value stored by one
    // row cannot reach the next. Assigning the new folder destroys the previous one, which deletes
    // it from disk.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void freshInstallIsDefaultAndWritesNothing()
    {
        // Declared before the setting, which gets only a raw pointer, so that it is destroyed
        // after it.
        const auto settings = openSettings();
        TextSizeSetting setting(settings.get());
        QCOMPARE(setting.step(), TextSizeSetting::Default);
        QCOMPARE(setting.scale(), 1.0);
        QVERIFY(!QFile::exists(settingsPath()));
    }

    // What a stored value reads back as after a restart; anything unknown is the default.
    void storedValueReadsBack_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<TextSizeSetting::Step>("step");
        QTest::addColumn<qreal>("scale");
        QTest::newRow("small") << u"small"_s << TextSizeSetting::Small << 0.9;
        QTest::newRow("default") << u"default"_s << TextSizeSetting::Default << 1.0;
        QTest::newRow("large") << u"large"_s << TextSizeSetting::Large << 1.15;
        QTest::newRow("larger") << u"larger"_s << TextSizeSetting::Larger << 1.3;
        // Matching is case-sensitive: "Larger" is not "larger".
        QTest::newRow("other case") << u"Larger"_s << TextSizeSetting::Default << 1.0;
        QTest::newRow("unknown") << u"huge"_s << TextSizeSetting::Default << 1.0;
        QTest::newRow("a number") << u"3"_s << TextSizeSetting::Default << 1.0;
        QTest::newRow("empty") << QString() << TextSizeSetting::Default << 1.0;
    }
    void storedValueReadsBack()
    {
        QFETCH(QString, stored);
        QFETCH(TextSizeSetting::Step, step);
        QFETCH(qreal, scale);
        // The temporary QSettings is destroyed at the end of this statement, which flushes the
        // value before the file is opened again below.
        openSettings()->setValue(TextSizeSetting::textSizeKey, stored);
        const auto settings = openSettings();
        TextSizeSetting setting(settings.get());
        QCOMPARE(setting.step(), step);
        QCOMPARE(setting.scale(), scale);
    }

    // Every choice is on disk at once and survives a restart; the signal fires on changes only.
    void choiceIsWrittenThroughAndSurvivesARestart()
    {
        const auto settings = openSettings();
        TextSizeSetting setting(settings.get());
        QSignalSpy changed(&setting, &TextSizeSetting::stepChanged);
        // A fresh setting starts at Default, so the list must not begin with it, and neighbours
        // must differ. Each of the four calls is then a real change and the spy counts 4.
        const QList<TextSizeSetting::Step> steps { TextSizeSetting::Larger, TextSizeSetting::Small,
            TextSizeSetting::Large, TextSizeSetting::Default };
        for (const TextSizeSetting::Step step : steps) {
            setting.setStep(step);
            QCOMPARE(openSettings()->value(TextSizeSetting::textSizeKey).toString(),
                TextSizeSetting::rawValue(step));
            const auto restarted = openSettings();
            QCOMPARE(TextSizeSetting(restarted.get()).step(), step);
        }
        QCOMPARE(changed.count(), steps.size());
        // Default is already the current step after the loop, so the count stays at 4.
        setting.setStep(TextSizeSetting::Default);
        QCOMPARE(changed.count(), steps.size());
        // A value from outside the four steps is refused and changes nothing.
        setting.setStep(TextSizeSetting::Step(7));
        QCOMPARE(setting.step(), TextSizeSetting::Default);
        QCOMPARE(openSettings()->value(TextSizeSetting::textSizeKey).toString(), u"default"_s);
    }

    void labelsInOrder()
    {
        // The extra parentheses keep the macro from splitting the list at its commas.
        QCOMPARE(TextSizeSetting::labels(),
            (QStringList { u"Small"_s, u"Default"_s, u"Large"_s, u"Larger"_s }));
    }
};

QTEST_GUILESS_MAIN(TestTextSizeSetting)
#include "tst_textsizesetting.moc"
