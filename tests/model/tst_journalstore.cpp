/*
 * Checks JournalStore by its entries, its change signal and the content of journal.json. Entries
 * are made by the store itself, which trims the text, takes the date from a clock passed in by the
 * test and puts the new entry first. init() gives each test a new folder and sets that clock back,
 * so dates can be predicted exactly. Files to be loaded are planted before the store is
 * constructed.
 */
#include "model/journalstore.h"
#include "model/jsoncodec.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Builds an entry without going through add(), so a test can choose its date and plant it on disk.
JournalEntry entry(const QString& text, double createdAt, JournalEntry::Kind kind = JournalEntry::gratitude)
{
    JournalEntry e;
    e.id = QUuid::createUuid();
    e.kind = kind;
    e.text = text;
    e.createdAt = Timestamp::fromSecondsSinceReferenceDate(createdAt);
    return e;
}

QStringList texts(const QList<JournalEntry>& entries)
{
    QStringList result;
    for (const JournalEntry& e : entries)
        result << e.text;
    return result;
}

} // namespace

class TestJournalStore : public QObject {
    Q_OBJECT

    QString filePath() const { return m_dir->filePath(QStringLiteral("OrisonaDesk/journal.json")); }
    // The clock moves on by 1.5 seconds at each reading, before it returns: from 1000 the first
    // entry gets 1001.5, the second 1003. It reads m_now through this object, so a test can also
    // set the time while the store is in use.
    std::unique_ptr<JournalStore> makeStore()
    {
        return std::make_unique<JournalStore>(m_dir->path(), [this] {
            m_now += 1.5;
            return Timestamp::fromSecondsSinceReferenceDate(m_now);
        });
    }
    void verifyFileMatches(const JournalStore& store)
    {
        const auto decoded = JsonCodec::decodeJournalEntries(readAll(filePath()));
        QVERIFY(decoded);
        QCOMPARE(*decoded, store.entries());
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    double m_now = 0;

private Q_SLOTS:
    // The clock has to be reset along with the folder, since every entry added by an earlier test
    // has moved it on.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_now = 1000;
    }

    void addTrimsAndPutsNewestFirst()
    {
        auto store = makeStore();
        QCOMPARE(store->filePath(), filePath());
        QVERIFY(!QFile::exists(filePath()));
        QSignalSpy changed(store.get(), &JournalStore::entriesChanged);

        store->add(JournalEntry::gratitude, QStringLiteral("  Morning light\n"));
        store->add(JournalEntry::prayer, QStringLiteral("\tFor Anna "));
        store->add(JournalEntry::gratitude, QStringLiteral("Friends"));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(
            texts(store->entries()), QStringList({ u"Friends"_s, u"For Anna"_s, u"Morning light"_s }));
        // The entries of one kind keep the order of the full list, newest first.
        QCOMPARE(texts(store->entriesOfKind(JournalEntry::gratitude)),
            QStringList({ u"Friends"_s, u"Morning light"_s }));
        QCOMPARE(texts(store->entriesOfKind(JournalEntry::prayer)), QStringList({ u"For Anna"_s }));

        const JournalEntry prayer = store->entriesOfKind(JournalEntry::prayer).first();
        QVERIFY(!prayer.id.isNull());
        QVERIFY(!prayer.answered);
        // The second entry added: 1000 + 1.5 + 1.5. A further clock reading in add() would shift
        // this date.
        QCOMPARE(prayer.createdAt.secondsSinceReferenceDate(), 1003.0);
        verifyFileMatches(*store);
        // Pins the file format itself: the order of the keys, the kind as a word, and a whole
        // number of seconds without a decimal part.
        QVERIFY(readAll(filePath())
                    .contains(R"("kind":"prayer","text":"For Anna","createdAt":1003,"answered":false})"));
    }

    // The last row includes U+2028, the Unicode line separator, so the check for blank text has to
    // go beyond ASCII white space.
    void blankTextChangesNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("    ");
        QTest::newRow("line breaks and tabs") << QStringLiteral("\n\t\r\n \u2028");
    }

    // Text that is blank after trimming is ignored completely: no entry, no file and no signal.
    void blankTextChangesNothing()
    {
        QFETCH(QString, text);
        auto store = makeStore();
        QSignalSpy changed(store.get(), &JournalStore::entriesChanged);
        store->add(JournalEntry::prayer, text);
        QVERIFY(store->entries().isEmpty());
        QVERIFY(!QFile::exists(filePath()));
        QCOMPARE(changed.count(), 0);
    }

    void toggleAnswered()
    {
        auto store = makeStore();
        store->add(JournalEntry::prayer, QStringLiteral("one"));
        store->add(JournalEntry::gratitude, QStringLiteral("two"));
        // The list is newest first, so the last entry is the prayer, which was added first.
        const QUuid id = store->entries().last().id;
        const QList<JournalEntry> before = store->entries();

        // Deleting the file shows whether a call writes. An unknown id must leave it missing,
        // unlike remove(), which writes in any case.
        QFile::remove(filePath());
        store->toggleAnswered(QUuid::createUuid());
        QCOMPARE(store->entries(), before);
        QVERIFY(!QFile::exists(filePath()));

        store->toggleAnswered(id);
        QVERIFY(store->entries().last().answered);
        QCOMPARE(texts(store->entries()), texts(before));
        verifyFileMatches(*store);

        // The second toggle must restore the first state exactly, and the file must come back, so
        // both directions are saved.
        QFile::remove(filePath());
        store->toggleAnswered(id);
        QCOMPARE(store->entries(), before);
        verifyFileMatches(*store);
    }

    // remove() saves even when no entry has the id; the deleted file has to reappear with both
    // entries in it.
    void removeAlwaysWrites()
    {
        auto store = makeStore();
        store->add(JournalEntry::gratitude, QStringLiteral("keep"));
        store->add(JournalEntry::gratitude, QStringLiteral("drop"));
        QFile::remove(filePath());
        store->remove(QUuid::createUuid());
        QCOMPARE(store->entries().size(), 2);
        verifyFileMatches(*store);

        // The first entry is "drop", the one added last.
        store->remove(store->entries().first().id);
        QCOMPARE(texts(store->entries()), QStringList({ u"keep"_s }));
        verifyFileMatches(*store);
    }

    // The planted file runs from oldest to newest. Loading turns the dates 1, 2, 3, 3, 4 into 4,
    // 3, 3, 2, 1 and keeps tie1 ahead of tie2.
    void loadSortsNewestFirstStably()
    {
        const QList<JournalEntry> ascending { entry(QStringLiteral("a"), 1), entry(QStringLiteral("b"), 2),
            entry(QStringLiteral("tie1"), 3), entry(QStringLiteral("tie2"), 3),
            entry(QStringLiteral("c"), 4, JournalEntry::prayer) };
        writeAll(filePath(), JsonCodec::encode(ascending).value());
        auto store = makeStore();
        QCOMPARE(texts(store->entries()), QStringList({ u"c"_s, u"tie1"_s, u"tie2"_s, u"b"_s, u"a"_s }));
        // A new entry goes to the front even when the clock is behind the loaded dates.
        m_now = -100;
        // Gets the date -98.5, earlier than anything loaded, and still comes first: add() puts the
        // entry in front without sorting by date.
        store->add(JournalEntry::gratitude, QStringLiteral("new"));
        QCOMPARE(store->entries().first().text, u"new"_s);
        verifyFileMatches(*store);
    }

    // Two of the rows are valid JSON that fails only on content: a kind that does not exist, and
    // an entry without its text, date and answered flag.
    void undecodableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray badKind = JsonCodec::encode(QList { entry(QStringLiteral("x"), 1) }).value();
        badKind.replace("\"gratitude\"", "\"thanks\"");
        QTest::newRow("unknown kind") << badKind;
        QTest::newRow("missing key") << QByteArray(
            R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"prayer"}])");
        QTest::newRow("invalid JSON") << QByteArray("[[[");
    }

    // As long as nothing is written the unreadable file stays where it is. The first add() keeps
    // its bytes under a dated name and then starts a new file.
    void undecodableFileIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        writeAll(filePath(), bytes);
        auto store = makeStore();
        // A separate clock from the one given to the constructor: this one only names the kept
        // file, the other dates the entries.
        store->setKeepAsideClock([] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc()); });
        QVERIFY(store->entries().isEmpty());
        QCOMPARE(readAll(filePath()), bytes);

        store->add(JournalEntry::gratitude, QStringLiteral("since launch"));
        const QString kept = m_dir->filePath(u"OrisonaDesk/journal-unreadable-2026-01-02T03-04-05Z.json"_s);
        QCOMPARE(readAll(kept), bytes);
        verifyFileMatches(*store);
        // Nothing is salvaged from the bad file, so the list holds the new entry alone.
        QCOMPARE(store->entries().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestJournalStore)
#include "tst_journalstore.moc"
