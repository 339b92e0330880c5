/*
 * Checks how ScriptureStore finds Bible references in running text and turns them into cards with
 * a reference, a passage text and a translation label. The larger tests are data-driven: a `_data`
 * slot lists inputs with expected results, and the slot named without that suffix runs once per
 * row. The Spanish and written-form rows name passages by position, and their expected text is
 * read from the shipped JSON apart from the store. The slots share one store, loaded before the
 * first test, while Bibles for languages without a shipped text are built when first asked for and
 * kept. The last two tests hold resolveBook against a plain regular expression search of the same
 * prefix.
 */
#include "scripture/scripturestore.h"
#include "scripturefixtures.h"
#include "scripture/regexview.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Keeps the order and the duplicates of the cards, so one comparison with a string list checks
// number, order and spelling together.
QStringList referencesOf(const QList<VerifiedVerse>& verses)
{
    QStringList result;
    for (const VerifiedVerse& verse : verses)
        result.append(verse.reference);
    return result;
}

} // namespace

// Qt Test runs only private slots that return void and take no arguments. That is why helpers such
// as spanishPassage and bibleFor can stand among the slots without being run as tests. A new test
// needs both properties, and its row supplier must carry the same name plus `_data`.
class TestVerseVerification : public QObject {
    Q_OBJECT

private:
    // Shared by the tests, so the shipped texts are not read again for each row. fixtureBible
    // builds its own store instead, because it needs other content.
    ScriptureStore m_store { ScriptureStore::mainBundle() };
    // The King James text read with another language's names and separators.
    QHash<AppLanguage, ScriptureStore::Bible> m_named;

    // The iterator is dereferenced without a check, so English must be loaded. initTestCase
    // asserts that, and Qt Test runs no test function once initTestCase has failed.
    const ScriptureStore::Bible& bible()
    {
        m_store.loadIfNeeded();
        return *m_store.bibles().constFind(AppLanguage::english);
    }
    // The book is a zero-based index, while chapter and verse are counted from 1 as in print:
    // verse(42, 3, 16) reads books[42][2][15], which is John 3:16. The numbers must name a verse
    // that exists, as nothing here checks them.
    QString verse(int book, int chapter, int verse) { return bible().books[book][chapter - 1][verse - 1]; }

private Q_SLOTS:
    // A failure here stops the whole run, which is better than each later test failing on a
    // missing text. Only English is asserted; the Spanish tests rely on the same load.
    void initTestCase()
    {
        m_store.loadIfNeeded();
        QVERIFY(m_store.bibles().contains(AppLanguage::english));
    }

    // Each row gives a text and the references expected from it, in the order they appear. An
    // empty list means that the text must give no card at all.
    void references_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        using L = QStringList;

        QTest::newRow("in parentheses with the label")
            << u"For God so loved the world (John 3:16 KJV)."_s << L { u"John 3:16"_s };
        QTest::newRow("numbered book") << u"God is love (1 John 4:8)."_s << L { u"1 John 4:8"_s };
        QTest::newRow("three-word name")
            << u"Revelation of John 21:4"_s << L { u"Revelation of John 21:4"_s };
        QTest::newRow("four-word name")
            << u"Read Acts of the Apostles 2:38."_s << L { u"Acts of the Apostles 2:38"_s };
        QTest::newRow("longest tail wins") << u"Song of Solomon 2:1"_s << L { u"Song of Solomon 2:1"_s };
        // Words before the name must fall away one by one until a book remains: "the book of
        // Romans" names none, "Romans" does.
        QTest::newRow("tail of ordinary words")
            << u"the words the book of Romans 8:28"_s << L { u"Romans 8:28"_s };
        QTest::newRow("3 John") << u"3 John 1:4"_s << L { u"3 John 1:4"_s };
        // The reference is put together anew and not cut out of the text, so the missing space
        // appears in the result.
        QTest::newRow("no space before the chapter") << u"See John3:16"_s << L { u"John 3:16"_s };
        // English book numbers run from 1 to 3, so the 4 is passed over and the plain gospel is
        // cited.
        QTest::newRow("digit above 3 is not part of the name") << u"4 John 1:1"_s << L { u"John 1:1"_s };
        QTest::newRow("roman numeral") << u"II Samuel 7:12"_s << L { u"II Samuel 7:12"_s };

        // This and the next three rows write one range in four ways. Hyphen and en dash, with or
        // without spaces, all come out as a closed-up hyphen.
        QTest::newRow("hyphen range") << u"Psalm 23:1-3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("en dash range") << u"Psalm 23:1–3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("spaced range") << u"Psalm 23:1 - 3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("spaced en dash range") << u"Psalm 23:1 –3"_s << L { u"Psalm 23:1-3"_s };
        // An em dash usually starts a new clause, so the 3 after it is not taken as a range end
        // and only verse 1 is cited.
        QTest::newRow("em dash is no range sign") << u"Psalm 23:1—3"_s << L { u"Psalm 23:1"_s };
        // John 3 has 36 verses. The reference still shows the 99 that was written, while the
        // passage text stops at verse 36, as passageTexts checks.
        QTest::newRow("range past the chapter's end keeps its end")
            << u"John 3:16-99"_s << L { u"John 3:16-99"_s };
        // An end that does not lie after the start is dropped and the first verse kept, so a bad
        // range still gives a card.
        QTest::newRow("end lower than start") << u"John 3:16-5"_s << L { u"John 3:16"_s };
        QTest::newRow("end equal to start") << u"John 3:16-16"_s << L { u"John 3:16"_s };
        QTest::newRow("leading zeros dropped") << u"Psalm 023:01"_s << L { u"Psalm 23:1"_s };
        // A number is read whole: one with a fourth digit is no chapter or verse (never its first
        // three digits, a passage the reply did not cite), and a range end of four digits no range.
        QTest::newRow("four-digit verse") << u"Psalm 119:1760"_s << L {};
        // Psalm 119 has 176 verses, so the first three digits here (105) and in the row before
        // (176) both name real verses. A reader that stopped after three digits would give a card
        // in either row.
        QTest::newRow("four-digit verse, three-digit prefix exists") << u"Psalm 119:1050"_s << L {};
        // A rejected number must not end the search: the reading goes on behind it and finds the
        // next reference.
        QTest::newRow("four-digit verse, later reference kept")
            << u"Psalm 119:1760 and John 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("four-digit range end") << u"John 3:16-1000"_s << L { u"John 3:16"_s };
        QTest::newRow("four-digit spaced range end") << u"John 3:16 – 1000"_s << L { u"John 3:16"_s };
        QTest::newRow("three-digit range end") << u"Psalm 119:175-176"_s << L { u"Psalm 119:175-176"_s };

        // Here the trap lies on the left side: the last three digits, 119, are a real chapter and
        // must not be picked out of 1119.
        QTest::newRow("four-digit chapter") << u"Psalm 1119:1"_s << L {};
        // Each of these emoji takes two UTF-16 units in a QString. The row shows that positions
        // stay right before, between and after them.
        QTest::newRow("characters outside the BMP before")
            << u"🙏 Read John 3:16 🙏 and Psalm 23:1 🙏"_s << L { u"John 3:16"_s, u"Psalm 23:1"_s };
        // One card per passage, the first spelling shown.
        QTest::newRow("one passage under two names")
            << u"Psalm 23:1 and Psalms 23:1"_s << L { u"Psalm 23:1"_s };
        QTest::newRow("duplicate dropped") << u"John 3:16 … again John 3:16"_s << L { u"John 3:16"_s };
        // Letter case does not matter for finding the book or for spotting a duplicate, yet the
        // reference keeps the capitals as written.
        QTest::newRow("one passage in two letter cases")
            << u"JOHN 3:16 and John 3:16"_s << L { u"JOHN 3:16"_s };
        // Both ends come down to verse 36, so the two are one passage. Duplicates are therefore
        // judged by the verses reached and not by the written reference.
        QTest::newRow("one passage, range end past the chapter written two ways")
            << u"John 3:35-36 and John 3:35-99"_s << L { u"John 3:35-36"_s };
        QTest::newRow("lower-case name kept") << u"as john 3:16 says"_s << L { u"john 3:16"_s };
        QTest::newRow("1 John and John are different books")
            << u"1 John 4:8; John 4:8"_s << L { u"1 John 4:8"_s, u"John 4:8"_s };
        // Five valid references go in and the fifth, Jude 1:25, is left out.
        QTest::newRow("four at most")
            << u"Genesis 1:1, Exodus 20:3, John 3:16, Romans 8:28 and Jude 1:25"_s
            << L { u"Genesis 1:1"_s, u"Exodus 20:3"_s, u"John 3:16"_s, u"Romans 8:28"_s };
        // The limit applies after filtering. The repeated Genesis 1:1, the time, the unknown book
        // and the missing verse John 3:99 use up no place, so Romans 8:28 still comes in as the
        // fourth card and Jude 1:25 is cut off.
        QTest::newRow("skipped references do not count toward four")
            << u"Genesis 1:1, Genesis 1:1, at 10:30, Exodus 20:3, Hezekiah 1:1, John 3:99, John 3:16, "
               "Romans 8:28, Jude 1:25"_s
            << L { u"Genesis 1:1"_s, u"Exodus 20:3"_s, u"John 3:16"_s, u"Romans 8:28"_s };

        // The word before the number is read as a possible book name. "at" names none, which is
        // what keeps times of day out.
        QTest::newRow("time of day") << u"Meet me at 10:30 tomorrow."_s << L {};
        QTest::newRow("time of day at the start") << u"10:30 is early."_s << L {};
        QTest::newRow("word that names no book") << u"Read chapter 3:16"_s << L {};
        // The English names have no such short form, in contrast to the Spanish rows further down,
        // where "1Co" and "Jn." are read.
        QTest::newRow("abbreviation") << u"Gen 1:1"_s << L {};
        // John has 21 chapters, so a known book is not enough: the chapter must exist as well.
        QTest::newRow("chapter that does not exist, later one kept")
            << u"John 22:1 and Romans 8:28"_s << L { u"Romans 8:28"_s };
        QTest::newRow("verse that does not exist") << u"John 3:37"_s << L {};
        // Verses count from 1, and a zero let through would turn into index -1.
        QTest::newRow("verse 0") << u"John 3:0"_s << L {};
        QTest::newRow("no reference") << u"Peace be with you."_s << L {};
        QTest::newRow("empty") << QString() << L {};

        // A reference at the start of a line, after a tab or after several line breaks.
        QTest::newRow("line start after a colon")
            << u"Remember these words:\nJohn 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("line start after words") << u"Let us read\nJohn 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("line start, numbered book")
            << u"Read this:\n\n1 John 4:8"_s << L { u"1 John 4:8"_s };
        // A line break counts as any other white space inside a name, and the reference joins the
        // pieces with one space.
        QTest::newRow("digit and name on two lines") << u"1\nJohn 4:8"_s << L { u"1 John 4:8"_s };
        QTest::newRow("name broken over lines")
            << u"Song\nof Solomon 2:1"_s << L { u"Song of Solomon 2:1"_s };
        QTest::newRow("after a tab") << u"Verse:\tRomans 8:28"_s << L { u"Romans 8:28"_s };
        QTest::newRow("CRLF") << u"Read\r\nPsalm 23:1"_s << L { u"Psalm 23:1"_s };
        // The list signs "-" and "*" in front of a name must not become part of it, nor may the
        // dash be taken for a range sign.
        QTest::newRow("list of lines") << u"Some verses:\n- John 3:16\n- Romans 8:28\n* Psalm 23:1-3\n"_s
                                       << L { u"John 3:16"_s, u"Romans 8:28"_s, u"Psalm 23:1-3"_s };
    }

    // The list is compared first, so a wrong or missing card shows up as a readable difference.
    // The loop then checks only that a labelled text is there; passageTexts compares the wording.
    void references()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        const QList<VerifiedVerse> verses = m_store.verifiedVerses(text, AppLanguage::english);
        QCOMPARE(referencesOf(verses), expected);
        for (const VerifiedVerse& verse : verses) {
            QCOMPARE(verse.translation, u"KJV"_s);
            QVERIFY(!verse.text.isEmpty());
        }
    }

    // Looks at the verse text where references() looks at the reference, since a right label could
    // still stand over the wrong verses.
    void passageTexts()
    {
        const auto texts = [this](const QString& reply) {
            QStringList result;
            for (const VerifiedVerse& verse : m_store.verifiedVerses(reply, AppLanguage::english))
                result.append(verse.text);
            return result;
        };
        QCOMPARE(texts(u"John 3:16"_s), QStringList { verse(42, 3, 16) });
        // The expected text is joined by hand with single spaces, so the way verifiedVerses joins
        // verses is under test too. Index 18 is Psalms.
        const QString psalm = verse(18, 23, 1) + u' ' + verse(18, 23, 2) + u' ' + verse(18, 23, 3);
        QCOMPARE(texts(u"Psalm 23:1 - 3"_s), QStringList { psalm });
        // A dropped range end must shorten the text as well as the reference: here and in the next
        // line just the first verse remains.
        QCOMPARE(texts(u"Psalm 23:1—3"_s), QStringList { verse(18, 23, 1) });
        QCOMPARE(texts(u"John 3:16-5"_s), QStringList { verse(42, 3, 16) });

        // 16-99 runs to the chapter's last verse (36), single spaces between.
        QStringList tail;
        for (int v = 16; v <= 36; ++v)
            tail.append(verse(42, 3, v));
        QCOMPARE(texts(u"John 3:16-99"_s), QStringList { tail.join(u' ') });
    }

    // Reading the same reply twice gives cards with equal reference and text but different ids,
    // and equality takes the id into account. Code that compares cards from two calls will
    // therefore find them different, while a copy keeps the id and stays equal.
    void eachValueHasItsOwnId()
    {
        const QString reply = u"John 3:16 and Romans 8:28"_s;
        const QList<VerifiedVerse> first = m_store.verifiedVerses(reply, AppLanguage::english);
        const QList<VerifiedVerse> second = m_store.verifiedVerses(reply, AppLanguage::english);
        QCOMPARE(first.size(), 2);
        QCOMPARE(second.size(), 2);
        QVERIFY(!first[0].id.isNull());
        QVERIFY(first[0].id != first[1].id);
        for (int i = 0; i < 2; ++i) {
            QVERIFY(first[i].id != second[i].id);
            QCOMPARE(first[i].reference, second[i].reference);
            QCOMPARE(first[i].text, second[i].text);
            // Reference and text were just found equal, so this holds only because the ids differ.
            QVERIFY(!(first[i] == second[i]));
            VerifiedVerse copy = first[i];
            QCOMPARE(copy, first[i]);
        }
    }

    // A Spanish passage as the shipped file holds it, read with Qt's own JSON reader: verses
    // `first`…`last` of a chapter joined by one space.
    static QString spanishPassage(int book, int chapter, int first, int last)
    {
        // The lambda runs on the first call only; later rows reuse the parsed array and do not
        // read the file again.
        static const QJsonArray books = [] {
            QFile file(ScriptureStore::mainBundle() + u"/bible_es_rv1909.json"_s);
            return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
        }();
        // The file is an array of books, each an object whose "c" holds chapters, each an array of
        // verse strings. Book 42, chapter 3, verse 16 is thus element 42, then "c", then elements
        // 2 and 15.
        const QJsonArray verses = books[book].toObject()[u"c"_s].toArray()[chapter - 1].toArray();
        QStringList texts;
        // `last` counts in and must exist in the chapter. Rows whose written end lies beyond the
        // chapter pass the real end, such as 36 for "Juan 3:16-99".
        for (int v = first; v <= last; ++v)
            texts.append(verses[v - 1].toString());
        return texts.join(u' ');
    }

    // Spanish replies → their cards: reference as written, the RV1909 text, its label.
    void spanishReplies_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("references");
        // Book index, chapter, first and last verse of each card's passage.
        QTest::addColumn<QList<QList<int>>>("passages");
        using L = QStringList;
        using P = QList<QList<int>>;

        QTest::newRow("in parentheses")
            << u"Porque de tal manera amó Dios al mundo (Juan 3:16)."_s << L { u"Juan 3:16"_s }
            << P { { 42, 3, 16, 16 } };
        // "El" is dropped as no part of the name. The expected text is the verse as the file holds
        // it, so anything the file puts into verse 1 must come through unchanged.
        QTest::newRow("range, title kept in verse 1")
            << u"El Salmo 23:1-3 dice que el Señor es nuestro pastor."_s << L { u"Salmo 23:1-3"_s }
            << P { { 18, 23, 1, 3 } };
        QTest::newRow("numbered book and en dash")
            << u"Lee 1 Corintios 13:4–7 con calma."_s << L { u"1 Corintios 13:4-7"_s } << P { { 45, 13, 4, 7 } };
        QTest::newRow("abbreviation glued to the digit") << u"(1Co 13:4)"_s << L { u"1Co 13:4"_s }
                                                         << P { { 45, 13, 4, 4 } };
        QTest::newRow("four-word name")
            << u"Hechos de los Apóstoles 2:38"_s << L { u"Hechos de los Apóstoles 2:38"_s }
            << P { { 43, 2, 38, 38 } };
        // Names match without regard to accents or capitals, but the reference repeats what was
        // written and does not correct "Genesis" to "Génesis".
        QTest::newRow("accent left out, capitals")
            << u"Genesis 1:1 y APOCALIPSIS 21:4"_s << L { u"Genesis 1:1"_s, u"APOCALIPSIS 21:4"_s }
            << P { { 0, 1, 1, 1 }, { 65, 21, 4, 4 } };
        // Spanish text also writes the verse after a comma or a period. The sign is carried into
        // the reference and not turned into a colon.
        QTest::newRow("comma and period separators kept as written")
            << u"Juan 3,16 y Romanos 8.28"_s << L { u"Juan 3,16"_s, u"Romanos 8.28"_s }
            << P { { 42, 3, 16, 16 }, { 44, 8, 28, 28 } };
        QTest::newRow("one passage with two separators gives one card")
            << u"Juan 3:16 … Juan 3,16"_s << L { u"Juan 3:16"_s } << P { { 42, 3, 16, 16 } };
        // English book names are also understood here, but the card carries the Spanish verses and
        // label.
        QTest::newRow("English name in a Spanish reply")
            << u"Philippians 4:6-7"_s << L { u"Philippians 4:6-7"_s } << P { { 49, 4, 6, 7 } };
        QTest::newRow("1 Juan and Juan are different books")
            << u"1 Juan 4:8; Juan 4:8"_s << L { u"1 Juan 4:8"_s, u"Juan 4:8"_s }
            << P { { 61, 4, 8, 8 }, { 42, 4, 8, 8 } };
        // This belongs with "Jonás 1:17" below: the verse that the King James text numbers 1:17 is
        // 2:1 in this edition. Whether a verse exists must be asked of the Spanish text, or the
        // first would be refused and the second accepted.
        QTest::newRow("Jonah 2:1 as the 1909 edition numbers it")
            << u"Jonás 2:1"_s << L { u"Jonás 2:1"_s } << P { { 31, 2, 1, 1 } };
        QTest::newRow("range past the chapter's end")
            << u"Juan 3:16-99"_s << L { u"Juan 3:16-99"_s } << P { { 42, 3, 16, 36 } };

        // The mended edge cases, in Spanish: a number is read whole, a passage must exist.
        QTest::newRow("four-digit verse") << u"Salmos 119:1760"_s << L {} << P {};
        QTest::newRow("four-digit verse, later reference kept")
            << u"Salmos 119:1760 y Juan 3:16"_s << L { u"Juan 3:16"_s } << P { { 42, 3, 16, 16 } };
        QTest::newRow("four-digit range end")
            << u"Juan 3:16-1000"_s << L { u"Juan 3:16"_s } << P { { 42, 3, 16, 16 } };
        QTest::newRow("four-digit chapter") << u"Salmos 1119:1"_s << L {} << P {};
        QTest::newRow("chapter that does not exist, later one kept")
            << u"Juan 22:1 y Romanos 8:28"_s << L { u"Romanos 8:28"_s } << P { { 44, 8, 28, 28 } };
        QTest::newRow("verse that does not exist") << u"Juan 3:37"_s << L {} << P {};
        QTest::newRow("verse the 1909 edition numbers in the next chapter") << u"Jonás 1:17"_s << L {} << P {};

        QTest::newRow("time of day") << u"Nos vemos a las 10:30 mañana."_s << L {} << P {};
        QTest::newRow("word that names no book") << u"Lee el capítulo 3:16"_s << L {} << P {};
        // A letter directly before the name rules it out, accented or not. The English look-up
        // differs: in bookResolution_data "éJohn" still gives John.
        QTest::newRow("letters glued to the name") << u"xJuan 3:16 éJuan 3:16"_s << L {} << P {};
        // Only Spanish and English names are tried for a Spanish reply, so a third language's
        // spelling finds nothing.
        QTest::newRow("Portuguese name") << u"João 3:16"_s << L {} << P {};
        QTest::newRow("semicolon is no separator") << u"Juan 3;16"_s << L {} << P {};
        QTest::newRow("four at most")
            << u"Génesis 1:1, Éxodo 20:3, Juan 3:16, Romanos 8:28 y Judas 1:25"_s
            << L { u"Génesis 1:1"_s, u"Éxodo 20:3"_s, u"Juan 3:16"_s, u"Romanos 8:28"_s }
            << P { { 0, 1, 1, 1 }, { 1, 20, 3, 3 }, { 42, 3, 16, 16 }, { 44, 8, 28, 28 } };
    }

    // Comparing the references first also protects the loop: QCOMPARE leaves the function on a
    // mismatch, so passages[i] is read only when the cards match the row. Each row must list as
    // many passages as references.
    void spanishReplies()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, references);
        QFETCH(QList<QList<int>>, passages);
        const QList<VerifiedVerse> verses = m_store.verifiedVerses(text, AppLanguage::spanish);
        QCOMPARE(referencesOf(verses), references);
        for (qsizetype i = 0; i < verses.size(); ++i) {
            const QList<int>& p = passages[i];
            QCOMPARE(verses[i].text, spanishPassage(p[0], p[1], p[2], p[3]));
            // Without this check, an empty card text would pass if the expected passage were empty
            // too.
            QVERIFY(!verses[i].text.isEmpty());
            QCOMPARE(verses[i].translation, u"RV1909"_s);
        }
    }

    // A passage of a shipped text read with Qt's own JSON reader: from `verse` of `chapter`
    // to `endVerse` of `endChapter`, joined by one space.
    static QString shippedPassage(const QString& resource, const QList<int>& p)
    {
        // Parsed files are kept by resource name for the whole run. A file that cannot be opened
        // is stored as an empty array and not tried again.
        static QHash<QString, QJsonArray> texts;
        if (!texts.contains(resource)) {
            QFile file(ScriptureStore::mainBundle() + u'/' + resource + u".json"_s);
            texts.insert(resource,
                file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray());
        }
        const QJsonArray chapters = texts[resource][p[0]].toObject()[u"c"_s].toArray();
        QStringList verses;
        for (int c = p[1]; c <= p[3]; ++c) {
            const QJsonArray chapter = chapters[c - 1].toArray();
            // Only the first chapter starts at the given verse and only the last stops at one;
            // chapters between run from 1 to their end. For { 0, 1, 31, 2, 3 } chapter 1 gives
            // verse 31, its last, and chapter 2 gives verses 1 to 3, four verses in all. With one
            // chapter, both limits apply to it.
            for (int v = c == p[1] ? p[2] : 1; v <= (c == p[3] ? p[4] : chapter.size()); ++v)
                verses.append(chapter[v - 1].toString());
        }
        return verses.join(u' ');
    }

    // The Bible a language reads: its shipped text, or the King James text with its names.
    const ScriptureStore::Bible& bibleFor(AppLanguage language)
    {
        // Loading must come first: in a store not yet loaded, a shipped language would look
        // missing and get the King James text.
        m_store.loadIfNeeded();
        if (m_store.bibles().contains(language))
            return *m_store.bibles().constFind(language);
        // Built once per language and kept outside the store, so that otherLanguagesGiveNothing
        // still finds the store without that language. The reference returned points into m_named,
        // and a later insert may move its entries, so use it before asking for another language.
        if (!m_named.contains(language))
            m_named.insert(language, *m_store.loadBible(u"bible_en_kjv"_s, u"KJV"_s, language));
        return m_named[language];
    }

    // Written forms → passage, one block per language: numbered books in the language's forms,
    // passages across chapters, one card per passage. Passages are book index, chapter, verse,
    // end chapter, end verse.
    void writtenForms_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("references");
        QTest::addColumn<QList<QList<int>>>("passages");
        using L = QStringList;
        using P = QList<QList<int>>;
        // The language goes into the row's tag because tags such as "1ª" and "II" occur under
        // several languages and would otherwise clash.
        const auto row = [](AppLanguage::Value language, const char* tag, const QString& text, const L& references,
                             const P& passages) {
            QTest::addRow("%s: %s", qPrintable(AppLanguage(language).rawValue()), tag)
                << AppLanguage(language) << text << references << passages;
        };
        // A single verse is written as a passage that ends where it starts. The three are shared
        // because many languages spell these same verses.
        const P john4_8 { { 61, 4, 8, 4, 8 } };
        const P cor5_17 { { 46, 5, 17, 5, 17 } };
        const P thirdJohn1_4 { { 63, 1, 4, 1, 4 } };

        using enum AppLanguage::Value;
        row(english, "roman numeral", u"(I John 4:8)"_s, L { u"I John 4:8"_s }, john4_8);
        row(english, "ordinal word", u"First John 4:8"_s, L { u"First John 4:8"_s }, john4_8);
        row(english, "ordinal digit", u"1st John 4:8"_s, L { u"1st John 4:8"_s }, john4_8);
        row(english, "digit glued", u"1John 4:8"_s, L { u"1John 4:8"_s }, john4_8);
        // "1. " before a name that is a book on its own numbers a list's item.
        row(english, "numbered list", u"Verses on love:\n1. John 3:16\n2. Romans 8:38-39\n3. Psalm 23:1"_s,
            L { u"John 3:16"_s, u"Romans 8:38-39"_s, u"Psalm 23:1"_s },
            P { { 42, 3, 16, 3, 16 }, { 44, 8, 38, 8, 39 }, { 18, 23, 1, 23, 1 } });
        // "Corinthians" alone names no book, so the digit must belong to the name. In the list
        // above, "John" is a book by itself and the "1." is dropped.
        row(english, "digit and period before a name only numbered books have", u"1. Corinthians 13:4"_s,
            L { u"1. Corinthians 13:4"_s }, P { { 45, 13, 4, 13, 4 } });
        row(english, "II", u"II Corinthians 5:17"_s, L { u"II Corinthians 5:17"_s }, cor5_17);
        row(english, "Third", u"Third John 1:4"_s, L { u"Third John 1:4"_s }, thirdJohn1_4);
        // The second colon shows that the range ends in another chapter: 53:12 is read as chapter
        // and verse, not as verse 53 of chapter 52.
        row(english, "across chapters", u"Isaiah 52:13–53:12"_s, L { u"Isaiah 52:13-53:12"_s }, P { { 22, 52, 13, 53, 12 } });
        row(english, "across chapters, hyphen", u"Genesis 1:1-2:3"_s, L { u"Genesis 1:1-2:3"_s }, P { { 0, 1, 1, 2, 3 } });
        // Genesis ends at 50:26, so a range running into chapter 51 is cut there, while the
        // reference keeps the written end.
        row(english, "across chapters past the book's end", u"Genesis 50:24-51:3"_s, L { u"Genesis 50:24-51:3"_s },
            P { { 0, 50, 24, 50, 26 } });
        // Jude has one chapter of 25 verses; the end 2:9 lies beyond the book and is cut back to
        // 1:25.
        row(english, "across chapters, end verse past its chapter", u"Jude 1:24-2:9"_s, L { u"Jude 1:24-2:9"_s },
            P { { 64, 1, 24, 1, 25 } });
        row(english, "end chapter before the start", u"John 3:16-2:1"_s, L { u"John 3:16"_s }, P { { 42, 3, 16, 3, 16 } });
        // Verse 0 does not exist, so this end is dropped whole and not read as "up to the end of
        // chapter 3".
        row(english, "end verse 0 in a later chapter", u"John 3:36-4:0"_s, L { u"John 3:36"_s }, P { { 42, 3, 36, 3, 36 } });
        row(english, "end in the same chapter", u"John 3:16-3:17"_s, L { u"John 3:16-3:17"_s }, P { { 42, 3, 16, 3, 17 } });
        // The 3 can only be used once. It closes the range, so the next book is John (42) and not
        // 3 John (63).
        row(english, "digit ending a range", u"Genesis 1:1-3 John 1:1"_s, L { u"Genesis 1:1-3"_s, u"John 1:1"_s },
            P { { 0, 1, 1, 1, 3 }, { 42, 1, 1, 1, 1 } });
        row(english, "one passage, two spellings", u"john 3:16 and John 3:16"_s, L { u"john 3:16"_s }, P { { 42, 3, 16, 3, 16 } });

        row(spanish, "numbered list", u"1. Juan 14:27\n2. Filipenses 4:6-7"_s,
            L { u"Juan 14:27"_s, u"Filipenses 4:6-7"_s }, P { { 42, 14, 27, 14, 27 }, { 49, 4, 6, 4, 7 } });
        // The period after a short form stays in the reference, since the name is shown as
        // written.
        row(spanish, "abbreviations with their period", u"Jn. 3:16, Sal. 23:1 y 1 Cor. 13:4"_s,
            L { u"Jn. 3:16"_s, u"Sal. 23:1"_s, u"1 Cor. 13:4"_s },
            P { { 42, 3, 16, 3, 16 }, { 18, 23, 1, 23, 1 }, { 45, 13, 4, 13, 4 } });
        row(spanish, "ordinal word and de", u"Primera de Juan 4:8"_s, L { u"Primera de Juan 4:8"_s }, john4_8);
        row(spanish, "1ª", u"1ª Juan 4:8"_s, L { u"1ª Juan 4:8"_s }, john4_8);
        row(spanish, "1a", u"1a Juan 4:8"_s, L { u"1a Juan 4:8"_s }, john4_8);
        row(spanish, "III", u"III Juan 1:4"_s, L { u"III Juan 1:4"_s }, thirdJohn1_4);
        row(spanish, "Segunda de", u"Segunda de Corintios 5:17"_s, L { u"Segunda de Corintios 5:17"_s }, cor5_17);
        row(spanish, "across chapters", u"Génesis 1:31–2:3"_s, L { u"Génesis 1:31-2:3"_s }, P { { 0, 1, 31, 2, 3 } });
        // Commas separate chapter and verse on both sides of the dash, and the sign is kept on
        // both sides.
        row(spanish, "across chapters with commas", u"Juan 3,35-4,2"_s, L { u"Juan 3,35-4,2"_s }, P { { 42, 3, 35, 4, 2 } });
        row(spanish, "one passage, two names and separators", u"Juan 3:16 y Jn 3.16"_s, L { u"Juan 3:16"_s },
            P { { 42, 3, 16, 3, 16 } });
        // The capital decides here and in the next row. With a comma or period the numbers could
        // be a decimal, and nonReferences_data has the lower-case "dan 2,5" that must give
        // nothing.
        row(spanish, "abbreviation with its capital and a period", u"(Jn 3.16)"_s, L { u"Jn 3.16"_s }, P { { 42, 3, 16, 3, 16 } });
        row(spanish, "name with its capital and a comma", u"Dan 2,5"_s, L { u"Dan 2,5"_s }, P { { 26, 2, 5, 2, 5 } });

        row(portuguese, "1ª", u"1ª João 4:8"_s, L { u"1ª João 4:8"_s }, john4_8);
        row(portuguese, "Primeira de", u"Primeira de João 4:8"_s, L { u"Primeira de João 4:8"_s }, john4_8);
        row(portuguese, "1º", u"1º Samuel 3:10"_s, L { u"1º Samuel 3:10"_s }, P { { 8, 3, 10, 3, 10 } });
        row(portuguese, "II", u"II Coríntios 5:17"_s, L { u"II Coríntios 5:17"_s }, cor5_17);

        row(french, "1er", u"1er Jean 4:8"_s, L { u"1er Jean 4:8"_s }, john4_8);
        row(french, "1re", u"1re Jean 4:8"_s, L { u"1re Jean 4:8"_s }, john4_8);
        row(french, "Première", u"Première Jean 4:8"_s, L { u"Première Jean 4:8"_s }, john4_8);
        row(french, "Deuxième", u"Deuxième Corinthiens 5:17"_s, L { u"Deuxième Corinthiens 5:17"_s }, cor5_17);
        row(french, "2e", u"2e Corinthiens 5.17"_s, L { u"2e Corinthiens 5.17"_s }, cor5_17);

        row(italian, "Prima", u"Prima Giovanni 4:8"_s, L { u"Prima Giovanni 4:8"_s }, john4_8);
        row(italian, "I", u"I Giovanni 4:8"_s, L { u"I Giovanni 4:8"_s }, john4_8);
        row(italian, "Seconda", u"Seconda Corinzi 5:17"_s, L { u"Seconda Corinzi 5:17"_s }, cor5_17);
        row(italian, "Terza", u"Terza Giovanni 1:4"_s, L { u"Terza Giovanni 1:4"_s }, thirdJohn1_4);
        // There is no numbered book of Psalms, so "I" is the Italian article and falls away.
        // Before "Giovanni", two rows up from the ordinal words, the same letter means 1 John.
        row(italian, "the article I", u"I Salmi 23:1"_s, L { u"Salmi 23:1"_s }, P { { 18, 23, 1, 23, 1 } });

        // German writes ordinals with a period, so "1. Johannes" is 1 John (61). The English "1.
        // John" is a list number before the gospel.
        row(german, "1.", u"1. Johannes 4,8"_s, L { u"1. Johannes 4,8"_s }, john4_8);
        row(german, "Erster", u"Erster Johannes 4,8"_s, L { u"Erster Johannes 4,8"_s }, john4_8);
        row(german, "Zweiter", u"Zweiter Korinther 5,17"_s, L { u"Zweiter Korinther 5,17"_s }, cor5_17);
        // The number picks one of the first five books: "2. Mose" is Exodus (index 1) and "5 Mose"
        // Deuteronomy (index 4).
        row(german, "books of Moses", u"2. Mose 20,3 und 5 Mose 6,4"_s, L { u"2. Mose 20,3"_s, u"5 Mose 6,4"_s },
            P { { 1, 20, 3, 20, 3 }, { 4, 6, 4, 6, 4 } });
        // A German list is ambiguous. "1. Johannes" fits a numbered book and is read as one even
        // at the start of a line, while no second Romans exists, so that "2." is dropped.
        row(german, "list item without such a numbered book", u"1. Johannes 3,16\n2. Römer 8,28"_s,
            L { u"1. Johannes 3,16"_s, u"Römer 8,28"_s }, P { { 61, 3, 16, 3, 16 }, { 44, 8, 28, 8, 28 } });
        row(german, "across chapters", u"Johannes 3,35–4,2"_s, L { u"Johannes 3,35-4,2"_s }, P { { 42, 3, 35, 4, 2 } });

        row(turkish, "1.", u"1. Yuhanna 4:8"_s, L { u"1. Yuhanna 4:8"_s }, john4_8);
        row(turkish, "Birinci", u"Birinci Yuhanna 4:8"_s, L { u"Birinci Yuhanna 4:8"_s }, john4_8);
        row(turkish, "İkinci", u"İkinci Korintliler 5:17"_s, L { u"İkinci Korintliler 5:17"_s }, cor5_17);
        row(turkish, "Üçüncü", u"Üçüncü Yuhanna 1:4"_s, L { u"Üçüncü Yuhanna 1:4"_s }, thirdJohn1_4);
    }

    // Asks the Bible directly and not the store, because the store gives no cards for a language
    // without a shipped text.
    void writtenForms()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, text);
        QFETCH(QStringList, references);
        QFETCH(QList<QList<int>>, passages);
        const ScriptureStore::Bible& read = bibleFor(language);
        const QList<VerifiedVerse> verses = read.verifiedVerses(text);
        QCOMPARE(referencesOf(verses), references);
        // This choice must agree with bibleFor. If another language gets its own shipped text, it
        // has to be named here too, or its cards would be compared with the King James wording.
        const QString resource = language == AppLanguage::spanish ? u"bible_es_rv1909"_s : u"bible_en_kjv"_s;
        for (qsizetype i = 0; i < verses.size(); ++i) {
            QCOMPARE(verses[i].text, shippedPassage(resource, passages[i]));
            QCOMPARE(verses[i].translation, read.translation);
        }
        // The look-up by name alone agrees with the reading of the reply.
        if (!verses.isEmpty()) {
            // Cutting at the last space leaves the name, as the numbers and a range are written
            // without spaces: "1. Johannes 4,8" becomes "1. Johannes". Only the first card of each
            // row is checked this way.
            const QString& reference = verses.first().reference;
            const QString name = reference.left(reference.lastIndexOf(u' '));
            const auto book = ScriptureStore::bookNamed(name, language);
            QVERIFY(book);
            QCOMPARE(book->index, passages.first().first());
        }
    }

    // Text that cites nothing, in every language.
    void nonReferences_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("text");
        // The text itself serves as the tag, so a failing row shows the phrase that was wrongly
        // read as a reference.
        const auto row = [](AppLanguage::Value language, const QString& text) {
            QTest::addRow("%s: %s", qPrintable(AppLanguage(language).rawValue()), qPrintable(text))
                << AppLanguage(language) << text;
        };
        using enum AppLanguage::Value;
        // Corinthians has only two letters. Here and in the next three rows a number that does not
        // fit the book blocks the reference; it is not stripped to leave a plain "Psalm 23:1".
        row(english, u"III Corinthians 5:17"_s);
        row(english, u"First Genesis 1:1"_s);
        row(english, u"1 Romans 8:28"_s);
        row(english, u"Read 1st Psalm 23:1"_s);
        row(spanish, u"Primera de Génesis 1:1"_s);
        row(spanish, u"1ª Romanos 8:28"_s);
        row(spanish, u"Tercera de Pedro 1:1"_s);
        // Falling back to the last word would cite the gospel, John 4:8, when the letter 1 John is
        // meant. No card is better than a wrong one, and the rows down to "1. Brief des Johannes"
        // ask the same in other languages.
        row(english, u"In the First Epistle of John 4:8 we read"_s);
        row(english, u"the third letter of John 1:4"_s);
        row(spanish, u"La Primera carta de Juan 4:8 dice"_s);
        row(spanish, u"1ª carta de Juan 4:8"_s);
        row(french, u"Première épître de Jean 4:8"_s);
        row(italian, u"Prima lettera di Giovanni 4,8"_s);
        row(german, u"Erster Brief des Johannes 4,8"_s);
        row(german, u"1. Brief des Johannes 4,8"_s);
        // "dan" is also a Spanish verb form. The next row shows that a colon does not rescue the
        // lower-case word, since "3:1" may be a ratio.
        row(spanish, u"…que dan 2,5 veces más…"_s);
        row(spanish, u"las apuestas dan 3:1 a favor"_s);
        // Here even a capital and a period are not enough: this is salt in grams. "Sal. 23:1" with
        // a colon does give a card in writtenForms_data.
        row(spanish, u"Harina 500 g, Sal. 3.5 g"_s);
        row(spanish, u"el mal 3:5 y la sal 1:3"_s);
        row(spanish, u"el mal 3.5 por ciento"_s);
        row(spanish, u"y job 3.5 más"_s);
        row(spanish, u"a las 10.30 de la mañana"_s);
        row(portuguese, u"III Coríntios 5:17"_s);
        row(portuguese, u"cerca de jó 2,5"_s);
        row(french, u"Troisième Corinthiens 5:17"_s);
        row(french, u"environ jn 2,5 fois"_s);
        row(italian, u"Terza Corinzi 5:17"_s);
        row(italian, u"circa gen 2,5 volte"_s);
        row(german, u"Dritter Korinther 5,17"_s);
        // There are five books of Moses, so a sixth must not be found.
        row(german, u"6. Mose 1,1"_s);
        row(german, u"um dan 2,5 Prozent"_s);
        row(turkish, u"Üçüncü Korintliler 5:17"_s);
        row(turkish, u"saat 10:30"_s);
    }

    // Goes through bibleFor so that each language has a text to cite. With the store alone, the
    // languages without one would pass simply because nothing was loaded.
    void nonReferences()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, text);
        QCOMPARE(referencesOf(bibleFor(language).verifiedVerses(text)), QStringList());
    }

    void otherLanguagesGiveNothing_data()
    {
        QTest::addColumn<AppLanguage>("language");
        for (AppLanguage::Value value : { AppLanguage::portuguese, AppLanguage::french, AppLanguage::italian,
                 AppLanguage::german, AppLanguage::turkish })
            QTest::newRow(QMetaEnum::fromType<AppLanguage::Value>().valueToKey(value)) << AppLanguage(value);
    }

    // The text holds valid references in English, Spanish and Portuguese, so an empty result can
    // only come from the language having no text. The last two checks rule out that the store was
    // just not loaded yet.
    void otherLanguagesGiveNothing()
    {
        QFETCH(AppLanguage, language);
        QVERIFY(m_store.verifiedVerses(u"John 3:16, Psalm 23:1, Juan 3:16, João 3:16"_s, language).isEmpty());
        QVERIFY(m_store.loaded());
        QVERIFY(!m_store.bibles().contains(language));
    }

    void fixtureBible()
    {
        // 43 books, so that John (42) exists; John has an empty first chapter.
        QByteArray json = fixtures::books(42).chopped(1);
        // chopped(1) took off the closing bracket of the array, so one more book can be added
        // before closing it again. The empty first list is a chapter without verses.
        json += R"(,{"a":"John","c":[[],["in the second chapter"]]}])";
        fixtures::Bundle bundle(json);
        ScriptureStore store(bundle.path());
        // Genesis 2:1 fails because the fixture book has no second chapter and John 1:1 because
        // its chapter is empty. John 2:1 shows that the empty chapter still counts in the
        // numbering.
        QCOMPARE(referencesOf(store.verifiedVerses(
                     u"Genesis 1:2-3, Genesis 2:1, John 1:1, John 2:1"_s, AppLanguage::english)),
            (QStringList { u"Genesis 1:2-3"_s, u"John 2:1"_s }));
        // The fixture chapter has three verses, so the end 9 is cut to 3. Each fixture text spells
        // out its own position, which makes a shifted index visible.
        const QList<VerifiedVerse> verses = store.verifiedVerses(u"Genesis 1:1-9"_s, AppLanguage::english);
        QCOMPARE(verses.size(), 1);
        QCOMPARE(verses[0].text, u"b0 c1 v1 b0 c1 v2 b0 c1 v3"_s);
        // A book name beyond the books of the file is skipped.
        QVERIFY(store.verifiedVerses(u"Romans 1:1"_s, AppLanguage::english).isEmpty());
    }

    // The prefix is the text that would stand before a chapter number. An index of -1 with an
    // empty name stands for no book found.
    void bookResolution_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << u"see John "_s << 42 << u"John"_s;
        QTest::newRow("numbered") << u"1 John "_s << 61 << u"1 John"_s;
        QTest::newRow("numbered, no space") << u"(1John"_s << 61 << u"1John"_s;
        QTest::newRow("list number before a book") << u"1. John "_s << 42 << u"John"_s;
        // The 1 follows a colon and so belongs to the verse before. Taken as a book number it
        // would give 1 John, and in the next row the 3 after the hyphen would give 3 John.
        QTest::newRow("digit ending a reference") << u"Psalm 23:1. John "_s << 42 << u"John"_s;
        QTest::newRow("digit ending a range") << u"Genesis 1:1-3 John "_s << 42 << u"John"_s;
        QTest::newRow("roman numeral") << u"III John "_s << 63 << u"III John"_s;
        QTest::newRow("ordinal word") << u"Second Peter "_s << 60 << u"Second Peter"_s;
        // Only a capitalised ordinal counts as part of a name. The lower-case word is skipped,
        // while "First Genesis" below is refused outright.
        QTest::newRow("lower-case ordinal is an ordinary word") << u"the first John "_s << 42 << u"John"_s;
        QTest::newRow("number the book does not have") << u"III Corinthians "_s << -1 << QString();
        QTest::newRow("number before a book without numbers") << u"First Genesis "_s << -1 << QString();
        // "I" is also an English pronoun, so before a book without numbers it is dropped; "First"
        // in the same place blocks the match.
        QTest::newRow("pronoun I before a book without numbers") << u"I Romans "_s << 44 << u"Romans"_s;
        QTest::newRow("extra spaces joined by one")
            << u"Song   of  Solomon  "_s << 21 << u"Song of Solomon"_s;
        QTest::newRow("four words at most") << u"Acts of the Apostles"_s << 43 << u"Acts of the Apostles"_s;
        QTest::newRow("letters glued to the name") << u"xJohn "_s << -1 << QString();
        QTest::newRow("punctuation before the name") << u"(John "_s << 42 << u"John"_s;
        // 4 is no English book number, so it merely ends the word before and John stands alone. In
        // the next row the 2 could be a book number, but it is glued to a letter, and nothing is
        // found.
        QTest::newRow("digit 4 ends the word before") << u"a4John "_s << 42 << u"John"_s;
        QTest::newRow("digit 2 glued to the name") << u"a2John "_s << -1 << QString();
        // Only the letters A to Z form words in the English look-up, so "é" acts as a boundary, in
        // contrast to the "x" above.
        QTest::newRow("non-ASCII letter before the name") << u"éJohn "_s << 42 << u"John"_s;
        QTest::newRow("line break") << u"words:\nJohn "_s << 42 << u"John"_s;
        // After the name only white space may follow, since the chapter number is expected next.
        QTest::newRow("trailing punctuation") << u"John, "_s << -1 << QString();
        QTest::newRow("empty") << QString() << -1 << QString();
    }

    void bookResolution()
    {
        QFETCH(QString, prefix);
        QFETCH(int, index);
        QFETCH(QString, name);
        const std::optional<ScriptureStore::ResolvedBook> book = bible().resolveBook(prefix);
        QCOMPARE(book ? book->index : -1, index);
        QCOMPARE(book ? book->name : QString(), name);
    }

    // resolveBook looks for the book-name pattern only near the end of the prefix; this checks
    // that it reads what a search of the whole prefix finds, at every cut of some awkward text.
    void bookResolutionMatchesAWholePrefixSearch()
    {
        // One to four ASCII words at the very end, with an optional 1 to 3 before them. The
        // lookbehind refuses a digit that follows another digit, a colon, period, comma, hyphen or
        // en dash, because such a digit ends an earlier reference.
        const QRegularExpression pattern(
            QStringLiteral(u"((?:(?<![\\d:.,\\-\u2013])[1-3]\\.?)?\\s*[A-Za-z]+(?:\\s+[A-Za-z]+){0,3})\\s*$"));
        QVERIFY(pattern.isValid());
        const ScriptureStore::Bible& shipped = bible();
        // The group a search of the whole prefix finds, read on its own.
        const auto wholePrefix = [&](QStringView prefix) -> std::optional<ScriptureStore::ResolvedBook> {
            const QRegularExpressionMatch match = regexMatchView(pattern, prefix);
            if (!match.hasCaptured(1))
                return std::nullopt;
            const qsizetype start = match.capturedStart(1);
            // The one place the text before the group counts: a digit glued to a word before it.
            if (start > 0 && prefix[start].isDigit() && prefix[start - 1].isLetterOrNumber())
                return shipped.resolveBook(u"a"_s + match.captured(1));
            return shipped.resolveBook(match.captured(1));
        };

        // Mixes glued letters, wrong numbers, long runs of words and unusual white space. The
        // pattern's \s does not match U+00A0, U+0085 or U+2028 without Unicode properties, so a
        // look-up with another idea of white space would give itself away there.
        const QString text = u"one two three four five six Song of Solomon and 1 John and 2 \t Peter "
                             "x 3 John a b c d e\nJohn 1 2 3 Acts of the Apostles Revelation of John "
                             "aJohn 1John 12 John 4 Kings 3  \n  Mark ,Luke 9Jude 33 Jude é Job\tJob\r\n"
                             "x\u00A0John\u0085Mark\u2028Luke\vActs\fJude 1\u00A0John "_s;
        int resolved = 0;
        // Starts with the empty prefix and ends with the whole text, so each word, number and gap
        // is also tried half finished.
        for (qsizetype cut = 0; cut <= text.size(); ++cut) {
            const QStringView prefix = QStringView(text).left(cut);
            const auto expected = wholePrefix(prefix);
            const auto actual = shipped.resolveBook(prefix);
            // Must come before the values are read: it returns on a mismatch, so `actual` surely
            // holds a book whenever `expected` does.
            QCOMPARE(actual.has_value(), expected.has_value());
            if (expected) {
                QCOMPARE(actual->index, expected->index);
                QCOMPARE(actual->name, expected->name);
                ++resolved;
            }
        }
        QVERIFY(resolved > 20); // the text does exercise resolution
    }

    // The same for the Spanish look-up, whose window is counted in pieces.
    void localBookResolutionMatchesAWholePrefixSearch()
    {
        // Unlike the English pattern, this takes letters and marks of any script, numbers up to 5,
        // apostrophes inside a name and a closing period. The first lookbehind already refuses a
        // name glued to a letter or digit, so the group can be read on its own without putting a
        // letter back.
        const QRegularExpression pattern(QStringLiteral(
            u"(?<![\\p{L}\\p{M}\\d])((?:(?<![:,.\\-\u2013])[1-5]\\.?\\s*)?\\p{L}[\\p{L}\\p{M}]*(?:(?:\\s+|['\u2019])\\p{L}[\\p{L}\\p{M}]*){0,3}\\.?)\\s*$"));
        QVERIFY(pattern.isValid());
        const ScriptureStore::Bible& spanish = *m_store.bibles().constFind(AppLanguage::spanish);
        // The group a search of the whole prefix finds, read on its own.
        const auto wholePrefix = [&](QStringView prefix) -> std::optional<ScriptureStore::ResolvedBook> {
            const QRegularExpressionMatch match = regexMatchView(pattern, prefix);
            if (!match.hasCaptured(1))
                return std::nullopt;
            return spanish.resolveBook(match.captured(1));
        };

        // Adds what only this pattern knows: numbers up to 5, periods glued, spaced and doubled,
        // both apostrophes, and accented names in different cases.
        const QString text = u"uno dos tres cuatro cinco seis Cantar de los Cantares y 1 Juan y 2 \t Pedro "
                             "x 3 Juan a b c d e\nJuan 1 2 3 Hechos de los Apóstoles Apocalipsis "
                             "aJuan 1Juan 12 Juan 4 Reyes 5 Juan 3  \n  Marcos ,Lucas 9Judas 33 Judas é Job\tJob\r\n"
                             "1. Juan 1.Juan 1 . Juan Jn. Sal.. 1 Cor. x. .Juan Süleyman’ın Hechos de los l'Apocalipsis Jó JÓ ÉXODO "
                             "x\u00A0Juan\u0085Marcos\u2028Lucas\vHechos\fJudas 1\u00A0Juan "_s;
        int resolved = 0;
        for (qsizetype cut = 0; cut <= text.size(); ++cut) {
            const QStringView prefix = QStringView(text).left(cut);
            const auto expected = wholePrefix(prefix);
            const auto actual = spanish.resolveBook(prefix);
            QCOMPARE(actual.has_value(), expected.has_value());
            if (expected) {
                QCOMPARE(actual->index, expected->index);
                QCOMPARE(actual->name, expected->name);
                ++resolved;
            }
        }
        // If both sides found nothing at each cut, the comparisons would still agree; this makes
        // sure that enough cuts do name a book.
        QVERIFY(resolved > 20);
    }
};

// Supplies main with a QCoreApplication and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestVerseVerification)
#include "tst_verseverification.moc"
