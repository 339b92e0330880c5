/*
 * Loads and sorts the journal once, then changes the list in memory, signals, and saves it whole
 * through persist(). Lists handed out by entriesOfKind() are copies, so editing one changes
 * nothing here. Signals go out before the save, so a directly connected slot that reads
 * saveError() still sees the outcome of the previous write.
 */
#include "model/journalstore.h"

#include "model/jsoncodec.h"

#include <algorithm>

JournalStore::JournalStore(const QString& baseDirectory, Clock clock, QObject* parent)
    : QObject(parent)
    , m_file(baseDirectory, QStringLiteral("journal.json"))
    , m_clock(clock ? std::move(clock) : Clock(&Timestamp::now))
{
    const auto bytes = m_file.read();
    // Either no file exists yet or it could not be read; both start an empty journal.
    if (!bytes)
        return;
    auto decoded = JsonCodec::decodeJournalEntries(*bytes);
    if (!decoded) {
        m_file.markUndecodable();
        return;
    }
    std::stable_sort(decoded->begin(), decoded->end(),
        [](const JournalEntry& a, const JournalEntry& b) { return a.createdAt > b.createdAt; });
    m_entries = std::move(*decoded);
}

QList<JournalEntry> JournalStore::entriesOfKind(JournalEntry::Kind kind) const
{
    QList<JournalEntry> result;
    std::copy_if(m_entries.cbegin(), m_entries.cend(), std::back_inserter(result),
        [kind](const JournalEntry& e) { return e.kind == kind; });
    return result;
}

void JournalStore::add(JournalEntry::Kind kind, const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    JournalEntry entry;
    entry.id = QUuid::createUuid();
    entry.kind = kind;
    entry.text = trimmed;
    entry.createdAt = m_clock();
    entry.answered = false;
    m_entries.prepend(std::move(entry));
    Q_EMIT entriesChanged();
    persist();
}

void JournalStore::toggleAnswered(const QUuid& id)
{
    const auto it
        = std::find_if(m_entries.begin(), m_entries.end(), [&](const JournalEntry& e) { return e.id == id; });
    if (it == m_entries.end())
        return;
    it->answered = !it->answered;
    Q_EMIT entriesChanged();
    persist();
}

void JournalStore::remove(const QUuid& id)
{
    // Only a real removal signals, while the save below runs either way.
    if (m_entries.removeIf([&](const JournalEntry& e) { return e.id == id; }) > 0)
        Q_EMIT entriesChanged();
    persist();
}

void JournalStore::persist()
{
    // encode() gives nothing for a date that is not finite, and the file then keeps its earlier
    // content.
    if (const auto bytes = JsonCodec::encode(m_entries))
        m_file.write(*bytes);
}
