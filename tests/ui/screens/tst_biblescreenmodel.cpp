// The Bible screen's search over the shipped texts and the passages it opens. The expected
// references and counts were found by a separate scan of the shipped JSON files (every verse's
// words folded and compared), not by this code.
#include "biblescreenmodel.h"
#include "scripture/biblesearch.h"
#include "scripture/scripturestore.h"

#include <QSignalSpy>
#include <QThreadPool>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QStringList references(BibleScreenModel& model, int n)
{
    QStringList out;
    const auto& rows = model.results()->rows();
    for (qsizetype i = 0; i < rows.size() && i < n; ++i)
        out << rows[i].reference;
    return out;
}

} // namespace

class TestBibleScreenModel : public QObject {
    Q_OBJECT

private:
    ScriptureStore m_store { ScriptureStore::mainBundle() };

private Q_SLOTS:
    void initTestCase()
    {
        m_store.loadIfNeeded();
        // Without the shipped texts nothing below can be checked.
        QVERIFY(m_store.bibles().contains(AppLanguage::english));
        QVERIFY(m_store.bibles().contains(AppLanguage::spanish));
    }

    void search_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("total");
        QTest::addColumn<QStringList>("first");

        // Words in any order, any case.
        QTest::newRow("two words") << "english" << "be still" << 24
                                   << QStringList { "Genesis 41:21", "Exodus 15:16", "Judges 18:9" };
        QTest::newRow("two words reversed") << "english" << "STILL be" << 24
                                            << QStringList { "Genesis 41:21", "Exodus 15:16", "Judges 18:9" };
        QTest::newRow("three words") << "english" << "World LOVED begotten" << 1 << QStringList { "John 3:16" };
        QTest::newRow("three common words") << "english" << "the lord god" << 1538
                                            << QStringList { "Genesis 2:4", "Genesis 2:5", "Genesis 2:7" };
        // A quoted phrase: those words, in that order, next to each other.
        QTest::newRow("phrase") << "english" << "\"Be Still\"" << 7
                                << QStringList { "1 Kings 22:3", "Psalms 4:4", "Psalms 46:10" };
        QTest::newRow("phrase in curly quotes") << "english" << "“the LORD is my shepherd”" << 1
                                                << QStringList { "Psalms 23:1" };
        // A word with an apostrophe is the phrase of its parts ("Lord’s" in the text).
        QTest::newRow("apostrophe") << "english" << "lord's supper" << 1 << QStringList { "1 Corinthians 11:20" };
        QTest::newRow("no match") << "english" << "xyzzy" << 0 << QStringList {};
        QTest::newRow("one known and one unknown word") << "english" << "shepherd xyzzy" << 0 << QStringList {};
        // Accents are optional, both ways.
        QTest::newRow("spanish phrase without accents") << "spanish" << "\"jehova es mi pastor\"" << 1
                                                        << QStringList { "Salmos 23:1" };
        QTest::newRow("spanish capitals without accent") << "spanish" << "ANGEL" << 197
                                                         << QStringList { "Génesis 16:7", "Génesis 16:9", "Génesis 16:10" };
        QTest::newRow("spanish with accent") << "spanish" << "señor" << 1360
                                             << QStringList { "Génesis 15:2", "Génesis 15:8", "Génesis 18:3" };
        QTest::newRow("spanish folded") << "spanish" << "SENOR" << 1360
                                        << QStringList { "Génesis 15:2", "Génesis 15:8", "Génesis 18:3" };
        // Languages without a Bible of their own search the English one.
        QTest::newRow("german searches the KJV") << "german" << "begotten world loved" << 1 << QStringList { "John 3:16" };
        // A reference opens its passage: the one result.
        QTest::newRow("abbreviation from another language's table") << "english" << "Jn 3:16" << 1
                                                                   << QStringList { "John 3:16" };
        QTest::newRow("whole chapter") << "spanish" << "Salmos 23" << 1 << QStringList { "Salmos 23" };
        QTest::newRow("range") << "english" << "john 3:16-18" << 1 << QStringList { "John 3:16-18" };
        QTest::newRow("across chapters") << "english" << "Isaiah 52:13–53:12" << 1
                                         << QStringList { "Isaiah 52:13-53:12" };
        QTest::newRow("spanish separator") << "spanish" << "Juan 3.16" << 1 << QStringList { "Juan 3:16" };
        // A chapter past the book's end is no reference; the words find nothing.
        QTest::newRow("chapter past the end") << "english" << "Jude 2" << 0 << QStringList {};
        QTest::newRow("only spaces") << "english" << "   " << 0 << QStringList {};
    }

    // The index is built on first search, off the main thread; the results follow.
    void search()
    {
        QFETCH(QString, language);
        QFETCH(QString, query);
        QFETCH(int, total);
        QFETCH(QStringList, first);

        BibleScreenModel model;
        model.setLanguage(language);
        model.setStore(&m_store);
        model.setQuery(query);
        QTRY_VERIFY(!model.indexing());
        QCOMPARE(model.totalCount(), total);
        QCOMPARE(model.results()->count(), std::min(total, BibleScreenModel::kShownResults));
        QCOMPARE(model.moreCount(), std::max(0, total - BibleScreenModel::kShownResults));
        QCOMPARE(references(model, int(first.size())), first);
        QCOMPARE(model.moreText().isEmpty(), total <= BibleScreenModel::kShownResults);
    }

    // Rows carry their testament (the list's sections), the matched words marked, and a row opens
    // the reader at its verse.
    void resultRows()
    {
        BibleScreenModel model;
        model.setLanguage(u"english"_s);
        model.setStore(&m_store);
        QSignalSpy indexing(&model, &BibleScreenModel::indexingChanged);
        model.setQuery(u"\"be still\""_s);
        QVERIFY(model.indexing());
        QTRY_VERIFY(!model.indexing());
        QCOMPARE(indexing.count(), 2);
        BibleSearchResults* results = model.results();
        QCOMPARE(results->count(), 7);
        const auto testament = [&](int row) {
            return results->data(results->index(row), BibleSearchResults::TestamentRole).toString();
        };
        QCOMPARE(testament(0), u"Old Testament"_s);
        QCOMPARE(testament(6), u"New Testament"_s);
        const QString marked = results->data(results->index(2), BibleSearchResults::MarkedTextRole).toString();
        QVERIFY2(marked.contains(u"\">Be still</span>, and know that I am God"_s), qPrintable(marked));
        QCOMPARE(model.resultsAnnouncement(), u"7 verses found"_s);

        QVERIFY(model.openResult(2));
        QCOMPARE(model.title(), u"Psalms 46"_s);
        QCOMPARE(model.firstMarkedIndex(), 9);

        // The Spanish labels.
        model.setLanguage(u"spanish"_s);
        QTRY_VERIFY(!model.indexing());
        QCOMPARE(model.searchPlaceholder(), u"Buscar en la Biblia"_s);
        model.setQuery(u"dios"_s);
        QVERIFY(model.totalCount() > BibleScreenModel::kShownResults);
        QCOMPARE(testament(0), u"Antiguo Testamento"_s);
        QCOMPARE(model.moreText(), u"y %1 más"_s.arg(model.totalCount() - BibleScreenModel::kShownResults));
    }

    // The language switched while the first index is still being built: the search waits for
    // the new language's Bible and shows its results, not the first one's (nor none at all).
    void languageSwitchedWhileIndexing()
    {
        BibleScreenModel model;
        model.setLanguage(u"english"_s);
        model.setStore(&m_store);
        model.setQuery(u"a"_s);
        model.setQuery(u"SENOR"_s);
        QVERIFY(model.indexing());
        // Before the English index can come back (its result arrives through this thread's
        // event loop).
        model.setLanguage(u"spanish"_s);
        QVERIFY(model.indexing());
        // Both indexes are built one after the other on a loaded machine: a generous wait.
        QTRY_VERIFY_WITH_TIMEOUT(!model.indexing(), 120000);
        QCOMPARE(model.totalCount(), 1360);
        QCOMPARE(references(model, 1), QStringList { u"Génesis 15:2"_s });
        QCOMPARE(model.resultsAnnouncement(), u"1360 verses found, the first 200 listed"_s);
    }

    // Another language's index still being built holds back nothing: the Bible searched has its
    // index, so its results are final and announced.
    void otherLanguageIndexingDoesNotHoldBackResults()
    {
        BibleScreenModel model;
        model.setStore(&m_store);
        model.setLanguage(u"english"_s);
        QVERIFY(model.indexFor(AppLanguage::english));
        model.setLanguage(u"spanish"_s);
        model.setQuery(u"pastor"_s);
        QVERIFY(model.indexing());
        // Back before the Spanish index is done (it cannot report before the event loop runs).
        model.setLanguage(u"english"_s);
        QVERIFY(!model.indexing());
        QCOMPARE(model.totalCount(), 1);
        QCOMPARE(model.resultsAnnouncement(), u"1 verse found"_s);
        // The Spanish index arrives: the English results stay, with no flicker of "indexing".
        QSignalSpy indexing(&model, &BibleScreenModel::indexingChanged);
        QSignalSpy results(&model, &BibleScreenModel::resultsChanged);
        QVERIFY(results.wait(120000));
        QCOMPARE(model.totalCount(), 1);
        QCOMPARE(references(model, 1), QStringList { u"Jeremiah 17:16"_s });
        QVERIFY(!model.indexing());
        QCOMPARE(indexing.count(), 0);
    }

    // The screen goes away while its index is still being built on the worker thread: the build
    // runs on its own copy of the text and its result is dropped, nothing touches the model.
    void destroyedWhileIndexing()
    {
        auto* model = new BibleScreenModel;
        model->setLanguage(u"english"_s);
        model->setStore(&m_store);
        model->setQuery(u"shepherd"_s);
        QVERIFY(model->indexing());
        delete model;
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The store's text is untouched and searchable afresh.
        BibleScreenModel fresh;
        fresh.setStore(&m_store);
        QVERIFY(fresh.openReference(u"Psalm 23:1"_s, u"KJV"_s));
    }

    // A pasted text is a query of many words: each distinct one is a group once.
    void longQueryKeepsEachWordOnce()
    {
        QString text;
        for (int i = 0; i < 3000; ++i)
            text += u"w%1 W%1 "_s.arg(i);
        const BibleSearchIndex::Query query = BibleSearchIndex::parseQuery(text);
        QCOMPARE(query.groups.size(), 3000);
        QCOMPARE(query.groups.last(), QStringList { u"w2999"_s });
    }

    // A card's reference opens its chapter with the passage marked, in the card's Bible; a passage
    // across chapters marks its verses in both.
    void openReference_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QList<int>>("marked");

        QTest::newRow("one verse") << "John 3:16" << "KJV" << "John 3" << QList<int> { 16 };
        QTest::newRow("range") << "Psalm 23:1-3" << "KJV" << "Psalms 23" << QList<int> { 1, 2, 3 };
        QTest::newRow("range past the end") << "Jude 1:24-99" << "KJV" << "Jude 1" << QList<int> { 24, 25 };
        QTest::newRow("spanish card") << "Juan 14:27" << "RV1909" << "Juan 14" << QList<int> { 27 };
        QTest::newRow("first chapter of a cross-chapter passage")
            << "Isaiah 52:13–53:12" << "KJV" << "Isaiah 52" << QList<int> { 13, 14, 15 };
    }

    void openReference()
    {
        QFETCH(QString, reference);
        QFETCH(QString, translation);
        QFETCH(QString, title);
        QFETCH(QList<int>, marked);

        BibleScreenModel model;
        model.setStore(&m_store);
        QVERIFY(model.openReference(reference, translation));
        QCOMPARE(model.title(), title);
        QCOMPARE(model.translation(), translation);
        QList<int> found;
        for (const QVariant& verse : model.verses()) {
            const QVariantMap map = verse.toMap();
            if (map.value(u"marked"_s).toBool())
                found << map.value(u"number"_s).toInt();
        }
        QCOMPARE(found, marked);
        QCOMPARE(model.firstMarkedIndex(), marked.first() - 1);
        const QVariantMap first = model.verses().at(marked.first() - 1).toMap();
        QVERIFY(first.value(u"accessibleName"_s).toString().startsWith(u"Verse %1, cited: "_s.arg(marked.first())));
    }

    void crossChapterMarksBothChapters()
    {
        BibleScreenModel model;
        model.setStore(&m_store);
        QVERIFY(model.openReference(u"Genesis 1:31-2:3"_s, u"KJV"_s));
        QCOMPARE(model.firstMarkedIndex(), 30);
        model.nextChapter();
        QCOMPARE(model.title(), u"Genesis 2"_s);
        QCOMPARE(model.firstMarkedIndex(), 0);
        int marked = 0;
        for (const QVariant& verse : model.verses())
            marked += verse.toMap().value(u"marked"_s).toBool();
        QCOMPARE(marked, 3);
        model.nextChapter();
        QCOMPARE(model.firstMarkedIndex(), -1);
    }

    void unknownReferencesOpenNothing_data()
    {
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("translation");
        QTest::newRow("no such book") << "Hezekiah 3:1" << "KJV";
        QTest::newRow("no such chapter") << "Jude 2:1" << "KJV";
        QTest::newRow("unknown translation") << "John 3:16" << "NIV";
        QTest::newRow("words") << "be still" << "KJV";
    }

    void unknownReferencesOpenNothing()
    {
        QFETCH(QString, reference);
        QFETCH(QString, translation);
        BibleScreenModel model;
        model.setStore(&m_store);
        QSignalSpy changed(&model, &BibleScreenModel::chapterChanged);
        QVERIFY(!model.openReference(reference, translation));
        QVERIFY(!model.hasChapter());
        QCOMPARE(changed.count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBibleScreenModel)
#include "tst_biblescreenmodel.moc"
