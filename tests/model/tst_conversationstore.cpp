/*
 * Checks ConversationStore from outside: by its list, its change signal and the bytes it leaves in
 * conversations.json. Each test starts in an empty temporary folder; those about loading plant a
 * file there before they construct the store. The rules pinned here are newest first with ties
 * left in order, a file rewritten on every upsert and remove, and an undecodable file that is kept
 * under another name before the first write replaces it.
 */
#include "model/conversationstore.h"
#include "model/jsoncodec.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace Qt::StringLiterals;

namespace {

// updatedAt, in seconds since the reference date, is what the store sorts by; the creation date is
// the same for all. The id is new on each call unless one is passed, which is how the tests make
// duplicates and replacements.
Conversation conversation(const QString& title, double updatedAt, QUuid id = QUuid::createUuid())
{
    return Conversation(id, title, Timestamp::fromSecondsSinceReferenceDate(1.0),
        Timestamp::fromSecondsSinceReferenceDate(updatedAt),
        { ChatMessage(ChatMessage::user, title), ChatMessage(ChatMessage::assistant, QStringLiteral("a")) });
}

QStringList titles(const QList<Conversation>& conversations)
{
    QStringList result;
    for (const Conversation& c : conversations)
        result << c.title;
    return result;
}

// A missing file gives empty bytes just like an empty one, so tests that care about the difference
// ask QFile::exists().
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the parent folder first, since files are planted before any store has created it. QVERIFY
// returns without a value on failure, so this function has to stay void.
void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestConversationStore : public QObject {
    Q_OBJECT

    QString filePath() const { return m_dir->filePath(QStringLiteral("OrisonaDesk/conversations.json")); }
    // Sorted by name, so results can be compared as a whole list. If the folder does not exist the
    // list is empty.
    QStringList keptAsideFiles() const
    {
        return QDir(m_dir->filePath(QStringLiteral("OrisonaDesk")))
            .entryList({ QStringLiteral("conversations-unreadable-*.json") }, QDir::Files, QDir::Name);
    }
    // The file must hold exactly what the store holds, in the store's order.
    void verifyFileMatches(const ConversationStore& store)
    {
        // Whole conversations are compared, with messages and dates, not only their titles.
        const auto decoded = JsonCodec::decodeConversations(readAll(filePath()));
        QVERIFY(decoded);
        QCOMPARE(*decoded, store.conversations());
    }

    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    // Runs before each test. Replacing the pointer destroys the previous folder object, which
    // deletes that folder with its files.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // Constructing a store creates the folder, but the file appears only with the first write.
    void firstLaunchCreatesFolderButNoFile()
    {
        ConversationStore store(m_dir->path());
        QVERIFY(store.conversations().isEmpty());
        QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("OrisonaDesk"))).isDir());
        QCOMPARE(store.filePath(), filePath());
        QCOMPARE(store.fileUrl(), QUrl::fromLocalFile(filePath()));
        QVERIFY(!QFile::exists(filePath()));
    }

    void defaultLocationIsTheDataFolder()
    {
        // Has to be on before the store is constructed: it redirects the standard locations, so
        // the default constructor does not reach the user's real data.
        QStandardPaths::setTestModeEnabled(true);
        ConversationStore store;
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        QCOMPARE(store.filePath(), QDir(base).filePath(QStringLiteral("OrisonaDesk/conversations.json")));
        QStandardPaths::setTestModeEnabled(false);
    }

    // An empty array is a valid file with nothing in it, so the first write simply replaces it and
    // keeps no copy aside.
    void loadsEmptyArray()
    {
        writeAll(filePath(), "[]");
        ConversationStore store(m_dir->path());
        QVERIFY(store.conversations().isEmpty());
        store.upsert(conversation(QStringLiteral("new"), 5));
        QVERIFY(keptAsideFiles().isEmpty());
    }

    // The dates 10, 20, 30, 20 must come out as 30, 20, 20, 10, with tieA still ahead of tieB as
    // in the file. An unstable sort could swap those two.
    void loadSortsNewestFirstAndStable()
    {
        const QList<Conversation> onDisk { conversation(QStringLiteral("old"), 10),
            conversation(QStringLiteral("tieA"), 20), conversation(QStringLiteral("newest"), 30),
            conversation(QStringLiteral("tieB"), 20) };
        writeAll(filePath(), JsonCodec::encode(onDisk).value());
        ConversationStore store(m_dir->path());
        QCOMPARE(titles(store.conversations()),
            QStringList({ QStringLiteral("newest"), QStringLiteral("tieA"), QStringLiteral("tieB"),
                QStringLiteral("old") }));
        // Loading writes nothing.
        QCOMPARE(readAll(filePath()), JsonCodec::encode(onDisk).value());
    }

    void upsertPlacesAndReplaces()
    {
        ConversationStore store(m_dir->path());
        QSignalSpy changed(&store, &ConversationStore::conversationsChanged);
        const Conversation a = conversation(QStringLiteral("a"), 100);
        store.upsert(a);
        QVERIFY(QFile::exists(filePath()));
        // 200 goes ahead of the 100 already there, and the 50 that follows goes to the end.
        store.upsert(conversation(QStringLiteral("b"), 200));
        store.upsert(conversation(QStringLiteral("c"), 50));
        QCOMPARE(titles(store.conversations()), QStringList({ u"b"_s, u"a"_s, u"c"_s }));
        verifyFileMatches(store);

        // Known id with a newer date: moves to the front, count unchanged, replaced in place.
        Conversation newer = a;
        newer.title = QStringLiteral("a2");
        newer.updatedAt = Timestamp::fromSecondsSinceReferenceDate(300);
        store.upsert(newer);
        QCOMPARE(titles(store.conversations()), QStringList({ u"a2"_s, u"b"_s, u"c"_s }));
        QCOMPARE(store.conversations().first(), newer);
        verifyFileMatches(store);

        // An appended one with an equal date stays behind the existing entry.
        store.upsert(conversation(QStringLiteral("b-tie"), 200));
        QCOMPARE(titles(store.conversations()), QStringList({ u"a2"_s, u"b"_s, u"b-tie"_s, u"c"_s }));
        verifyFileMatches(store);
        // One signal for each of the five upserts, whether it added a conversation or replaced
        // one.
        QCOMPARE(changed.count(), 5);
    }

    // Removing an unknown id still writes the file, here an empty array where there was none, but
    // sends no signal because the list did not change.
    void removeDeletesEveryMatchAndAlwaysWrites()
    {
        ConversationStore store(m_dir->path());
        QSignalSpy changed(&store, &ConversationStore::conversationsChanged);
        store.remove(QUuid::createUuid());
        QVERIFY(store.conversations().isEmpty());
        QCOMPARE(readAll(filePath()), QByteArray("[]"));
        QCOMPARE(changed.count(), 0);

        const Conversation a = conversation(QStringLiteral("a"), 1);
        store.upsert(a);
        store.upsert(conversation(QStringLiteral("b"), 2));
        // With the file gone, its return can only come from the remove() below, which itself
        // matches nothing.
        QFile::remove(filePath());
        store.remove(QUuid::createUuid());
        QCOMPARE(store.conversations().size(), 2);
        verifyFileMatches(store);

        store.remove(a.id);
        QCOMPARE(titles(store.conversations()), QStringList({ u"b"_s }));
        verifyFileMatches(store);
    }

    // A file may hold the same id twice. Loading keeps both, upsert() replaces only the first
    // match, and remove() deletes them all.
    void duplicateIdsInFile()
    {
        const QUuid id = QUuid::createUuid();
        const QList<Conversation> onDisk { conversation(QStringLiteral("first"), 30, id),
            conversation(QStringLiteral("other"), 20), conversation(QStringLiteral("second"), 10, id) };
        writeAll(filePath(), JsonCodec::encode(onDisk).value());
        {
            ConversationStore store(m_dir->path());
            QCOMPARE(store.conversations(), onDisk);
            // Takes the place of the entry dated 30. With the dates now 15, 20 and 10 the list is
            // sorted again to 20, 15, 10, so it moves behind "other" while "second" is left alone.
            store.upsert(conversation(QStringLiteral("replaced"), 15, id));
            QCOMPARE(
                titles(store.conversations()), QStringList({ u"other"_s, u"replaced"_s, u"second"_s }));
        }
        // A second store, reading what the first one wrote, so this also shows that the
        // replacement reached the disk.
        ConversationStore store(m_dir->path());
        store.remove(id);
        QCOMPARE(titles(store.conversations()), QStringList({ u"other"_s }));
        verifyFileMatches(store);
    }

    // mid(1, size - 2) strips the brackets of an encoded one-element list, so that a good and a
    // bad element can be joined into one array. One bad element condemns the whole file. A file of
    // zero bytes counts as undecodable too, not as an empty list.
    void undecodableFileIsKeptAside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good = JsonCodec::encode(QList { conversation(QStringLiteral("kept"), 7) }).value();
        QByteArray badRole = good;
        badRole.replace("\"assistant\"", "\"tool\"");
        QTest::newRow("one malformed element") << QByteArray(
            "[" + good.mid(1, good.size() - 2) + "," + badRole.mid(1, badRole.size() - 2) + "]");
        QTest::newRow("invalid JSON") << QByteArray("[{\"id\":");
        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("object at top") << QByteArray("{}");
    }

    // Loading an undecodable file gives an empty list and leaves the file alone. Only the first
    // write moves the old bytes aside, so merely starting the app changes nothing on disk.
    void undecodableFileIsKeptAside()
    {
        QFETCH(QByteArray, bytes);
        writeAll(filePath(), bytes);
        ConversationStore store(m_dir->path());
        // A fixed clock makes the file name predictable: 05:06:07 UTC becomes 05-06-07 in it.
        store.setKeepAsideClock([] { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc()); });
        QVERIFY(store.conversations().isEmpty());
        QCOMPARE(readAll(filePath()), bytes);
        QVERIFY(keptAsideFiles().isEmpty());

        const Conversation fresh = conversation(QStringLiteral("fresh"), 9);
        store.upsert(fresh);
        QCOMPARE(keptAsideFiles(), QStringList({ u"conversations-unreadable-2026-03-04T05-06-07Z.json"_s }));
        QCOMPARE(readAll(m_dir->filePath(u"OrisonaDesk/"_s + keptAsideFiles().first())), bytes);
        QCOMPARE(JsonCodec::decodeConversations(readAll(filePath())).value(), QList { fresh });

        // Later writes go over the new file only.
        store.upsert(conversation(QStringLiteral("later"), 10));
        store.remove(fresh.id);
        QCOMPARE(keptAsideFiles().size(), 1);
        verifyFileMatches(store);
    }

    // Three files compete for the name of the same second. The planted one keeps it, and the two
    // set aside later get -2 and -3.
    void keptAsideFileIsNeverOverwritten()
    {
        const auto clock = [] { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc()); };
        const QString earlier
            = m_dir->filePath(u"OrisonaDesk/conversations-unreadable-2026-03-04T05-06-07Z.json"_s);
        writeAll(earlier, "earlier");
        for (const QByteArray& bad : { QByteArray("bad one"), QByteArray("bad two") }) {
            // On the second pass this overwrites the array that the first pass wrote, so the new
            // store again finds an unreadable file.
            writeAll(filePath(), bad);
            ConversationStore store(m_dir->path());
            store.setKeepAsideClock(clock);
            // An unknown id is enough, since remove() writes in any case.
            store.remove(QUuid::createUuid());
        }
        // In name order the numbered files come first, because a hyphen sorts before the dot of
        // the extension.
        QCOMPARE(keptAsideFiles(),
            QStringList({ u"conversations-unreadable-2026-03-04T05-06-07Z-2.json"_s,
                u"conversations-unreadable-2026-03-04T05-06-07Z-3.json"_s,
                u"conversations-unreadable-2026-03-04T05-06-07Z.json"_s }));
        QCOMPARE(readAll(earlier), QByteArray("earlier"));
        QCOMPARE(
            readAll(m_dir->filePath(u"OrisonaDesk/conversations-unreadable-2026-03-04T05-06-07Z-2.json"_s)),
            QByteArray("bad one"));
        QCOMPARE(
            readAll(m_dir->filePath(u"OrisonaDesk/conversations-unreadable-2026-03-04T05-06-07Z-3.json"_s)),
            QByteArray("bad two"));
        QCOMPARE(readAll(filePath()), QByteArray("[]"));
    }

    // A failed save must not undo the change: the list keeps the conversation and the signal is
    // still sent.
    void failedWriteKeepsChangeInMemory()
    {
        // A plain file where the folder should be: the folder cannot be made, writes fail.
        writeAll(m_dir->filePath(QStringLiteral("OrisonaDesk")), "not a folder");
        ConversationStore store(m_dir->path());
        QSignalSpy changed(&store, &ConversationStore::conversationsChanged);
        store.upsert(conversation(QStringLiteral("memory"), 1));
        QCOMPARE(titles(store.conversations()), QStringList({ u"memory"_s }));
        QCOMPARE(changed.count(), 1);
        // The file standing in the way must keep its content.
        QCOMPARE(readAll(m_dir->filePath(QStringLiteral("OrisonaDesk"))), QByteArray("not a folder"));
    }
};

QTEST_GUILESS_MAIN(TestConversationStore)
#include "tst_conversationstore.moc"
