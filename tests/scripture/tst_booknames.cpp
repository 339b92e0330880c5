// Book names in the seven languages. Each name resolves to its own book, with or without its
// accents and in any letter case; and an independent parser, bible-passage-reference-parser
// (tests/oracle/reference_parser.js), reads each name, and each language's verse separators,
// as the same book and verse.

#include "scripture/scripturestore.h"
#include "scripturefixtures.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

#ifndef ORISONA_NODE
#define ORISONA_NODE ""
#endif

namespace {

using fixtures::osisBooks;

QString isoCode(AppLanguage language)
{
    static const char* const codes[] = { "en", "es", "pt", "fr", "it", "de", "tr" };
    return QString::fromLatin1(codes[int(language.value())]);
}

// A name as written in a reply, and the book it must name.
struct NameCase {
    AppLanguage::Value language;
    const char16_t* written;
    int book;
};

// Names as replies write them: the tables' forms and the variants people type.
const NameCase nameCases[] = {
    { AppLanguage::english, u"John", 42 },
    { AppLanguage::english, u"1 Corinthians", 45 },
    { AppLanguage::english, u"Song of Solomon", 21 },
    { AppLanguage::spanish, u"Juan", 42 },
    { AppLanguage::spanish, u"Salmos", 18 },
    { AppLanguage::spanish, u"Salmo", 18 },
    { AppLanguage::spanish, u"1 Corintios", 45 },
    { AppLanguage::spanish, u"1 Co", 45 },
    { AppLanguage::spanish, u"1Co", 45 },
    { AppLanguage::spanish, u"Apocalipsis", 65 },
    { AppLanguage::spanish, u"Génesis", 0 },
    { AppLanguage::spanish, u"Genesis", 0 },
    { AppLanguage::spanish, u"Éxodo", 1 },
    { AppLanguage::spanish, u"Hechos de los Apóstoles", 43 },
    { AppLanguage::spanish, u"Cantar de los Cantares", 21 },
    { AppLanguage::spanish, u"Jn", 42 },
    { AppLanguage::spanish, u"Sal", 18 },
    { AppLanguage::spanish, u"Santiago", 58 },
    { AppLanguage::portuguese, u"João", 42 },
    { AppLanguage::portuguese, u"Joao", 42 },
    { AppLanguage::portuguese, u"1 Coríntios", 45 },
    { AppLanguage::portuguese, u"1 Corintios", 45 },
    { AppLanguage::portuguese, u"Jó", 17 },
    { AppLanguage::portuguese, u"Jo", 42 },
    { AppLanguage::portuguese, u"Salmos", 18 },
    { AppLanguage::portuguese, u"Atos dos Apóstolos", 43 },
    { AppLanguage::french, u"Jean", 42 },
    { AppLanguage::french, u"Psaumes", 18 },
    { AppLanguage::french, u"Psaume", 18 },
    { AppLanguage::french, u"Ésaïe", 22 },
    { AppLanguage::french, u"Esaie", 22 },
    { AppLanguage::french, u"1 Corinthiens", 45 },
    { AppLanguage::french, u"Actes des Apôtres", 43 },
    { AppLanguage::italian, u"Giovanni", 42 },
    { AppLanguage::italian, u"Salmi", 18 },
    { AppLanguage::italian, u"Gv", 42 },
    { AppLanguage::italian, u"1 Corinzi", 45 },
    { AppLanguage::italian, u"Giosuè", 5 },
    { AppLanguage::italian, u"Giosue", 5 },
    { AppLanguage::german, u"Johannes", 42 },
    { AppLanguage::german, u"Joh", 42 },
    { AppLanguage::german, u"Psalm", 18 },
    { AppLanguage::german, u"1. Korinther", 45 },
    { AppLanguage::german, u"1 Kor", 45 },
    { AppLanguage::german, u"1. Mose", 0 },
    { AppLanguage::german, u"Römer", 44 },
    { AppLanguage::german, u"Romer", 44 },
    { AppLanguage::german, u"Roemer", 44 },
    { AppLanguage::german, u"Sprueche", 19 },
    { AppLanguage::turkish, u"Yuhanna", 42 },
    { AppLanguage::turkish, u"Mezmurlar", 18 },
    { AppLanguage::turkish, u"1 Korintliler", 45 },
    { AppLanguage::turkish, u"Yaratılış", 0 },
    { AppLanguage::turkish, u"Yaratilis", 0 },
    { AppLanguage::turkish, u"YARATILIŞ", 0 },
    { AppLanguage::turkish, u"İbraniler", 57 },
    { AppLanguage::turkish, u"Ibraniler", 57 },
    { AppLanguage::turkish, u"Süleyman’ın Özdeyişleri", 19 },
    { AppLanguage::turkish, u"Süleyman'ın Özdeyişleri", 19 },
    { AppLanguage::turkish, u"Elçilerin İşleri", 43 },
};

// One request to the oracle.
struct OracleCase {
    QString language;
    QString text;
    bool comma = false;
};

QString oracleKey(const OracleCase& c)
{
    return c.language + u'\x1f' + c.text + u'\x1f' + (c.comma ? u'1' : u'0');
}

QString withoutMarks(const QString& text)
{
    QString out;
    for (QChar c : text.normalized(QString::NormalizationForm_D))
        if (!c.isMark())
            out += c;
    return out;
}

} // namespace

class TestBookNames : public QObject {
    Q_OBJECT

private:
    fixtures::Bundle m_bundle { fixtures::books(66) };
    QHash<AppLanguage, ScriptureStore::Bible> m_bibles;
    // oracleKey(case) → the references the oracle found: {osis, start, end}.
    QHash<QString, QJsonArray> m_oracle;

    const ScriptureStore::Bible& bible(AppLanguage language) { return m_bibles[language]; }

    // Every name of a language's own table, and the language's John for the separators.
    static QList<OracleCase> tableCases()
    {
        QList<OracleCase> cases;
        for (AppLanguage language : AppLanguage::allCases()) {
            if (language == AppLanguage::english)
                continue; // the English table is the specified one; the oracle lacks two of its names
            for (const QStringList& row : ScriptureStore::bookNames(language))
                for (const QString& name : row)
                    cases.append({ isoCode(language), name + u" 1:1"_s, false });
        }
        return cases;
    }

    static QString john(AppLanguage language) { return ScriptureStore::bookNames(language)[42].first(); }

    QJsonArray oracle(const OracleCase& c) const { return m_oracle.value(oracleKey(c)); }

private Q_SLOTS:
    void initTestCase()
    {
        ScriptureStore store(m_bundle.path());
        for (AppLanguage language : AppLanguage::allCases()) {
            std::optional<ScriptureStore::Bible> loaded = store.loadBible(u"bible_en_kjv"_s, u"T"_s, language);
            QVERIFY(loaded);
            m_bibles.insert(language, std::move(*loaded));
        }

        // One run of the oracle for every case of the file.
        QList<OracleCase> cases = tableCases();
        for (const NameCase& c : nameCases)
            cases.append({ isoCode(c.language), QString::fromUtf16(c.written) + u" 1:1"_s, false });
        for (AppLanguage language : AppLanguage::allCases())
            for (QChar separator : ScriptureStore::verseSeparators(language))
                cases.append({ isoCode(language), john(language) + u" 3"_s + separator + u"16"_s, separator == u',' });
        QJsonArray request;
        for (const OracleCase& c : cases)
            request.append(QJsonObject { { u"language"_s, c.language }, { u"text"_s, c.text }, { u"comma"_s, c.comma } });

        QString error;
        const QJsonArray answers = fixtures::runReferenceOracle(
            QStringLiteral(ORISONA_NODE), QStringLiteral(ORISONA_ORACLE_DIR "/reference_parser.js"), request, error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        for (qsizetype i = 0; i < cases.size(); ++i)
            m_oracle.insert(oracleKey(cases[i]), answers[i].toArray());
    }

    void names_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("written");
        QTest::addColumn<int>("book");
        for (const NameCase& c : nameCases) {
            const QString written = QString::fromUtf16(c.written);
            QTest::addRow("%s: %s", qPrintable(isoCode(c.language)), qPrintable(written))
                << AppLanguage(c.language) << written << c.book;
        }
    }

    void names()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, written);
        QFETCH(int, book);
        const std::optional<ScriptureStore::ResolvedBook> resolved
            = bible(language).resolveBook(u"Lee "_s + written + u' ');
        QCOMPARE(resolved ? resolved->index : -1, book);
        if (resolved)
            QCOMPARE(resolved->name, written);

        // The oracle reads the whole name as the same book.
        const QJsonArray found = oracle({ isoCode(language), written + u" 1:1"_s, false });
        QCOMPARE(found.size(), 1);
        const QJsonObject reference = found[0].toObject();
        QCOMPARE(reference[u"osis"_s].toString(), QString::fromLatin1(osisBooks[book]) + u".1.1"_s);
        QCOMPARE(reference[u"start"_s].toInt(), 0);
        QCOMPARE(reference[u"end"_s].toInt(), int(written.size()) + 4);
    }

    // Every name of every table names its own row's book here and in the oracle: no name is
    // taken by another book, none is misspelt.
    void everyTableName_data()
    {
        QTest::addColumn<AppLanguage>("language");
        for (AppLanguage language : AppLanguage::allCases())
            QTest::newRow(qPrintable(isoCode(language))) << language;
    }

    void everyTableName()
    {
        QFETCH(AppLanguage, language);
        const QList<QStringList>& table = ScriptureStore::bookNames(language);
        QCOMPARE(table.size(), 66);
        QHash<QString, int> exactRows; // every name's key in this language, English included
        for (const QList<QStringList>* names : { &ScriptureStore::englishBookNames(), &table })
            for (qsizetype row = 0; row < names->size(); ++row)
                for (const QString& name : (*names)[row])
                    exactRows.insert(ScriptureStore::normalizedBookKey(name), int(row));

        for (qsizetype row = 0; row < table.size(); ++row) {
            QVERIFY(!table[row].isEmpty());
            for (const QString& name : table[row]) {
                const auto resolved = bible(language).resolveBook(name + u' ');
                QVERIFY2(resolved && resolved->index == row, qPrintable(name));

                // Without accents and in capitals, unless that form is another book's name.
                const QString plain = withoutMarks(name).toUpper();
                const int taken = exactRows.value(ScriptureStore::normalizedBookKey(plain), int(row));
                const auto folded = bible(language).resolveBook(plain + u' ');
                QVERIFY2(folded && folded->index == taken, qPrintable(plain));

                if (language == AppLanguage::english)
                    continue;
                const QJsonArray found = oracle({ isoCode(language), name + u" 1:1"_s, false });
                QVERIFY2(found.size() == 1
                        && found[0].toObject()[u"osis"_s].toString()
                            == QString::fromLatin1(osisBooks[row]) + u".1.1"_s
                        && found[0].toObject()[u"start"_s].toInt() == 0
                        && found[0].toObject()[u"end"_s].toInt() == int(name.size()) + 4,
                    qPrintable(name + u" → "_s + QString::fromUtf8(QJsonDocument(found).toJson(QJsonDocument::Compact))));
            }
        }
    }

    // Each language's separators between chapter and verse, which the oracle reads as
    // chapter 3, verse 16 too.
    void verseSeparators_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("separators");
        QTest::newRow("en") << AppLanguage(AppLanguage::english) << u":"_s;
        QTest::newRow("es") << AppLanguage(AppLanguage::spanish) << u":,."_s;
        QTest::newRow("pt") << AppLanguage(AppLanguage::portuguese) << u":,."_s;
        QTest::newRow("fr") << AppLanguage(AppLanguage::french) << u":,."_s;
        QTest::newRow("it") << AppLanguage(AppLanguage::italian) << u":,."_s;
        QTest::newRow("de") << AppLanguage(AppLanguage::german) << u":,"_s;
        QTest::newRow("tr") << AppLanguage(AppLanguage::turkish) << u":"_s;
    }

    void verseSeparators()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, separators);
        QCOMPARE(ScriptureStore::verseSeparators(language), separators);
        for (QChar separator : separators) {
            const QString text = john(language) + u" 3"_s + separator + u"16"_s;
            const QJsonArray found = oracle({ isoCode(language), text, separator == u',' });
            QVERIFY2(found.size() == 1 && found[0].toObject()[u"osis"_s].toString() == u"John.3.16"_s,
                qPrintable(text));
        }
    }

    // The English look-up is the specified one: the other languages' names are not English
    // names, and English keeps its ASCII word boundaries.
    void englishUnchanged()
    {
        const ScriptureStore::Bible& english = bible(AppLanguage::english);
        QVERIFY(!english.localNames);
        QVERIFY(english.foldedNameToIndex.isEmpty());
        QCOMPARE(english.verseSeparators, u":"_s);
        QVERIFY(!english.resolveBook(u"Juan "_s));
        QVERIFY(!english.resolveBook(u"Gen "_s));
        QCOMPARE(english.resolveBook(u"éJohn "_s)->index, 42);
        // In Spanish a letter glued to the name makes another word.
        QVERIFY(!bible(AppLanguage::spanish).resolveBook(u"éJuan "_s));
        QVERIFY(!bible(AppLanguage::spanish).resolveBook(u"xJuan "_s));
        QCOMPARE(bible(AppLanguage::spanish).resolveBook(u"(Juan "_s)->index, 42);
        // Other languages accept the English names too.
        QCOMPARE(bible(AppLanguage::german).resolveBook(u"Revelation "_s)->index, 65);
    }
};

QTEST_GUILESS_MAIN(TestBookNames)
#include "tst_booknames.moc"
