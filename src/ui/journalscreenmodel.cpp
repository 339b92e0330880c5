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
    const bool wasEmpty = isEmpty();
    const int oldCount = count();
    beginResetModel();
    m_entries = m_store ? m_store->entriesOfKind(JournalEntry::Kind(m_kind)) : QList<JournalEntry>();
    endResetModel();
    if (count() != oldCount)
        Q_EMIT countChanged();
    if (isEmpty() != wasEmpty)
        Q_EMIT emptyChanged();
}

int JournalScreenModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant JournalScreenModel::data(const QModelIndex& index, int role) const
{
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
