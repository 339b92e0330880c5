#pragma once

#include "model/journalentry.h"
#include "model/storefile.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>

#include <functional>

// The gratitude notes and prayer requests, newest first, mirrored in "journal.json".
//
// Main thread only. Loading sorts by `createdAt` (stable, newest first); `add` then puts each
// new entry at the front without sorting again, and `toggleAnswered`/`remove` never reorder.
// Failures are silent, as in ConversationStore (an undecodable file is kept aside before it
// is first written over).
class JournalStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<JournalEntry> entries READ entries NOTIFY entriesChanged)

public:
    using Clock = std::function<Timestamp()>;

    // `baseDirectory`: the folder that holds "OrisonaDesk"; empty for the platform's default.
    // `clock` dates new entries; empty for the wall clock.
    explicit JournalStore(
        const QString& baseDirectory = QString(), Clock clock = {}, QObject* parent = nullptr);

    const QList<JournalEntry>& entries() const { return m_entries; }
    QUrl fileUrl() const { return QUrl::fromLocalFile(m_file.filePath()); }
    QString filePath() const { return m_file.filePath(); }
    // Why the last save failed (the file then holds the previous state); empty when it succeeded.
    QString saveError() const { return m_file.lastError(); }

    // A copy of the entries of one kind, in store order.
    Q_INVOKABLE QList<JournalEntry> entriesOfKind(JournalEntry::Kind kind) const;
    // Trims `text`; when something is left, inserts a new unanswered entry at the front and
    // persists. Otherwise does nothing at all.
    Q_INVOKABLE void add(JournalEntry::Kind kind, const QString& text);
    // Flips `answered` of the first entry with this id and persists; nothing for an unknown id.
    Q_INVOKABLE void toggleAnswered(const QUuid& id);
    // Removes every entry with this id (none for an unknown id), then persists.
    Q_INVOKABLE void remove(const QUuid& id);

    // For tests: the time that names a kept-aside file.
    void setKeepAsideClock(std::function<QDateTime()> clock) { m_file.setClock(std::move(clock)); }

Q_SIGNALS:
    void entriesChanged();

private:
    void persist();

    StoreFile m_file;
    Clock m_clock;
    QList<JournalEntry> m_entries;
};
