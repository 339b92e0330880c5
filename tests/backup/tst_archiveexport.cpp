// The export folder made from a seeded store: every message and entry in the Markdown files,
// byte copies of the stores, the stores untouched; refusals that leave everything as it was.
#include "backup/archiveexport.h"
#include "model/jsoncodec.h"
#include "scripture/scripturestore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QTimeZone kZone("Europe/Berlin");
const QDateTime kNow(QDate(2026, 12, 15), QTime(9, 30), kZone);

Timestamp at(int day, int hour)
{
    return Timestamp::fromDateTime(QDateTime(QDate(2026, 12, day), QTime(hour, 5), kZone));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Every file below `dir` with a digest of its bytes and its modification time: a tree that
// changed in any way gives another listing.
QStringList snapshot(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        out << QDir(dir).relativeFilePath(info.filePath()) + QLatin1Char(' ')
                + QString::number(info.lastModified().toMSecsSinceEpoch()) + QLatin1Char(' ')
                + (info.isFile() ? QCryptographicHash::hash(readAll(info.filePath()), QCryptographicHash::Sha256).toHex()
                                 : QByteArray("dir"));
    }
    out.sort();
    return out;
}

// A store folder ("<base>/OrisonaDesk") holding conversations and journal entries.
struct SeededStores {
    QTemporaryDir base;
    QList<Conversation> conversations;
    QList<JournalEntry> entries;

    QString folder() const { return base.filePath(QStringLiteral("OrisonaDesk")); }
    QString conversationsFile() const { return folder() + QStringLiteral("/conversations.json"); }
    QString journalFile() const { return folder() + QStringLiteral("/journal.json"); }

    SeededStores()
    {
        auto message = [](ChatMessage::Role role, const QString& text) { return ChatMessage(role, text); };
        conversations = {
            Conversation(QUuid::createUuid(), QStringLiteral("What does John 3:16 mean?"), at(14, 20), at(15, 8),
                { message(ChatMessage::user, QStringLiteral("What does John 3:16 mean?")),
                    message(ChatMessage::assistant,
                        QStringLiteral("It speaks of God's love for the world (John 3:16).\n\nRead it slowly.")),
                    message(ChatMessage::user, QStringLiteral("And the verse after it?")),
                    message(ChatMessage::assistant, QStringLiteral("John 3:17 goes on: not to condemn, but to save.")) }),
            // The same title a second time, and a title that names folders.
            Conversation(QUuid::createUuid(), QStringLiteral("What does John 3:16 mean?"), at(10, 9), at(15, 6),
                { message(ChatMessage::user, QStringLiteral("What does John 3:16 mean?")),
                    message(ChatMessage::assistant, QStringLiteral("A second answer, with no reference.")) }),
            Conversation(QUuid::createUuid(), QStringLiteral("../../etc/passwd: a ✝ prayer"), at(12, 7), at(12, 7),
                { message(ChatMessage::user, QStringLiteral("../../etc/passwd: a ✝ prayer")),
                    // Long enough that the store file passes the small file-size limit below.
                    message(ChatMessage::assistant, QStringLiteral("Peace be with you. ").repeated(600)) }),
        };
        auto entry = [](JournalEntry::Kind kind, const QString& text, Timestamp when, bool answered) {
            JournalEntry e;
            e.id = QUuid::createUuid();
            e.kind = kind;
            e.text = text;
            e.createdAt = when;
            e.answered = answered;
            return e;
        };
        entries = {
            entry(JournalEntry::gratitude, QStringLiteral("A quiet morning"), at(15, 7), false),
            entry(JournalEntry::prayer, QStringLiteral("For my mother's surgery\non Friday"), at(14, 9), true),
            entry(JournalEntry::prayer, QStringLiteral("Patience at work"), at(13, 18), false),
            entry(JournalEntry::gratitude, QStringLiteral("Über die Maßen: Freunde"), at(11, 21), false),
        };
        QDir().mkpath(folder());
        writeAll(conversationsFile(), *JsonCodec::encode(conversations));
        writeAll(journalFile(), *JsonCodec::encode(entries));
    }

    ArchiveExport exporter(ScriptureStore* scripture) const
    {
        ArchiveExport e(conversationsFile(), journalFile());
        e.setScripture(scripture, AppLanguage::english);
        e.setTimeZone(kZone);
        e.setNow(kNow);
        return e;
    }
};

} // namespace

class TestArchiveExport : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { m_scripture.loadIfNeeded(); QVERIFY(m_scripture.loaded()); }

    void exportHoldsEverything()
    {
        SeededStores stores;
        QVERIFY(stores.base.isValid());
        const QStringList storesBefore = snapshot(stores.folder());
        QTemporaryDir destination;
        QVERIFY(destination.isValid());

        const ArchiveExport::Result result = stores.exporter(&m_scripture).exportTo(destination.path());
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.conversations, 3);
        QCOMPARE(result.journalEntries, 4);
        QCOMPARE(result.folder, destination.filePath(QStringLiteral("OrisonaDesk Export 2026-12-15")));
        // The stores are byte for byte (and time for time) what they were.
        QCOMPARE(snapshot(stores.folder()), storesBefore);

        const QDir out(result.folder);
        QStringList files = out.entryList(QDir::Files | QDir::Hidden);
        files.sort();
        // The same title on the same day twice gets a number; a title never names another folder.
        QCOMPARE(files,
            QStringList({ "2026-12-12 etc passwd a prayer.md", "2026-12-15 What does John 3 16 mean (2).md",
                "2026-12-15 What does John 3 16 mean.md", "conversations.json", "journal.json", "journal.md" }));
        // Only the one new folder in the destination.
        QCOMPARE(QDir(destination.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList({ "OrisonaDesk Export 2026-12-15" }));
        QCOMPARE(readAll(out.filePath("conversations.json")), readAll(stores.conversationsFile()));
        QCOMPARE(readAll(out.filePath("journal.json")), readAll(stores.journalFile()));

        const QString first = QString::fromUtf8(readAll(out.filePath("2026-12-15 What does John 3 16 mean.md")));
        QVERIFY2(first.startsWith("# What does John 3:16 mean?\n\nStarted 2026-12-14 20:05 · Last updated "
                                  "2026-12-15 08:05\n"),
            qPrintable(first));
        // Each message under its role, in order, with the verified verses quoted after their reply.
        const QStringList expectedOrder = { "## You\n\nWhat does John 3:16 mean?\n",
            "## Orisona\n\nIt speaks of God's love for the world (John 3:16).\n\nRead it slowly.\n",
            "> **John 3:16 (KJV)**\n> For God so loved the world", "## You\n\nAnd the verse after it?\n",
            "## Orisona\n\nJohn 3:17 goes on", "> **John 3:17 (KJV)**\n> For God sent not his Son" };
        qsizetype from = 0;
        for (const QString& part : expectedOrder) {
            const qsizetype found = first.indexOf(part, from);
            QVERIFY2(found >= 0, qPrintable(QStringLiteral("missing in order: ") + part + "\n---\n" + first));
            from = found + part.size();
        }
        // Every message of every conversation is in its file.
        for (const Conversation& conversation : stores.conversations) {
            const QString name = conversation.updatedAt == at(15, 8) ? "2026-12-15 What does John 3 16 mean.md"
                : conversation.updatedAt == at(15, 6)                ? "2026-12-15 What does John 3 16 mean (2).md"
                                                                     : "2026-12-12 etc passwd a prayer.md";
            const QString text = QString::fromUtf8(readAll(out.filePath(name)));
            for (const ChatMessage& message : conversation.messages)
                QVERIFY2(text.contains(message.content.trimmed()), qPrintable(name));
        }

        const QString journal = QString::fromUtf8(readAll(out.filePath("journal.md")));
        QVERIFY2(journal.contains("## Gratitude\n\n- 2026-12-15 07:05 — A quiet morning\n"
                                  "- 2026-12-11 21:05 — Über die Maßen: Freunde\n"),
            qPrintable(journal));
        QVERIFY2(journal.contains("## Prayers\n\n- [x] 2026-12-14 09:05 — For my mother's surgery\n  on Friday (answered)\n"
                                  "- [ ] 2026-12-13 18:05 — Patience at work\n"),
            qPrintable(journal));

        // A second export the same day goes into a folder of its own.
        const ArchiveExport::Result again = stores.exporter(&m_scripture).exportTo(destination.path());
        QVERIFY2(again.ok(), qPrintable(again.error));
        QCOMPARE(again.folder, destination.filePath(QStringLiteral("OrisonaDesk Export 2026-12-15 (2)")));
        QCOMPARE(snapshot(stores.folder()), storesBefore);
    }

    // Nothing saved yet: an export of empty lists, and no store folder made.
    void exportWithoutStores()
    {
        QTemporaryDir base, destination;
        const QString folder = base.filePath("OrisonaDesk");
        ArchiveExport exporter(folder + "/conversations.json", folder + "/journal.json");
        exporter.setNow(kNow);
        exporter.setTimeZone(kZone);
        const ArchiveExport::Result result = exporter.exportTo(destination.path());
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(QDir(result.folder).entryList(QDir::Files), QStringList({ "journal.md" }));
        QVERIFY(!QFileInfo::exists(folder));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such folder") << "missing" << "there is no such folder";
        QTest::newRow("a file, not a folder") << "file" << "there is no such folder";
        QTest::newRow("unwritable folder") << "readonly" << "can't be written to";
        QTest::newRow("unreadable store") << "unreadable" << "Couldn't read";
        QTest::newRow("store that is not a store file") << "garbage" << "not a conversations file";
        QTest::newRow("full disk") << "full" << "Couldn't write";
    }

    // Each refusal says why and leaves the stores and the destination exactly as they were.
    void refusals()
    {
        QFETCH(QString, fault);
        QFETCH(QString, message);
        SeededStores stores;
        QTemporaryDir destinationDir;
        QString destination = destinationDir.path();
        QVERIFY(writeAll(destinationDir.filePath("already here.txt"), "keep"));
        if (fault == "missing")
            destination += "/not/there";
        else if (fault == "file")
            destination = destinationDir.filePath("already here.txt");
        else if (fault == "readonly") {
            // Root writes through permission bits; /proc refuses new folders to everyone.
            if (geteuid() == 0)
                destination = QStringLiteral("/proc");
            else
                QVERIFY(QFile::setPermissions(destination, QFile::ReadOwner | QFile::ExeOwner));
        } else if (fault == "unreadable") {
            // A folder where the file should be cannot be read, whoever asks.
            QVERIFY(QFile::remove(stores.journalFile()));
            QVERIFY(QDir().mkdir(stores.journalFile()));
        } else if (fault == "garbage")
            QVERIFY(writeAll(stores.conversationsFile(), "{\"not\": \"a list\"}"));
        const QStringList storesBefore = snapshot(stores.folder());
        const QStringList destinationBefore = snapshot(destinationDir.path());

        ArchiveExport::Result result;
        if (fault == "full") {
            // Files may grow to 8 KiB only: the file of the long reply (11 KiB) is cut short, as
            // on a full disk.
            rlimit old {};
            QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
            const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = old;
            small.rlim_cur = 8192;
            QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
            result = stores.exporter(&m_scripture).exportTo(destination);
            setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, oldHandler);
        } else {
            result = stores.exporter(&m_scripture).exportTo(destination);
        }
        QFile::setPermissions(destinationDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        QVERIFY(!result.ok());
        QVERIFY(result.folder.isEmpty());
        QVERIFY2(result.error.contains(message), qPrintable(result.error));
        QCOMPARE(snapshot(stores.folder()), storesBefore);
        QCOMPARE(snapshot(destinationDir.path()), destinationBefore);
    }

#ifdef ORISONA_DESK_BINARY
    // `orisona-desk --export DIR` reads the stores of the user's data folder, with no display.
    void commandLine()
    {
        SeededStores stores;
        QTemporaryDir destination;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", stores.base.path());
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        const QStringList storesBefore = snapshot(stores.folder());

        QProcess process;
        process.setProcessEnvironment(env);
        process.start(ORISONA_DESK_BINARY, { "--export", destination.path() });
        QVERIFY(process.waitForFinished(60000));
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        QCOMPARE(process.exitCode(), 0);
        QVERIFY2(out.startsWith("Exported 3 conversations and 4 journal entries to " + destination.path() + "/OrisonaDesk Export "),
            qPrintable(out + process.readAllStandardError()));
        const QStringList folders = QDir(destination.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        QCOMPARE(QDir(destination.filePath(folders.first())).entryList(QDir::Files).size(), 6);
        QCOMPARE(snapshot(stores.folder()), storesBefore);

        process.start(ORISONA_DESK_BINARY, { "--export=" + destination.path() + "/missing" });
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 1);
        QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains("there is no such folder. Nothing was exported."));
    }
#endif

private:
    ScriptureStore m_scripture { ScriptureStore::mainBundle() };
};

QTEST_GUILESS_MAIN(TestArchiveExport)
#include "tst_archiveexport.moc"
