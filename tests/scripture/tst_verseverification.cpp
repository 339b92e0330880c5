#include "scripture/scripturestore.h"
#include "scripturefixtures.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include "scripture/regexview.h"

#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QStringList referencesOf(const QList<VerifiedVerse>& verses)
{
    QStringList result;
    for (const VerifiedVerse& verse : verses)
        result.append(verse.reference);
    return result;
}

} // namespace

class TestVerseVerification : public QObject {
    Q_OBJECT

private:
    ScriptureStore m_store { ScriptureStore::mainBundle() };

    const ScriptureStore::Bible& bible()
    {
        m_store.loadIfNeeded();
        return *m_store.bibles().constFind(AppLanguage::english);
    }
    QString verse(int book, int chapter, int verse) { return bible().books[book][chapter - 1][verse - 1]; }

private Q_SLOTS:
    void initTestCase()
    {
        m_store.loadIfNeeded();
        QVERIFY(m_store.bibles().contains(AppLanguage::english));
    }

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
        QTest::newRow("tail of ordinary words")
            << u"the words the book of Romans 8:28"_s << L { u"Romans 8:28"_s };
        QTest::newRow("3 John") << u"3 John 1:4"_s << L { u"3 John 1:4"_s };
        QTest::newRow("no space before the chapter") << u"See John3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("digit above 3 is not part of the name") << u"4 John 1:1"_s << L { u"John 1:1"_s };
        QTest::newRow("roman numerals name no book") << u"II Samuel 7:12"_s << L {};

        QTest::newRow("hyphen range") << u"Psalm 23:1-3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("en dash range") << u"Psalm 23:1–3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("spaced range") << u"Psalm 23:1 - 3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("spaced en dash range") << u"Psalm 23:1 –3"_s << L { u"Psalm 23:1-3"_s };
        QTest::newRow("em dash is no range sign") << u"Psalm 23:1—3"_s << L { u"Psalm 23:1"_s };
        QTest::newRow("range past the chapter's end keeps its end")
            << u"John 3:16-99"_s << L { u"John 3:16-99"_s };
        QTest::newRow("end lower than start") << u"John 3:16-5"_s << L { u"John 3:16"_s };
        QTest::newRow("end equal to start") << u"John 3:16-16"_s << L { u"John 3:16"_s };
        QTest::newRow("leading zeros dropped") << u"Psalm 023:01"_s << L { u"Psalm 23:1"_s };
        // A number is read whole: one with a fourth digit is no chapter or verse (never its first
        // three digits, a passage the reply did not cite), and a range end of four digits no range.
        QTest::newRow("four-digit verse") << u"Psalm 119:1760"_s << L {};
        QTest::newRow("four-digit verse, three-digit prefix exists") << u"Psalm 119:1050"_s << L {};
        QTest::newRow("four-digit verse, later reference kept")
            << u"Psalm 119:1760 and John 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("four-digit range end") << u"John 3:16-1000"_s << L { u"John 3:16"_s };
        QTest::newRow("four-digit spaced range end") << u"John 3:16 – 1000"_s << L { u"John 3:16"_s };
        QTest::newRow("three-digit range end") << u"Psalm 119:175-176"_s << L { u"Psalm 119:175-176"_s };

        QTest::newRow("four-digit chapter") << u"Psalm 1119:1"_s << L {};
        QTest::newRow("characters outside the BMP before")
            << u"🙏 Read John 3:16 🙏 and Psalm 23:1 🙏"_s << L { u"John 3:16"_s, u"Psalm 23:1"_s };
        QTest::newRow("alias forms differ")
            << u"Psalm 23:1 and Psalms 23:1"_s << L { u"Psalm 23:1"_s, u"Psalms 23:1"_s };
        QTest::newRow("duplicate dropped") << u"John 3:16 … again John 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("letter case makes a different reference")
            << u"John 3:16 and JOHN 3:16"_s << L { u"John 3:16"_s, u"JOHN 3:16"_s };
        QTest::newRow("lower-case name kept") << u"as john 3:16 says"_s << L { u"john 3:16"_s };
        QTest::newRow("1 John and John are different books")
            << u"1 John 4:8; John 4:8"_s << L { u"1 John 4:8"_s, u"John 4:8"_s };
        QTest::newRow("four at most")
            << u"Genesis 1:1, Exodus 20:3, John 3:16, Romans 8:28 and Jude 1:25"_s
            << L { u"Genesis 1:1"_s, u"Exodus 20:3"_s, u"John 3:16"_s, u"Romans 8:28"_s };
        QTest::newRow("skipped references do not count toward four")
            << u"Genesis 1:1, Genesis 1:1, at 10:30, Exodus 20:3, Hezekiah 1:1, John 3:99, John 3:16, "
               "Romans 8:28, Jude 1:25"_s
            << L { u"Genesis 1:1"_s, u"Exodus 20:3"_s, u"John 3:16"_s, u"Romans 8:28"_s };

        QTest::newRow("time of day") << u"Meet me at 10:30 tomorrow."_s << L {};
        QTest::newRow("time of day at the start") << u"10:30 is early."_s << L {};
        QTest::newRow("word that names no book") << u"Read chapter 3:16"_s << L {};
        QTest::newRow("abbreviation") << u"Gen 1:1"_s << L {};
        QTest::newRow("chapter that does not exist, later one kept")
            << u"John 22:1 and Romans 8:28"_s << L { u"Romans 8:28"_s };
        QTest::newRow("verse that does not exist") << u"John 3:37"_s << L {};
        QTest::newRow("verse 0") << u"John 3:0"_s << L {};
        QTest::newRow("no reference") << u"Peace be with you."_s << L {};
        QTest::newRow("empty") << QString() << L {};

        // A reference at the start of a line, after a tab or after several line breaks.
        QTest::newRow("line start after a colon")
            << u"Remember these words:\nJohn 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("line start after words") << u"Let us read\nJohn 3:16"_s << L { u"John 3:16"_s };
        QTest::newRow("line start, numbered book")
            << u"Read this:\n\n1 John 4:8"_s << L { u"1 John 4:8"_s };
        QTest::newRow("digit and name on two lines") << u"1\nJohn 4:8"_s << L { u"1 John 4:8"_s };
        QTest::newRow("name broken over lines")
            << u"Song\nof Solomon 2:1"_s << L { u"Song of Solomon 2:1"_s };
        QTest::newRow("after a tab") << u"Verse:\tRomans 8:28"_s << L { u"Romans 8:28"_s };
        QTest::newRow("CRLF") << u"Read\r\nPsalm 23:1"_s << L { u"Psalm 23:1"_s };
        QTest::newRow("list of lines") << u"Some verses:\n- John 3:16\n- Romans 8:28\n* Psalm 23:1-3\n"_s
                                       << L { u"John 3:16"_s, u"Romans 8:28"_s, u"Psalm 23:1-3"_s };
    }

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

    void passageTexts()
    {
        const auto texts = [this](const QString& reply) {
            QStringList result;
            for (const VerifiedVerse& verse : m_store.verifiedVerses(reply, AppLanguage::english))
                result.append(verse.text);
            return result;
        };
        QCOMPARE(texts(u"John 3:16"_s), QStringList { verse(42, 3, 16) });
        const QString psalm = verse(18, 23, 1) + u' ' + verse(18, 23, 2) + u' ' + verse(18, 23, 3);
        QCOMPARE(texts(u"Psalm 23:1 - 3"_s), QStringList { psalm });
        QCOMPARE(texts(u"Psalm 23:1—3"_s), QStringList { verse(18, 23, 1) });
        QCOMPARE(texts(u"John 3:16-5"_s), QStringList { verse(42, 3, 16) });

        // 16-99 runs to the chapter's last verse (36), single spaces between.
        QStringList tail;
        for (int v = 16; v <= 36; ++v)
            tail.append(verse(42, 3, v));
        QCOMPARE(texts(u"John 3:16-99"_s), QStringList { tail.join(u' ') });
    }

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
            QVERIFY(!(first[i] == second[i]));
            VerifiedVerse copy = first[i];
            QCOMPARE(copy, first[i]);
        }
    }

    // A Spanish passage as the shipped file holds it, read with Qt's own JSON reader: verses
    // `first`…`last` of a chapter joined by one space.
    static QString spanishPassage(int book, int chapter, int first, int last)
    {
        static const QJsonArray books = [] {
            QFile file(ScriptureStore::mainBundle() + u"/bible_es_rv1909.json"_s);
            return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).array() : QJsonArray();
        }();
        const QJsonArray verses = books[book].toObject()[u"c"_s].toArray()[chapter - 1].toArray();
        QStringList texts;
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
        QTest::newRow("accent left out, capitals")
            << u"Genesis 1:1 y APOCALIPSIS 21:4"_s << L { u"Genesis 1:1"_s, u"APOCALIPSIS 21:4"_s }
            << P { { 0, 1, 1, 1 }, { 65, 21, 4, 4 } };
        QTest::newRow("comma and period separators kept as written")
            << u"Juan 3,16 y Romanos 8.28"_s << L { u"Juan 3,16"_s, u"Romanos 8.28"_s }
            << P { { 42, 3, 16, 16 }, { 44, 8, 28, 28 } };
        QTest::newRow("one passage with two separators gives one card")
            << u"Juan 3:16 … Juan 3,16"_s << L { u"Juan 3:16"_s } << P { { 42, 3, 16, 16 } };
        QTest::newRow("English name in a Spanish reply")
            << u"Philippians 4:6-7"_s << L { u"Philippians 4:6-7"_s } << P { { 49, 4, 6, 7 } };
        QTest::newRow("1 Juan and Juan are different books")
            << u"1 Juan 4:8; Juan 4:8"_s << L { u"1 Juan 4:8"_s, u"Juan 4:8"_s }
            << P { { 61, 4, 8, 8 }, { 42, 4, 8, 8 } };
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
        QTest::newRow("letters glued to the name") << u"xJuan 3:16 éJuan 3:16"_s << L {} << P {};
        QTest::newRow("Portuguese name") << u"João 3:16"_s << L {} << P {};
        QTest::newRow("semicolon is no separator") << u"Juan 3;16"_s << L {} << P {};
        QTest::newRow("four at most")
            << u"Génesis 1:1, Éxodo 20:3, Juan 3:16, Romanos 8:28 y Judas 1:25"_s
            << L { u"Génesis 1:1"_s, u"Éxodo 20:3"_s, u"Juan 3:16"_s, u"Romanos 8:28"_s }
            << P { { 0, 1, 1, 1 }, { 1, 20, 3, 3 }, { 42, 3, 16, 16 }, { 44, 8, 28, 28 } };
    }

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
            QVERIFY(!verses[i].text.isEmpty());
            QCOMPARE(verses[i].translation, u"RV1909"_s);
        }
    }

    void otherLanguagesGiveNothing_data()
    {
        QTest::addColumn<AppLanguage>("language");
        for (AppLanguage::Value value : { AppLanguage::portuguese, AppLanguage::french, AppLanguage::italian,
                 AppLanguage::german, AppLanguage::turkish })
            QTest::newRow(QMetaEnum::fromType<AppLanguage::Value>().valueToKey(value)) << AppLanguage(value);
    }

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
        json += R"(,{"a":"John","c":[[],["in the second chapter"]]}])";
        fixtures::Bundle bundle(json);
        ScriptureStore store(bundle.path());
        QCOMPARE(referencesOf(store.verifiedVerses(
                     u"Genesis 1:2-3, Genesis 2:1, John 1:1, John 2:1"_s, AppLanguage::english)),
            (QStringList { u"Genesis 1:2-3"_s, u"John 2:1"_s }));
        const QList<VerifiedVerse> verses = store.verifiedVerses(u"Genesis 1:1-9"_s, AppLanguage::english);
        QCOMPARE(verses.size(), 1);
        QCOMPARE(verses[0].text, u"b0 c1 v1 b0 c1 v2 b0 c1 v3"_s);
        // A book name beyond the books of the file is skipped.
        QVERIFY(store.verifiedVerses(u"Romans 1:1"_s, AppLanguage::english).isEmpty());
    }

    void bookResolution_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << u"see John "_s << 42 << u"John"_s;
        QTest::newRow("numbered") << u"1 John "_s << 61 << u"1 John"_s;
        QTest::newRow("numbered, no space") << u"(1John"_s << -1 << QString();
        QTest::newRow("extra spaces joined by one")
            << u"Song   of  Solomon  "_s << 21 << u"Song of Solomon"_s;
        QTest::newRow("four words at most") << u"Acts of the Apostles"_s << 43 << u"Acts of the Apostles"_s;
        QTest::newRow("letters glued to the name") << u"xJohn "_s << -1 << QString();
        QTest::newRow("punctuation before the name") << u"(John "_s << 42 << u"John"_s;
        QTest::newRow("digit 4 ends the word before") << u"a4John "_s << 42 << u"John"_s;
        QTest::newRow("digit 2 glued to the name") << u"a2John "_s << -1 << QString();
        QTest::newRow("non-ASCII letter before the name") << u"éJohn "_s << 42 << u"John"_s;
        QTest::newRow("line break") << u"words:\nJohn "_s << 42 << u"John"_s;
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
    // that it finds what a search of the whole prefix finds, at every cut of some awkward text.
    void bookResolutionMatchesAWholePrefixSearch()
    {
        const QRegularExpression pattern(QStringLiteral("([1-3]?\\s*[A-Za-z]+(?:\\s+[A-Za-z]+){0,3})\\s*$"));
        const ScriptureStore::Bible& shipped = bible();
        const auto wholePrefix = [&](QStringView prefix) -> std::optional<ScriptureStore::ResolvedBook> {
            const QRegularExpressionMatch match = regexMatchView(pattern, prefix);
            if (!match.hasCaptured(1))
                return std::nullopt;
            const QStringList words
                = match.captured(1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            for (qsizetype n = std::min<qsizetype>(words.size(), 4); n >= 1; --n) {
                const QString name = words.mid(words.size() - n).join(u' ');
                const int index = shipped.nameToIndex.value(ScriptureStore::normalizedBookKey(name), -1);
                if (index >= 0)
                    return ScriptureStore::ResolvedBook { index, name };
            }
            return std::nullopt;
        };

        const QString text = u"one two three four five six Song of Solomon and 1 John and 2 \t Peter "
                             "x 3 John a b c d e\nJohn 1 2 3 Acts of the Apostles Revelation of John "
                             "aJohn 1John 12 John 4 Kings 3  \n  Mark ,Luke 9Jude 33 Jude é Job\tJob\r\n"
                             "x\u00A0John\u0085Mark\u2028Luke\vActs\fJude 1\u00A0John "_s;
        int resolved = 0;
        for (qsizetype cut = 0; cut <= text.size(); ++cut) {
            const QStringView prefix = QStringView(text).left(cut);
            const auto expected = wholePrefix(prefix);
            const auto actual = shipped.resolveBook(prefix);
            QCOMPARE(actual.has_value(), expected.has_value());
            if (expected) {
                QCOMPARE(actual->index, expected->index);
                QCOMPARE(actual->name, expected->name);
                ++resolved;
            }
        }
        QVERIFY(resolved > 20); // the text does exercise resolution
    }

    // The same for the Spanish look-up, whose window is counted in pieces: a search of the
    // whole prefix with the local book-name pattern, then the tails of its pieces.
    void localBookResolutionMatchesAWholePrefixSearch()
    {
        const QRegularExpression pattern(QStringLiteral(
            u"(?<![\\p{L}\\p{M}\\d])((?:[1-5]\\.?\\s*)?\\p{L}[\\p{L}\\p{M}]*(?:(?:\\s+|['\u2019])\\p{L}[\\p{L}\\p{M}]*){0,3})\\s*$"));
        QVERIFY(pattern.isValid());
        const ScriptureStore::Bible& spanish = *m_store.bibles().constFind(AppLanguage::spanish);
        const auto wholePrefix = [&](QStringView prefix) -> std::optional<ScriptureStore::ResolvedBook> {
            const QRegularExpressionMatch match = regexMatchView(pattern, prefix);
            if (!match.hasCaptured(1))
                return std::nullopt;
            const QString group = match.captured(1);
            const QRegularExpression separator(QStringLiteral(u"[\\s'\u2019]+"));
            QList<qsizetype> starts;
            for (qsizetype i = 0; i < group.size(); ++i)
                if (!separator.match(group.mid(i, 1)).hasMatch()
                    && (i == 0 || separator.match(group.mid(i - 1, 1)).hasMatch()))
                    starts.append(i);
            for (qsizetype n = std::min<qsizetype>(starts.size(), 5); n >= 1; --n) {
                const QString name = group.mid(starts[starts.size() - n])
                                         .replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
                int index = spanish.nameToIndex.value(ScriptureStore::normalizedBookKey(name), -1);
                if (index < 0)
                    index = spanish.foldedNameToIndex.value(ScriptureStore::foldedBookKey(name), -1);
                if (index >= 0)
                    return ScriptureStore::ResolvedBook { index, name };
            }
            return std::nullopt;
        };

        const QString text = u"uno dos tres cuatro cinco seis Cantar de los Cantares y 1 Juan y 2 \t Pedro "
                             "x 3 Juan a b c d e\nJuan 1 2 3 Hechos de los Apóstoles Apocalipsis "
                             "aJuan 1Juan 12 Juan 4 Reyes 5 Juan 3  \n  Marcos ,Lucas 9Judas 33 Judas é Job\tJob\r\n"
                             "1. Juan 1.Juan 1 . Juan Süleyman’ın Hechos de los l'Apocalipsis Jó JÓ ÉXODO "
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
        QVERIFY(resolved > 20);
    }
};

QTEST_GUILESS_MAIN(TestVerseVerification)
#include "tst_verseverification.moc"
