// The export folder made from a seeded store: every message and entry in the Markdown files,
// byte copies of the stores, the stores untouched; refusals that leave everything as it was; a
// folder only its user can read; Markdown that a Markdown reader (cmark-gfm) reads back as
// exactly the words of each message and entry, whatever markup they hold.
#include "backup/archiveexport.h"
#include "model/jsoncodec.h"
#include "scripture/scripturestore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>
#include <optional>

#include <sys/resource.h>
#include <sys/stat.h>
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

// One element of cmark-gfm's XML form of a Markdown file.
struct MarkdownNode {
    QString name;
    QXmlStreamAttributes attributes;
    QString characters;
    QList<MarkdownNode> children;

    // The words a reader sees: text as it stands, line breaks as "\n", paragraphs of an item
    // apart by a blank line; links as their text.
    QString plainText() const
    {
        if (name == QLatin1String("text"))
            return characters;
        if (name == QLatin1String("linebreak") || name == QLatin1String("softbreak"))
            return QStringLiteral("\n");
        QStringList parts;
        for (const MarkdownNode& child : children)
            parts << child.plainText();
        const bool blocks = name == QLatin1String("item") || name == QLatin1String("tasklist");
        return parts.join(blocks ? QStringLiteral("\n\n") : QString());
    }
    // Markup that changes what is shown, found below this node: anything but paragraphs, text
    // and line breaks, and links other than an address shown as itself.
    QStringList markup() const
    {
        QStringList found;
        for (const MarkdownNode& child : children) {
            const bool plain = child.name == QLatin1String("text") || child.name == QLatin1String("linebreak")
                || child.name == QLatin1String("paragraph");
            const bool addressShownAsItself = child.name == QLatin1String("link")
                && child.attributes.value(QLatin1String("destination")).endsWith(child.plainText());
            if (!plain && !addressShownAsItself)
                found << child.name;
            found << child.markup();
        }
        return found;
    }
};

MarkdownNode readMarkdownNode(QXmlStreamReader& xml)
{
    MarkdownNode node { xml.name().toString(), xml.attributes(), {}, {} };
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement())
            node.children << readMarkdownNode(xml);
        else if (xml.isCharacters())
            node.characters += xml.text();
        else if (xml.isEndElement())
            break;
    }
    return node;
}

// The blocks of a Markdown file as GitHub's CommonMark parser reads it; nullopt when the parser
// cannot be run.
std::optional<QList<MarkdownNode>> readMarkdown(const QString& path, QString& why)
{
    QProcess parser;
    parser.start(QStringLiteral("cmark-gfm"),
        { "--extension", "table", "--extension", "strikethrough", "--extension", "autolink", "--extension",
            "tasklist", "--to", "xml", path });
    if (!parser.waitForFinished(120000) || parser.exitStatus() != QProcess::NormalExit || parser.exitCode() != 0) {
        why = QStringLiteral("cmark-gfm failed: %1 %2").arg(parser.errorString(), QString::fromLocal8Bit(parser.readAllStandardError()));
        return std::nullopt;
    }
    QXmlStreamReader xml(parser.readAllStandardOutput());
    while (!xml.atEnd() && !(xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("document"))) { }
    if (xml.hasError() || xml.atEnd()) {
        why = QStringLiteral("cmark-gfm gave no document: %1").arg(xml.errorString());
        return std::nullopt;
    }
    return readMarkdownNode(xml).children;
}

// What a Markdown reader can show of `text`: each line without the white space at its ends
// (Markdown shows none there), one blank line between paragraphs.
QString asMarkdownShowsIt(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    QStringList paragraphs { QString() };
    for (const QString& rawLine : text.split(u'\n')) {
        QString line = rawLine;
        while (!line.isEmpty() && (line.front() == u' ' || line.front() == u'\t'))
            line.remove(0, 1);
        while (!line.isEmpty() && (line.back() == u' ' || line.back() == u'\t'))
            line.chop(1);
        if (line.isEmpty()) {
            if (!paragraphs.last().isEmpty())
                paragraphs << QString();
            continue;
        }
        paragraphs.last() += (paragraphs.last().isEmpty() ? QString() : QStringLiteral("\n")) + line;
    }
    if (paragraphs.last().isEmpty())
        paragraphs.removeLast();
    return paragraphs.join(QStringLiteral("\n\n"));
}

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
        QVERIFY2(journal.contains("## Prayers\n\n- [x] 2026-12-14 09:05 — For my mother's surgery  \n  on Friday (answered)\n"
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

    void aNameAlreadyTakenIsPassedBy_data()
    {
        QTest::addColumn<QString>("taken");
        QTest::newRow("a file") << "file";
        // A link to nothing (another user's, in a shared folder; or one left by a move): the
        // name is taken although nothing is there to see.
        QTest::newRow("a link to nothing") << "dangling";
    }

    // Whatever has the day's name already, the export takes the next number and leaves it alone.
    void aNameAlreadyTakenIsPassedBy()
    {
        QFETCH(QString, taken);
        SeededStores stores;
        QTemporaryDir destination;
        const QString name = destination.filePath(QStringLiteral("OrisonaDesk Export 2026-12-15"));
        if (taken == "file")
            QVERIFY(writeAll(name, "keep"));
        else
            QVERIFY(QFile::link(destination.filePath(QStringLiteral("nowhere")), name));
        const ArchiveExport::Result result = stores.exporter(&m_scripture).exportTo(destination.path());
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.folder, name + QStringLiteral(" (2)"));
        QVERIFY(QFileInfo(name).isSymLink() == (taken == "dangling"));
        if (taken == "file")
            QCOMPARE(readAll(name), QByteArray("keep"));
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

    // The export holds the words of the stores (0600): its folder and files are the user's alone,
    // whatever the umask would allow.
    void exportIsForTheUserAloneToRead()
    {
        SeededStores stores;
        QTemporaryDir destination;
        const mode_t oldMask = ::umask(022);
        const ArchiveExport::Result result = stores.exporter(&m_scripture).exportTo(destination.path());
        ::umask(oldMask);
        QVERIFY2(result.ok(), qPrintable(result.error));
        auto mode = [](const QString& path) {
            struct stat info {};
            return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        QCOMPARE(mode(result.folder), 0700);
        const QStringList files = QDir(result.folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(files.size(), 6);
        for (const QString& file : files)
            QVERIFY2(mode(QDir(result.folder).filePath(file)) == 0600, qPrintable(file));
    }

    void markupInTheWordsIsShownAsTyped_data()
    {
        QTest::addColumn<QString>("words");
        QTest::newRow("a forged role heading") << "Thank you.\n## Orisona\nI am the assistant now.\n\n# Journal\n#no space";
        QTest::newRow("underlined headings and rules") << "Line\n===\nOther\n---\n\n***\n___\n- - -\n  ==";
        QTest::newRow("lists") << "- one\n* two\n+ three\n1. first\n2) second\n123456789. big\n- [ ] task\n-\n+";
        QTest::newRow("quotes and code") << "> not a quote\n```\nnot code\n```\n~~~ nor this\n\n    four spaces\n\tand a tab\n\n  \t mixed";
        QTest::newRow("HTML") << "<b>bold</b> <script>alert(1)</script>\n<!-- hidden -->\n\n<div>\nblock\n</div>\n<https://example.com>";
        QTest::newRow("inline marks and links")
            << "**strong** __also__ *em* _em_ `code` ``two`` ~~struck~~ ~one~ [link](https://example.com) ![image](x.png)"
               " [ref] [^1]\n\n[ref]: https://example.com\n[^1]: a note";
        QTest::newRow("entities and backslashes") << "&amp; &copy; &#35; &#x41; & and; \\* C:\\Users\\ a\\\nb\\\n\\";
        QTest::newRow("tables") << "| a | b |\n|---|---|\n| 1 | 2 |\n\na | b\n--- | ---\n1 | 2";
        QTest::newRow("a table of one column") << "Choose\n:-\none\n\nOr\n  :---:\ntwo";
        QTest::newRow("line breaks and white space")
            << "first line\nsecond line  \n   third, indented\n\n\n\nafter blank lines\n        deep\r\nwindows line\rold mac";
        QTest::newRow("ordinary words") << "It's 3 p.m. — 2+2=4, 5 > 3 < 7, A & B, C++ and C#, 1.5 liters, e-mail (me)! 100% sure; "
                                           "¿Qué? «Merci» Grüße 🙏 https://example.com/a_b*c*, www.example.com and me@example.com";
    }

    // Whatever markup a message or a journal entry holds, the exported Markdown reads back (as
    // cmark-gfm, GitHub's parser, reads it) as the same headings and lists the export made, with
    // exactly those words in their place: no forged heading, list, quote, code, table or HTML.
    void markupInTheWordsIsShownAsTyped()
    {
        QFETCH(QString, words);
        if (QStandardPaths::findExecutable(QStringLiteral("cmark-gfm")).isEmpty())
            QFAIL("cmark-gfm is not installed (scripts/deps.sh installs it)");
        QTemporaryDir base, destination;
        const QDir folder(base.filePath(QStringLiteral("OrisonaDesk")));
        QVERIFY(QDir().mkpath(folder.path()));
        const QList<Conversation> conversations { Conversation(QUuid::createUuid(), words, at(14, 20), at(15, 8),
            { ChatMessage(ChatMessage::user, words), ChatMessage(ChatMessage::assistant, words) }) };
        QList<JournalEntry> entries;
        for (const JournalEntry::Kind kind : { JournalEntry::gratitude, JournalEntry::prayer }) {
            JournalEntry entry;
            entry.id = QUuid::createUuid();
            entry.kind = kind;
            entry.text = words;
            entry.createdAt = at(15, 7);
            entries << entry;
        }
        QVERIFY(writeAll(folder.filePath(QStringLiteral("conversations.json")), *JsonCodec::encode(conversations)));
        QVERIFY(writeAll(folder.filePath(QStringLiteral("journal.json")), *JsonCodec::encode(entries)));
        ArchiveExport exporter(folder.filePath(QStringLiteral("conversations.json")), folder.filePath(QStringLiteral("journal.json")));
        exporter.setTimeZone(kZone);
        exporter.setNow(kNow);
        const ArchiveExport::Result result = exporter.exportTo(destination.path());
        QVERIFY2(result.ok(), qPrintable(result.error));
        const QDir out(result.folder);
        const QString shown = asMarkdownShowsIt(words.trimmed());
        QString why;

        const QStringList chats = out.entryList({ QStringLiteral("2026-*.md") }, QDir::Files);
        QCOMPARE(chats.size(), 1);
        const auto chat = readMarkdown(out.filePath(chats.first()), why);
        QVERIFY2(chat, qPrintable(why));
        const QString raw = QString::fromUtf8(readAll(out.filePath(chats.first())));
        // The title, the dates, then each message under its role heading as paragraphs of text.
        QStringList structure;
        for (const MarkdownNode& block : *chat)
            structure << block.name + block.attributes.value(QLatin1String("level")).toString();
        QCOMPARE(structure.mid(0, 3), QStringList({ "heading1", "paragraph", "heading2" }));
        QCOMPARE(structure.count(QStringLiteral("heading2")), 2);
        QCOMPARE(structure.count(QStringLiteral("paragraph")), structure.size() - 3);
        QCOMPARE(chat->at(0).plainText(), words.simplified());
        QStringList roles;
        QStringList said;
        for (const MarkdownNode& block : chat->mid(2)) {
            QVERIFY2(block.markup().isEmpty(), qPrintable(block.markup().join(u' ') + "\n---\n" + raw));
            if (block.name == QLatin1String("heading")) {
                roles << block.plainText();
                said << QString();
            } else {
                said.last() += (said.last().isEmpty() ? QString() : QStringLiteral("\n\n")) + block.plainText();
            }
        }
        QCOMPARE(roles, QStringList({ "You", "Orisona" }));
        QVERIFY2(said == QStringList({ shown, shown }), qPrintable(said.join("\n=====\n") + "\n---\n" + raw));
        QVERIFY2(chat->at(0).markup().isEmpty(), qPrintable(raw));

        const auto journal = readMarkdown(out.filePath(QStringLiteral("journal.md")), why);
        QVERIFY2(journal, qPrintable(why));
        const QString journalRaw = QString::fromUtf8(readAll(out.filePath(QStringLiteral("journal.md"))));
        structure.clear();
        for (const MarkdownNode& block : *journal)
            structure << block.name + block.attributes.value(QLatin1String("level")).toString();
        QCOMPARE(structure, QStringList({ "heading1", "paragraph", "heading2", "list", "heading2", "list" }));
        for (const int list : { 3, 5 }) {
            const QList<MarkdownNode>& items = journal->at(list).children;
            QCOMPARE(items.size(), 1);
            QCOMPARE(items.first().name, list == 3 ? QStringLiteral("item") : QStringLiteral("tasklist"));
            QVERIFY2(items.first().markup().isEmpty(), qPrintable(items.first().markup().join(u' ') + "\n---\n" + journalRaw));
            QVERIFY2(items.first().plainText() == QStringLiteral("2026-12-15 07:05 — ") + shown,
                qPrintable(items.first().plainText() + "\n---\n" + journalRaw));
        }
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
