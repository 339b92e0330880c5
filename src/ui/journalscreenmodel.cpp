/*
 * Mirrors the store's entries of one kind into a Qt list model and holds the draft of the next
 * entry. A new store, kind, clock or locale, and the store's entriesChanged signal, all lead to
 * reload(), which fetches the whole list and lets applyEntries() find the smallest change to
 * report. Adding, toggling and removing go the other way: they call the store and leave m_entries
 * alone, so rows change only through reload().
 */
#include "journalscreenmodel.h"

#include "model/journalstore.h"
#include "screenformat.h"

JournalScreenModel::JournalScreenModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

bool JournalScreenModel::draftEnablesAdd(const QString& draft)
{
    return std::any_of(draft.begin(), draft.end(), [](QChar c) { return c != u' ' && c != u'\t'; });
}

void JournalScreenModel::setStore(JournalStore* store)
{
    if (m_store == store)
        return;
    // Without this the previous store would go on triggering reloads.
    if (m_storeConnection)
        disconnect(m_storeConnection);
    m_store = store;
    if (store)
        m_storeConnection = connect(store, &JournalStore::entriesChanged, this, &JournalScreenModel::reload);
    Q_EMIT storeChanged();
    reload();
}

void JournalScreenModel::setKind(Kind kind)
{
    if (m_kind == kind)
        return;
    m_kind = kind;
    Q_EMIT kindChanged();
    reload();
}

void JournalScreenModel::setDraft(const QString& draft)
{
    if (m_draft == draft)
        return;
    // canAdd() is computed from m_draft, so the old answer must be taken before the assignment.
    // Going from an empty draft to "a" emits canAddChanged as well; going from "a" to "ab" emits
    // draftChanged alone.
    const bool couldAdd = canAdd();
    m_draft = draft;
    Q_EMIT draftChanged();
    if (canAdd() != couldAdd)
        Q_EMIT canAddChanged();
}

void JournalScreenModel::setClock(Clock clock)
{
    m_clock = std::move(clock);
    reload();
}

void JournalScreenModel::setLocale(const QLocale& locale)
{
    m_locale = locale;
    m_useSystemLocale = false;
    reload();
}

void JournalScreenModel::reload()
{
    // Both values are read before applyEntries() replaces m_entries, so the signals below fire
    // only on a real change and after the rows are in place.
    const bool wasEmpty = isEmpty();
    const int oldCount = count();
    applyEntries(m_store ? m_store->entriesOfKind(JournalEntry::Kind(m_kind)) : QList<JournalEntry>());
    if (count() != oldCount)
        Q_EMIT countChanged();
    if (isEmpty() != wasEmpty)
        Q_EMIT emptyChanged();
}

// Adding, toggling and deleting one entry change the list by one row, which is reported as such
// so the list keeps its scroll position; anything else (another kind) resets the model.
void JournalScreenModel::applyEntries(QList<JournalEntry> entries)
{
    auto sameId = [](const JournalEntry& a, const JournalEntry& b) { return a.id == b.id; };
    // The same ids in the same order mean that no row moved, so changed entries are replaced in
    // place. Two empty lists also end here, without a signal.
    if (entries.size() == m_entries.size()
        && std::equal(entries.begin(), entries.end(), m_entries.begin(), sameId)) {
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (entries[i] == m_entries[i])
                continue;
            m_entries[i] = entries[i];
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
        }
        return;
    }
    // One row more or fewer: find the first difference, check that the rest lines up.
    const bool inserted = entries.size() == m_entries.size() + 1;
    const bool removed = entries.size() + 1 == m_entries.size();
    if (inserted || removed) {
        const QList<JournalEntry>& longer = inserted ? entries : m_entries;
        const QList<JournalEntry>& shorter = inserted ? m_entries : entries;
        qsizetype at = 0;
        while (at < shorter.size() && longer[at] == shorter[at])
            ++at;
        // With old A, B, C and new A, C the loop stops at 1. The shorter list from 1 and the
        // longer from 2 are both just C, so row 1 is reported as removed. If the tails differ, the
        // reset below takes over.
        if (std::equal(shorter.begin() + at, shorter.end(), longer.begin() + at + 1)) {
            if (inserted)
                beginInsertRows(QModelIndex(), int(at), int(at));
            else
                beginRemoveRows(QModelIndex(), int(at), int(at));
            // The data must change between the begin and end calls. longer and shorter refer to
            // these two lists, so neither may be used after the move.
            m_entries = std::move(entries);
            if (inserted)
                endInsertRows();
            else
                endRemoveRows();
            return;
        }
    }
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

int JournalScreenModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant JournalScreenModel::data(const QModelIndex& index, int role) const
{
    // Past this check the row is known to lie within m_entries.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const JournalEntry& entry = m_entries[index.row()];
    switch (role) {
    case IdRole:
        return entry.id;
    case Qt::DisplayRole:
    case TextRole:
        return entry.text;
    case DateTextRole: {
        const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
        const QLocale locale = m_useSystemLocale ? QLocale::system() : m_locale;
        return ScreenFormat::abbreviatedDate(entry.createdAt.toDateTime(), now, locale);
    }
    case AnsweredRole:
        return entry.answered;
    case IsPrayerRole:
        return entry.kind == JournalEntry::prayer;
    default:
        return {};
    }
}

QHash<int, QByteArray> JournalScreenModel::roleNames() const
{
    return {
        { IdRole, "entryId" },
        { TextRole, "text" },
        { DateTextRole, "dateText" },
        { AnsweredRole, "answered" },
        { IsPrayerRole, "isPrayer" },
    };
}

void JournalScreenModel::add()
{
    if (m_store)
        m_store->add(JournalEntry::Kind(m_kind), m_draft);
    setDraft(QString());
}

void JournalScreenModel::toggleAnswered(int row)
{
    if (m_store && row >= 0 && row < count())
        m_store->toggleAnswered(m_entries[row].id);
}

void JournalScreenModel::remove(int row)
{
    if (m_store && row >= 0 && row < count())
        m_store->remove(m_entries[row].id);
}
