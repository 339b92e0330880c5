// The references lookup decoding reads in a reply, with the book names verse verification
// accepts in the answer language, and the citations it drafts in that language.
#include "scripturereferences.h"

#include <QTest>


// Checks ScriptureReferences in both directions: text to book, chapter and verse, and those
// numbers back to text. The table rows feed one test function that builds a fresh object for the
// row's language and asks what reference the text ends with. The citation test needs no table and
// compares whole strings.
class TestScriptureReferences : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsReferences_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("text");
        // Books count from 0 in Bible order, so Genesis is 0 and Psalms 18, while chapters and
        // verses count from 1.
        QTest::addColumn<int>("book"); // -1: no reference
        QTest::addColumn<int>("chapter");
        QTest::addColumn<int>("verse");
        const AppLanguage en = AppLanguage::english, es = AppLanguage::spanish;
        // A range yields its first verse: 46:1-3 gives verse 1.
        QTest::newRow("en psalm") << en << u"Psalm 46:1-3"_qs << 18 << 46 << 1;
        QTest::newRow("en numbered book") << en << u"In 1 John 4:7"_qs << 61 << 4 << 7;
        QTest::newRow("en ordinal word") << en << u"First John 4:19"_qs << 61 << 4 << 19;
        QTest::newRow("en lower case") << en << u"(romans 8:28"_qs << 44 << 8 << 28;
        QTest::newRow("en not a book") << en << u"verse 3:16"_qs << -1 << 0 << 0;
        QTest::newRow("en not at the end") << en << u"Psalm 23:1 says"_qs << -1 << 0 << 0;
        QTest::newRow("es salmos") << es << u"Salmos 23:1"_qs << 18 << 23 << 1;
        QTest::newRow("es accents optional") << es << u"Genesis 1:1"_qs << 0 << 1 << 1;
        QTest::newRow("es numbered") << es << u"1 Juan 4:19"_qs << 61 << 4 << 19;
        QTest::newRow("es english name") << es << u"John 3:16"_qs << 42 << 3 << 16;
    }

    void readsReferences()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, text);
        QFETCH(int, book);
        QFETCH(int, chapter);
        QFETCH(int, verse);
        const ScriptureReferences references(language);
        // The view passed below only borrows these bytes, so the array must outlive it.
        const QByteArray utf8 = text.toUtf8();
        const auto cited = references.citedAtEnd(std::string_view(utf8.constData(), std::size_t(utf8.size())));
        // Rows without a reference stop here, since the optional is empty and must not be
        // dereferenced; their zeros are never compared.
        if (book < 0) {
            QVERIFY(!cited);
            return;
        }
        QVERIFY(cited);
        QCOMPARE(cited->book, book);
        QCOMPARE(cited->chapter, chapter);
        QCOMPARE(cited->verse, verse);
    }

    void citesInTheAnswerLanguage()
    {
        // The second argument is the last verse: 31 with 32 gives "6:31-32", while an equal last
        // verse, as below, gives no range.
        QCOMPARE(ScriptureReferences(AppLanguage::english).citation({ 39, 6, 31 }, 32), std::string("Matthew 6:31-32"));
        QCOMPARE(ScriptureReferences(AppLanguage::spanish).citation({ 18, 23, 1 }, 1), std::string("Salmos 23:1"));
        QCOMPARE(ScriptureReferences(AppLanguage::spanish).citation({ 61, 4, 19 }, 19), std::string("1 Juan 4:19"));
    }
};

QTEST_GUILESS_MAIN(TestScriptureReferences)
#include "tst_scripturereferences.moc"
