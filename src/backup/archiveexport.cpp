#include "backup/archiveexport.h"

#include "model/jsoncodec.h"
#include "scripture/scripturestore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The store's folder and file names (StoreFile, ConversationStore, JournalStore).
const QString kStoreFolder = QStringLiteral("OrisonaDesk");
const QString kConversationsName = QStringLiteral("conversations.json");
const QString kJournalName = QStringLiteral("journal.json");

struct StoreBytes {
    QByteArray bytes;
    bool exists = false;
};

// The file's bytes, an absent file as empty; nullopt with `error` set when it exists but cannot
// be read.
std::optional<StoreBytes> readStore(const QString& path, QString& error)
{
    QFile file(path);
    if (!file.exists())
        return StoreBytes {};
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("Couldn't read %1: %2.").arg(QDir::toNativeSeparators(path), file.errorString());
        return std::nullopt;
    }
    StoreBytes result { file.readAll(), true };
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("Couldn't read %1: %2.").arg(QDir::toNativeSeparators(path), file.errorString());
        return std::nullopt;
    }
    return result;
}

// Exports of one day into one folder are numbered up to this.
constexpr int kMaxExportsADay = 10000;

// The export holds the same private words as the stores: only the user may read it.
constexpr QFile::Permissions kFolderPermissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
constexpr QFile::Permissions kFilePermissions = QFile::ReadOwner | QFile::WriteOwner;

// Writes the whole file (new, owner only) and syncs it; false with `error` set otherwise (a full
// disk shows here).
bool writeFile(const QString& path, const QByteArray& bytes, QString& error)
{
    QFile file(path);
    auto fail = [&](const QString& why) {
        error = QStringLiteral("Couldn't write %1: %2.").arg(QDir::toNativeSeparators(path), why);
        return false;
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kFilePermissions))
        return fail(file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        return fail(file.errorString());
    if (::fsync(file.handle()) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    file.close();
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    return true;
}

QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

// A file name made from a title: letters, digits and a few marks kept, anything that could
// name another folder or trouble a file system made a space; at most 60 characters.
QString fileNamePart(const QString& title)
{
    QString name;
    for (const QChar c : oneLine(title)) {
        if (c.isLetterOrNumber() || c.isMark() || c == u' ' || c == u'-' || c == u'_' || c == u','
            || c == u'\'' || c == u'(' || c == u')' || c == u'&' || c == u'!')
            name.append(c);
        else
            name.append(u' ');
    }
    name = name.simplified();
    // Trailing dots and spaces are refused by some file systems; a leading dot would hide it.
    name.truncate(60);
    name = name.trimmed();
    return name.isEmpty() ? QStringLiteral("Conversation") : name;
}

// `text` as Markdown that reads back as exactly this text: every character Markdown could take
// for markup is escaped, so nothing in it starts a heading, list, quote, code block, table, link,
// emphasis or HTML, and each line break stays a line break (a hard break inside a paragraph).
// Addresses stay text (a reader would show the escapes inside a link it made of them).
// Leading white space is not shown by Markdown; where it would start a code block it is dropped.
QString markdownText(const QString& text)
{
    static const QRegularExpression orderedListMarker(QStringLiteral("[0-9]{1,9}[.)](?=[ \\t]|$)"));
    static const QRegularExpression entity(
        QStringLiteral("&(?:#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z][A-Za-z0-9]{0,31});"));
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(u'\r', u'\n');
    const QStringList lines = normalized.split(u'\n');
    auto isBlank = [](const QString& line) {
        return std::all_of(line.begin(), line.end(), [](QChar c) { return c == u' ' || c == u'\t'; });
    };

    QStringList out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (isBlank(line)) {
            out << QString();
            continue;
        }
        qsizetype start = 0;
        int columns = 0;
        for (; start < line.size() && (line[start] == u' ' || line[start] == u'\t'); ++start)
            columns = line[start] == u'\t' ? columns + 4 - columns % 4 : columns + 1;
        const bool opensParagraph = i == 0 || isBlank(lines[i - 1]);
        QString escaped = opensParagraph && columns >= 4 ? QString() : line.left(start);
        const QRegularExpressionMatch marker = orderedListMarker.match(
            line, start, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption);
        for (qsizetype j = start; j < line.size(); ++j) {
            const QChar c = line[j];
            bool escape = false;
            switch (c.unicode()) {
            case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '|': case '~': case '#':
                escape = true;
                break;
            case '>': case '-': case '+': case '=':
                escape = j == start;
                break;
            case '.':
            case ')':
                escape = marker.hasMatch() && j == marker.capturedEnd() - 1;
                // "www." would become a link that some readers show with the escapes inside.
                if (c == u'.' && j >= 3 && line.mid(j - 3, 3).compare(QLatin1String("www"), Qt::CaseInsensitive) == 0
                    && (j == 3 || !line[j - 4].isLetterOrNumber()))
                    escape = true;
                break;
            case ':':
                // A line such as ":-" or ":---:" under another is a table's alignment row (its one
                // column). So is "scheme://" (an escaped colon is no longer an address, and shows
                // as one).
                escape = j == start || (j > 0 && line[j - 1].isLetter() && line.mid(j + 1, 2) == QLatin1String("//"));
                break;
            case '&':
                escape = entity.match(line, j, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption)
                             .hasMatch();
                break;
            default:
                break;
            }
            if (escape)
                escaped += u'\\';
            escaped += c;
        }
        // A line followed by another of the same paragraph ends in a hard break: two spaces, the
        // form every Markdown reader knows (a backslash there would join an address before it).
        if (i + 1 < lines.size() && !isBlank(lines[i + 1]))
            escaped += QLatin1String("  ");
        out << escaped;
    }
    return out.join(u'\n');
}

// Each line of `text` prefixed for a Markdown block quote.
QString quoted(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = line.isEmpty() ? QStringLiteral(">") : QStringLiteral("> ") + line;
    return lines.join(QLatin1Char('\n'));
}

// The lines after the first of a list item, indented so they stay inside the item.
QString listItemText(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i)
        lines[i] = lines[i].isEmpty() ? QString() : QStringLiteral("  ") + lines[i];
    return lines.join(QLatin1Char('\n'));
}

// Removes a partly written export folder: only the files this export created, then the folder.
void removeFolder(const QString& path, const QStringList& files)
{
    QDir dir(path);
    for (const QString& file : files)
        dir.remove(file);
    QDir().rmdir(path);
}

} // namespace

ArchiveExport::ArchiveExport(QString conversationsFile, QString journalFile)
    : m_conversationsFile(std::move(conversationsFile))
    , m_journalFile(std::move(journalFile))
{
}

ArchiveExport ArchiveExport::forDefaultStores()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    const QDir folder(QDir(base).filePath(kStoreFolder));
    return ArchiveExport(folder.filePath(kConversationsName), folder.filePath(kJournalName));
}

void ArchiveExport::setScripture(ScriptureStore* scripture, AppLanguage language)
{
    m_scripture = scripture;
    m_language = language;
}

ArchiveExport::Result ArchiveExport::exportTo(const QString& destination) const
{
    Result result;
    auto failed = [&result](const QString& error) {
        result = Result {};
        result.error = error;
        return result;
    };

    // Read and decode both stores before anything is written.
    QString error;
    const auto conversationBytes = readStore(m_conversationsFile, error);
    if (!conversationBytes)
        return failed(error);
    const auto journalBytes = readStore(m_journalFile, error);
    if (!journalBytes)
        return failed(error);
    QList<Conversation> conversations;
    if (conversationBytes->exists) {
        auto decoded = JsonCodec::decodeConversations(conversationBytes->bytes);
        if (!decoded)
            return failed(QStringLiteral("Couldn't read %1: it is not a conversations file this app can read.")
                              .arg(QDir::toNativeSeparators(m_conversationsFile)));
        conversations = std::move(*decoded);
    }
    QList<JournalEntry> entries;
    if (journalBytes->exists) {
        auto decoded = JsonCodec::decodeJournalEntries(journalBytes->bytes);
        if (!decoded)
            return failed(QStringLiteral("Couldn't read %1: it is not a journal file this app can read.")
                              .arg(QDir::toNativeSeparators(m_journalFile)));
        entries = std::move(*decoded);
    }
    // Newest first, as the app lists them.
    std::stable_sort(conversations.begin(), conversations.end(),
        [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
    std::stable_sort(entries.begin(), entries.end(),
        [](const JournalEntry& a, const JournalEntry& b) { return a.createdAt > b.createdAt; });

    const QFileInfo target(destination);
    if (!target.exists() || !target.isDir())
        return failed(QStringLiteral("Couldn't export to %1: there is no such folder.")
                          .arg(QDir::toNativeSeparators(destination)));
    QDir destinationDir(target.absoluteFilePath());
    const QDateTime now = (m_now.isValid() ? m_now : QDateTime::currentDateTime()).toTimeZone(m_zone);
    auto dateText = [this](const Timestamp& at) {
        const QDateTime dateTime = at.toDateTime();
        return dateTime.isValid() ? dateTime.toTimeZone(m_zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                  : QStringLiteral("unknown date");
    };

    // A hidden working folder beside the final one.
    const QString workName = QStringLiteral(".OrisonaDesk Export %1.partial").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const QString workPath = destinationDir.filePath(workName);
    if (!destinationDir.mkdir(workName, kFolderPermissions))
        return failed(QStringLiteral("Couldn't export to %1: the folder can't be written to.")
                          .arg(QDir::toNativeSeparators(destinationDir.path())));
    QStringList written;
    auto write = [&](const QString& name, const QByteArray& bytes) {
        written << name; // a cut file is removed too
        return writeFile(QDir(workPath).filePath(name), bytes, error);
    };
    auto abandon = [&](const QString& why) {
        removeFolder(workPath, written);
        return failed(why);
    };

    QSet<QString> usedNames = { QStringLiteral("journal.md"), kConversationsName, kJournalName };
    for (const Conversation& conversation : conversations) {
        const QDateTime updated = conversation.updatedAt.toDateTime();
        const QString stem = (updated.isValid() ? updated.toTimeZone(m_zone).toString(QStringLiteral("yyyy-MM-dd "))
                                                : QString())
            + fileNamePart(conversation.title);
        QString name = stem + QStringLiteral(".md");
        for (int n = 2; usedNames.contains(name.toCaseFolded()); ++n)
            name = QStringLiteral("%1 (%2).md").arg(stem).arg(n);
        usedNames.insert(name.toCaseFolded());

        QString text = QStringLiteral("# %1\n\n").arg(markdownText(oneLine(conversation.title)));
        text += QStringLiteral("Started %1 · Last updated %2\n")
                    .arg(dateText(conversation.createdAt), dateText(conversation.updatedAt));
        for (const ChatMessage& message : conversation.messages) {
            const QString role = message.role == ChatMessage::user ? QStringLiteral("You")
                : message.role == ChatMessage::assistant           ? QStringLiteral("Orisona")
                                                                   : QStringLiteral("System");
            text += QStringLiteral("\n## %1\n\n%2\n").arg(role, markdownText(message.content.trimmed()));
            if (message.role == ChatMessage::assistant && m_scripture) {
                for (const VerifiedVerse& verse : m_scripture->verifiedVerses(message.content, m_language))
                    text += QStringLiteral("\n%1\n")
                                .arg(quoted(QStringLiteral("**%1 (%2)**\n%3")
                                                    .arg(markdownText(verse.reference), markdownText(verse.translation),
                                                        markdownText(verse.text))));
            }
        }
        if (!write(name, text.toUtf8()))
            return abandon(error);
    }

    QString journal = QStringLiteral("# Journal\n\nExported %1\n").arg(now.toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    for (const JournalEntry::Kind kind : { JournalEntry::gratitude, JournalEntry::prayer }) {
        journal += kind == JournalEntry::gratitude ? QStringLiteral("\n## Gratitude\n\n") : QStringLiteral("\n## Prayers\n\n");
        bool any = false;
        for (const JournalEntry& entry : entries) {
            if (entry.kind != kind)
                continue;
            any = true;
            // Prayers are a task list: an answered prayer is a checked item.
            const QString marker = kind == JournalEntry::gratitude ? QStringLiteral("- ")
                : entry.answered                                   ? QStringLiteral("- [x] ")
                                                                   : QStringLiteral("- [ ] ");
            journal += marker + QStringLiteral("%1 — %2%3\n")
                                    .arg(dateText(entry.createdAt), listItemText(markdownText(entry.text.trimmed())),
                                        entry.answered && kind == JournalEntry::prayer ? QStringLiteral(" (answered)")
                                                                                       : QString());
        }
        if (!any)
            journal += QStringLiteral("Nothing yet.\n");
    }
    if (!write(QStringLiteral("journal.md"), journal.toUtf8()))
        return abandon(error);

    if (conversationBytes->exists && !write(kConversationsName, conversationBytes->bytes))
        return abandon(error);
    if (journalBytes->exists && !write(kJournalName, journalBytes->bytes))
        return abandon(error);

    // The final name: the day, and a number when anything of that name is already there (a
    // dangling link too), or appears meanwhile (another export of the same day finishing first).
    // The rename never replaces what is there.
    const QString base = QStringLiteral("OrisonaDesk Export %1").arg(now.toString(QStringLiteral("yyyy-MM-dd")));
    auto taken = [&destinationDir](const QString& name) {
        struct stat info {};
        return ::lstat(QFile::encodeName(destinationDir.filePath(name)).constData(), &info) == 0;
    };
    QString finalName;
    for (int n = 1;; ++n) {
        finalName = n == 1 ? base : QStringLiteral("%1 (%2)").arg(base).arg(n);
        if (n > kMaxExportsADay)
            return abandon(QStringLiteral("Couldn't export to %1: %2 exports of that day are there already.")
                               .arg(QDir::toNativeSeparators(destinationDir.path())).arg(kMaxExportsADay));
        if (taken(finalName))
            continue;
        if (destinationDir.rename(workName, finalName))
            break;
        if (!taken(finalName))
            return abandon(QStringLiteral("Couldn't export to %1: the export folder could not be named %2.")
                               .arg(QDir::toNativeSeparators(destinationDir.path()), finalName));
    }

    result.folder = destinationDir.filePath(finalName);
    result.conversations = int(conversations.size());
    result.journalEntries = int(entries.size());
    return result;
}
