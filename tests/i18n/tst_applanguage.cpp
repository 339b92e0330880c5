/*
 * Checks AppLanguage against expected values spelled out by hand: how a raw value, a language code
 * or the system's preferences lead to a language, and which names, voice and texts that language
 * then carries. Most checks are pairs: the function ending in _data fills a table, and Qt Test
 * runs the slot of the same name once per row, which fetches the columns by name. A new case is
 * therefore usually just a new row. The class has no fields, so the tests do not depend on each
 * other's order.
 */
#include "i18n/applanguage.h"

#include <QHash>
#include <QMetaEnum>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Expected texts are spelled as UTF-8 bytes so the check does not depend on how an editor
// saved this file.
QString utf8(const char* bytes)
{
    // Reads up to the terminating null, so the literals passed in must not hold a null byte of
    // their own.
    return QString::fromUtf8(bytes);
}

} // namespace

class TestAppLanguage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Pins the order of the languages: position in allCases(), number of the enumerator, raw value
    // and name in the meta-object must all agree. Putting a new language in the middle shifts the
    // later numbers and fails here.
    void casesAndRawValues()
    {
        const QList<AppLanguage> all = AppLanguage::allCases();
        const QStringList raw { u"english"_s, u"spanish"_s, u"portuguese"_s, u"french"_s, u"italian"_s,
            u"german"_s, u"turkish"_s };
        // Must come before the loop: QCOMPARE leaves the test when it fails, so raw[i] below
        // cannot run past the end of the shorter list.
        QCOMPARE(all.size(), raw.size());
        // fromType() compiles only for an enum registered with the meta-object system, which is
        // also what makes the names visible to QML.
        const QMetaEnum meta = QMetaEnum::fromType<AppLanguage::Value>();
        for (int i = 0; i < all.size(); ++i) {
            // The numbers have to run from 0 without gaps, because the loop index doubles as the
            // enumerator value in valueToKey(i) below.
            QCOMPARE(int(all[i].value()), i);
            QCOMPARE(all[i].rawValue(), raw[i]);
            // QML sees the enumerators by these names.
            QCOMPARE(QString::fromLatin1(meta.valueToKey(i)), raw[i]);
            // The round trip: the raw text must lead back to the language it came from.
            QCOMPARE(AppLanguage::fromRawValue(raw[i]), all[i]);
        }
        // Using the language as a hash key relies on its hash and its equality agreeing with each
        // other.
        QHash<AppLanguage, int> byLanguage;
        for (const AppLanguage& language : all)
            byLanguage.insert(language, int(language.value()));
        // A missing key would give 0, which is also the number of english. Looking up turkish
        // avoids that: its 6 can only come from the inserted entry.
        QCOMPARE(byLanguage.value(AppLanguage::turkish), 6);
    }

    // Near misses of valid raw values: other letter case, a language code, a space before or
    // after, the empty string and a German word for the language.
    void rawValueConstructionIsExact_data()
    {
        QTest::addColumn<QString>("raw");
        for (const char* raw : { "English", "en", "", "TURKISH", " turkish", "turkish ", "es", "deutsch" })
            QTest::newRow(raw) << QString::fromLatin1(raw);
    }

    // A raw value is matched as it stands, with no trimming and no case folding. Anything else
    // must give no language at all, not a default one.
    void rawValueConstructionIsExact()
    {
        QFETCH(QString, raw);
        QVERIFY(!AppLanguage::fromRawValue(raw));
    }

    // In the rows where the list should decide, the fallback locale has a different language from
    // the expected one, so an answer taken from the fallback by mistake shows up. The rows with an
    // empty or unusable first entry turn this round and expect the fallback's language.
    void currentFollowsFirstPreferredLanguage_data()
    {
        QTest::addColumn<QStringList>("preferred");
        QTest::addColumn<QLocale>("fallback");
        QTest::addColumn<AppLanguage>("expected");

        const QLocale english(QLocale::English, QLocale::UnitedStates);
        const QLocale german(QLocale::German, QLocale::Germany);
        const QLocale spanish(QLocale::Spanish, QLocale::Spain);
        QTest::newRow("Brazilian Portuguese")
            << QStringList { u"pt-BR"_s } << german << AppLanguage(AppLanguage::portuguese);
        QTest::newRow("European Portuguese")
            << QStringList { u"pt-PT"_s } << german << AppLanguage(AppLanguage::portuguese);
        // The region here is a number, not two letters, and must not get in the way of reading the
        // language. The second entry, en, plays no part.
        QTest::newRow("Latin-American Spanish")
            << QStringList { u"es-419"_s, u"en"_s } << german << AppLanguage(AppLanguage::spanish);
        QTest::newRow("British English")
            << QStringList { u"en-GB"_s, u"de"_s } << german << AppLanguage(AppLanguage::english);
        QTest::newRow("French Canada")
            << QStringList { u"fr-CA"_s } << english << AppLanguage(AppLanguage::french);
        QTest::newRow("Italian") << QStringList { u"it"_s } << english << AppLanguage(AppLanguage::italian);
        QTest::newRow("Swiss German")
            << QStringList { u"de-CH"_s } << english << AppLanguage(AppLanguage::german);
        QTest::newRow("Turkish") << QStringList { u"tr-TR"_s } << english
                                 << AppLanguage(AppLanguage::turkish);
        // An underscore before the region and an encoding after a dot must both be tolerated:
        // pt_BR.UTF-8 still reads as Portuguese.
        QTest::newRow("POSIX form with encoding")
            << QStringList { u"pt_BR.UTF-8"_s } << english << AppLanguage(AppLanguage::portuguese);
        // With a script between language and region, the language is still the first part of the
        // tag.
        QTest::newRow("script subtag")
            << QStringList { u"tr-Latn-TR"_s } << english << AppLanguage(AppLanguage::turkish);
        // Only the first entry counts. Chinese is a real language the app does not offer, so the
        // answer is english, although both the second entry and the fallback are Spanish.
        QTest::newRow("Chinese first")
            << QStringList { u"zh-Hans-CN"_s, u"es-ES"_s } << spanish << AppLanguage(AppLanguage::english);
        QTest::newRow("Dutch first") << QStringList { u"nl-NL"_s, u"es"_s } << spanish
                                     << AppLanguage(AppLanguage::english);
        // A language tag that Qt does not know still names a language, so it gives english and not
        // the Spanish fallback. Compare the private use entry below, which names none.
        QTest::newRow("language Qt lacks")
            << QStringList { u"tlh"_s } << spanish << AppLanguage(AppLanguage::english);
        // With no entries, the language of the fallback locale decides.
        QTest::newRow("empty list, German locale")
            << QStringList {} << german << AppLanguage(AppLanguage::german);
        // The C locale stands for no language of the app, so english is what is left.
        QTest::newRow("empty list, C locale")
            << QStringList {} << QLocale::c() << AppLanguage(AppLanguage::english);
        // C in the list names no language, so it is treated like a missing entry and the locale
        // decides.
        QTest::newRow("C entry, Spanish locale")
            << QStringList { u"C"_s } << spanish << AppLanguage(AppLanguage::spanish);
        QTest::newRow("empty entry, German locale")
            << QStringList { QString() } << german << AppLanguage(AppLanguage::german);
        // The entry names no usable language, so the fallback gives spanish. The Italian entry
        // behind it is not tried, otherwise the result would be italian.
        QTest::newRow("private use entry")
            << QStringList { u"x-klingon"_s, u"it"_s } << spanish << AppLanguage(AppLanguage::spanish);
        // The standard tag for an undetermined language also passes the choice on to the locale.
        QTest::newRow("undetermined entry")
            << QStringList { u"und"_s } << german << AppLanguage(AppLanguage::german);
        QTest::newRow("C entry, C locale")
            << QStringList { u"C"_s } << QLocale::c() << AppLanguage(AppLanguage::english);
    }

    void currentFollowsFirstPreferredLanguage()
    {
        QFETCH(QStringList, preferred);
        QFETCH(QLocale, fallback);
        QFETCH(AppLanguage, expected);
        // Comparing raw values instead of the objects makes a mismatch print the two language
        // names.
        QCOMPARE(AppLanguage::current(preferred, fallback).rawValue(), expected.rawValue());
    }

    // Without arguments, current() must equal the explicit call with the system's interface
    // languages and locale. No particular language is expected, so the test does not depend on the
    // settings of the machine.
    void currentReadsTheSystem()
    {
        const QLocale system = QLocale::system();
        QCOMPARE(AppLanguage::current(), AppLanguage::current(system.uiLanguages(), system));
    }

    // Unlike fromRawValue(), this lookup has no empty result: a code that is not in the table
    // gives english. Case matters here too, so ES falls through to english instead of matching es.
    void languageCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<AppLanguage>("expected");
        QTest::newRow("es") << u"es"_s << AppLanguage(AppLanguage::spanish);
        QTest::newRow("pt") << u"pt"_s << AppLanguage(AppLanguage::portuguese);
        QTest::newRow("fr") << u"fr"_s << AppLanguage(AppLanguage::french);
        QTest::newRow("it") << u"it"_s << AppLanguage(AppLanguage::italian);
        QTest::newRow("de") << u"de"_s << AppLanguage(AppLanguage::german);
        QTest::newRow("tr") << u"tr"_s << AppLanguage(AppLanguage::turkish);
        QTest::newRow("en") << u"en"_s << AppLanguage(AppLanguage::english);
        QTest::newRow("ES is not a code") << u"ES"_s << AppLanguage(AppLanguage::english);
        QTest::newRow("ja") << u"ja"_s << AppLanguage(AppLanguage::english);
    }

    void languageCodes()
    {
        QFETCH(QString, code);
        QFETCH(AppLanguage, expected);
        QCOMPARE(AppLanguage::fromLanguageCode(code).rawValue(), expected.rawValue());
    }

    // One row for each of the seven languages. The version sits at different places in the
    // sentence, inside it in most rows and at the very start in Turkish, so the text cannot be
    // built as a fixed beginning plus the number.
    void perLanguageTables_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("englishName");
        QTest::addColumn<QString>("voice");
        QTest::addColumn<QString>("bibleName");
        QTest::addColumn<QString>("bibleAbbreviation");
        QTest::addColumn<QString>("update");

        QTest::newRow("english") << AppLanguage(AppLanguage::english) << u"English"_s << u"en-US"_s
                                 << u"King James Version"_s << u"KJV"_s << u"Version 1.2.0 is available"_s;
        QTest::newRow("spanish") << AppLanguage(AppLanguage::spanish) << u"Spanish"_s << u"es-ES"_s
                                 << u"Reina-Valera 1960"_s << u"RVR1960"_s
                                 << utf8("La versi\xc3\xb3n 1.2.0 est\xc3\xa1 disponible");
        // There is one Portuguese for all regions: a system set to pt-PT, which current() maps to
        // portuguese, gets this Brazilian voice as well.
        QTest::newRow("portuguese") << AppLanguage(AppLanguage::portuguese) << u"Portuguese"_s << u"pt-BR"_s
                                    << utf8("Nova Vers\xc3\xa3o Internacional") << u"NVI"_s
                                    << utf8("A vers\xc3\xa3o 1.2.0 est\xc3\xa1 dispon\xc3\xadvel");
        QTest::newRow("french") << AppLanguage(AppLanguage::french) << u"French"_s << u"fr-FR"_s
                                << u"Louis Segond"_s << u"LSG"_s << u"La version 1.2.0 est disponible"_s;
        QTest::newRow("italian") << AppLanguage(AppLanguage::italian) << u"Italian"_s << u"it-IT"_s
                                 << u"Conferenza Episcopale Italiana"_s << u"CEI"_s
                                 << utf8("La versione 1.2.0 \xc3\xa8 disponibile");
        QTest::newRow("german") << AppLanguage(AppLanguage::german) << u"German"_s << u"de-DE"_s
                                << u"Lutherbibel 2017"_s << u"LUT"_s
                                << utf8("Version 1.2.0 ist verf\xc3\xbc"
                                        "gbar");
        QTest::newRow("turkish") << AppLanguage(AppLanguage::turkish) << u"Turkish"_s << u"tr-TR"_s
                                 << utf8("Kutsal Kitap Yeni \xc3\x87"
                                         "eviri")
                                 << utf8("Y\xc3\x87") << utf8("1.2.0 s\xc3\xbcr\xc3\xbcm\xc3\xbc mevcut");
    }

    void perLanguageTables()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, englishName);
        QFETCH(QString, voice);
        QFETCH(QString, bibleName);
        QFETCH(QString, bibleAbbreviation);
        QFETCH(QString, update);
        QCOMPARE(language.englishName(), englishName);
        QCOMPARE(language.speechVoiceLanguage(), voice);
        QCOMPARE(language.bibleTranslation().name, bibleName);
        QCOMPARE(language.bibleTranslation().abbreviation, bibleAbbreviation);
        QCOMPARE(language.updateAvailableText(u"1.2.0"_s), update);
        // The version goes in unchanged.
        QVERIFY(language.updateAvailableText(u"2.0 beta/1"_s).contains(u"2.0 beta/1"_s));
    }

    // The eight strings must stand in the order in which journalStrings() lists the fields, since
    // they are matched by position alone. Four languages are compared in full;
    // everyJournalRowIsFilled() samples the other three.
    void journalStrings_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QStringList>("strings");
        QTest::newRow("english") << AppLanguage(AppLanguage::english)
                                 << QStringList { u"Journal"_s, u"Gratitude"_s, u"Prayers"_s,
                                        u"What are you grateful for today?"_s,
                                        u"What would you like to pray for?"_s, u"Answered"_s,
                                        u"Nothing here yet."_s, u"What should I call you?"_s };
        // Some literals are split in two because a \x escape takes in every hex digit that
        // follows. In "gustar\xc3\xad" "a orar?" the letter a would otherwise become part of the
        // escape; the capital C after \xbf is split off for the same reason.
        QTest::newRow("spanish") << AppLanguage(AppLanguage::spanish)
                                 << QStringList { u"Diario"_s, u"Gratitud"_s, u"Oraciones"_s,
                                        utf8("\xc2\xbfPor qu\xc3\xa9 est\xc3\xa1s agradecido hoy?"),
                                        utf8("\xc2\xbfPor qu\xc3\xa9 te gustar\xc3\xad"
                                             "a orar?"),
                                        u"Respondida"_s, utf8("A\xc3\xban no hay nada."),
                                        utf8("\xc2\xbf"
                                             "C\xc3\xb3mo te llamo?") };
        // The bytes \xe2\x80\x99 are the curved apostrophe, so a straight one in the app's text
        // fails the comparison.
        QTest::newRow("french") << AppLanguage(AppLanguage::french)
                                << QStringList { u"Journal"_s, u"Gratitude"_s, utf8("Pri\xc3\xa8res"),
                                       utf8(
                                           "De quoi \xc3\xaates-vous reconnaissant aujourd\xe2\x80\x99hui ?"),
                                       u"Pour quoi aimeriez-vous prier ?"_s,
                                       utf8("Exauc\xc3\xa9"
                                            "e"),
                                       utf8("Rien ici pour l\xe2\x80\x99instant."),
                                       u"Comment dois-je vous appeler ?"_s };
        QTest::newRow("turkish") << AppLanguage(AppLanguage::turkish)
                                 << QStringList { utf8("G\xc3\xbcnl\xc3\xbck"), utf8("\xc5\x9e\xc3\xbckran"),
                                        u"Dualar"_s,
                                        utf8("Bug\xc3\xbcn ne i\xc3\xa7in \xc5\x9f\xc3\xbckrediyorsun?"),
                                        utf8("Ne i\xc3\xa7in dua etmek istersin?"), utf8("Cevapland\xc4\xb1"),
                                        utf8("Burada hen\xc3\xbcz bir \xc5\x9f"
                                             "ey yok."),
                                        utf8("Sana nas\xc4\xb1l hitap edeyim?") };
    }

    void journalStrings()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QStringList, strings);
        const AppLanguage::JournalStrings s = language.journalStrings();
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the commas in the list would split it into several macro arguments.
        QCOMPARE((QStringList { s.title, s.gratitude, s.prayers, s.gratitudePlaceholder, s.prayerPlaceholder,
                     s.answered, s.empty, s.namePrompt }),
            strings);
    }

    // Goes through allCases(), so a language added later is checked for blanks here even if nobody
    // writes a row for it above.
    void everyJournalRowIsFilled()
    {
        for (const AppLanguage& language : AppLanguage::allCases()) {
            const AppLanguage::JournalStrings s = language.journalStrings();
            // Comparing with the trimmed text also rejects a stray space or line break at either
            // end. The failure message names the language, not the field.
            for (const QString& text : { s.title, s.gratitude, s.prayers, s.gratitudePlaceholder,
                     s.prayerPlaceholder, s.answered, s.empty, s.namePrompt })
                QVERIFY2(!text.isEmpty() && text == text.trimmed(), qPrintable(language.rawValue()));
        }
        // One string each for the languages without a full row, each from a different field.
        QCOMPARE(AppLanguage(AppLanguage::portuguese).journalStrings().title, utf8("Di\xc3\xa1rio"));
        QCOMPARE(AppLanguage(AppLanguage::italian).journalStrings().answered, u"Esaudita"_s);
        QCOMPARE(AppLanguage(AppLanguage::german).journalStrings().prayerPlaceholder,
            utf8("Wof\xc3\xbcr m\xc3\xb6"
                 "chtest du beten?"));
    }
};

// Runs with a core application only, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestAppLanguage)
#include "tst_applanguage.moc"
