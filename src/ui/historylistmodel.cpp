#include "historylistmodel.h"

#include "model/conversationstore.h"
#include "screenformat.h"

HistoryListModel::HistoryListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

QList<HistoryGroup> HistoryListModel::groups(
    const QList<Conversation>& conversations, const QDateTime& now, const QLocale& locale)
{
    QList<HistoryGroup> result;
    for (const Conversation& conversation : conversations) {
        const QString label = ScreenFormat::dayLabel(conversation.updatedAt.toDateTime(), now, locale);
        auto group = std::find_if(
            result.begin(), result.end(), [&label](const HistoryGroup& g) { return g.label == label; });
        if (group != result.end())
            group->items.append(conversation);
        else
            result.append({ label, { conversation } });
    }
    return result;
}

void HistoryListModel::setStore(ConversationStore* store)
{
    if (m_store == store)
        return;
    if (m_storeConnection)
        disconnect(m_storeConnection);
    m_store = store;
    if (store)
        m_storeConnection
            = connect(store, &ConversationStore::conversationsChanged, this, &HistoryListModel::refresh);
    Q_EMIT storeChanged();
    refresh();
}

void HistoryListModel::setClock(Clock clock)
{
    m_clock = std::move(clock);
    refresh();
}

void HistoryListModel::setLocale(const QLocale& locale)
{
    m_locale = locale;
    m_useSystemLocale = false;
    refresh();
}

void HistoryListModel::refresh()
{
    const bool wasEmpty = isEmpty();
    const int oldCount = count();
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QLocale locale = m_useSystemLocale ? QLocale::system() : m_locale;

    beginResetModel();
    m_rows.clear();
    if (m_store) {
        for (const HistoryGroup& group : groups(m_store->conversations(), now, locale)) {
            for (const Conversation& conversation : group.items)
                m_rows.append({ conversation, group.label,
                    ScreenFormat::timeOfDay(conversation.updatedAt.toDateTime(), now, locale) });
        }
    }
    endResetModel();

    if (count() != oldCount)
        Q_EMIT countChanged();
    if (isEmpty() != wasEmpty)
        Q_EMIT emptyChanged();
}

int HistoryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Row& row = m_rows[index.row()];
    switch (role) {
    case IdRole:
        return row.conversation.id;
    case Qt::DisplayRole:
    case TitleRole:
        return row.conversation.title;
    case TimeTextRole:
        return row.timeText;
    case DayLabelRole:
        return row.dayLabel;
    default:
        return {};
    }
}

QHash<int, QByteArray> HistoryListModel::roleNames() const
{
    return {
        { IdRole, "conversationId" },
        { TitleRole, "title" },
        { TimeTextRole, "timeText" },
        { DayLabelRole, "dayLabel" },
    };
}

QVariant HistoryListModel::conversationAt(int row) const
{
    if (row < 0 || row >= count())
        return {};
    return QVariant::fromValue(m_rows[row].conversation);
}

QUuid HistoryListModel::idAt(int row) const
{
    if (row < 0 || row >= count())
        return {};
    return m_rows[row].conversation.id;
}
