// A process that writes conversations and journal entries through the stores until it is
// killed, for the kill -9 trials of tests/model/store_kill_trials.sh. Every write that returned
// (and succeeded) is logged to an acknowledgement file, written and fsync'ed before the next
// write starts; --verify checks that both store files decode and hold every acknowledged write.
//
//   store_crash_writer --write <data folder> <ack file> [--max-writes N]
//   store_crash_writer --verify <data folder> <ack file>
// Exit codes: 0 done/verified, 1 verification failed (reason on stderr), 2 usage, 3 a write
// failed (the store's reason on stderr).
#include "model/conversationstore.h"
#include "model/journalstore.h"
#include "model/jsoncodec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

int verify(const QString& folder, const QString& ackPath)
{
    auto readAll = [](const QString& path) -> std::optional<QByteArray> {
        QFile f(path);
        if (!f.exists())
            return QByteArray();
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    };
    const QString dir = QDir(folder).filePath(StoreFile::folderName());
    const auto conversationBytes = readAll(QDir(dir).filePath(QStringLiteral("conversations.json")));
    const auto journalBytes = readAll(QDir(dir).filePath(QStringLiteral("journal.json")));
    QHash<QUuid, qsizetype> messages;
    QSet<QUuid> entries;
    if (conversationBytes && !conversationBytes->isEmpty()) {
        const auto decoded = JsonCodec::decodeConversations(*conversationBytes);
        if (!decoded) {
            std::fprintf(stderr, "conversations.json does not decode\n");
            return 1;
        }
        for (const Conversation& c : *decoded)
            messages[c.id] = c.messages.size();
    }
    if (journalBytes && !journalBytes->isEmpty()) {
        const auto decoded = JsonCodec::decodeJournalEntries(*journalBytes);
        if (!decoded) {
            std::fprintf(stderr, "journal.json does not decode\n");
            return 1;
        }
        for (const JournalEntry& e : *decoded)
            entries.insert(e.id);
    }
    QFile ack(ackPath);
    if (!ack.open(QIODevice::ReadOnly))
        return 0; // nothing acknowledged
    int checked = 0;
    while (!ack.atEnd()) {
        const QByteArray line = ack.readLine().trimmed();
        const QList<QByteArray> parts = line.split(' ');
        // A line cut by the kill was never acknowledged (the write of the line itself had not
        // returned): only whole lines count.
        if (parts.isEmpty() || parts.last() != ".")
            continue;
        if (parts.size() == 4 && parts[0] == "c") {
            const QUuid id = QUuid::fromString(QLatin1String(parts[1]));
            const qsizetype count = parts[2].toLongLong();
            if (messages.value(id, -1) < count) {
                std::fprintf(stderr, "conversation %s: %lld messages acknowledged, %lld on disk\n",
                    parts[1].constData(), static_cast<long long>(count),
                    static_cast<long long>(messages.value(id, -1)));
                return 1;
            }
            ++checked;
        } else if (parts.size() == 3 && parts[0] == "j") {
            if (!entries.contains(QUuid::fromString(QLatin1String(parts[1])))) {
                std::fprintf(stderr, "journal entry %s acknowledged, not on disk\n", parts[1].constData());
                return 1;
            }
            ++checked;
        }
    }
    std::printf("verified %d acknowledged writes\n", checked);
    return 0;
}

int write(const QString& folder, const QString& ackPath, long maxWrites)
{
    const int ack = ::open(QFile::encodeName(ackPath).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (ack < 0)
        return 2;
    auto acknowledge = [ack](const QByteArray& line) {
        const QByteArray whole = line + " .\n"; // the final field tells a whole line
        if (::write(ack, whole.constData(), size_t(whole.size())) != whole.size() || ::fsync(ack) != 0)
            std::_Exit(2);
    };
    ConversationStore conversations(folder);
    JournalStore journal(folder);
    Conversation current(QUuid::createUuid(), QString(), Timestamp::now(), Timestamp::now(), {});
    for (long i = 0; maxWrites < 0 || i < maxWrites; ++i) {
        if (i % 3 == 2) {
            journal.add(i % 2 ? JournalEntry::prayer : JournalEntry::gratitude,
                QStringLiteral("Entry %1: give thanks in all circumstances ✝").arg(i));
            if (!journal.saveError().isEmpty()) {
                std::fprintf(stderr, "journal: %s\n", qUtf8Printable(journal.saveError()));
                return 3;
            }
            acknowledge("j " + journal.entries().front().id.toByteArray(QUuid::WithoutBraces));
        } else {
            current.messages.append(ChatMessage(i % 2 ? ChatMessage::assistant : ChatMessage::user,
                QStringLiteral("Message %1 — “The LORD is my shepherd”").arg(i)));
            current.updatedAt = Timestamp::now();
            current.title = Conversation::makeTitle(current.messages);
            conversations.upsert(current);
            if (!conversations.saveError().isEmpty()) {
                std::fprintf(stderr, "conversations: %s\n", qUtf8Printable(conversations.saveError()));
                return 3;
            }
            acknowledge("c " + current.id.toByteArray(QUuid::WithoutBraces) + ' '
                + QByteArray::number(current.messages.size()));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("--verify"))
        return verify(args[2], args[3]);
    if (args.size() >= 4 && args[1] == QLatin1String("--write")) {
        long maxWrites = -1;
        if (args.size() >= 6 && args[4] == QLatin1String("--max-writes"))
            maxWrites = args[5].toLong();
        return write(args[2], args[3], maxWrites);
    }
    std::fprintf(stderr, "usage: store_crash_writer --write|--verify <data folder> <ack file> [--max-writes N]\n");
    return 2;
}
