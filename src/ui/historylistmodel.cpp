#include "historylistmodel.h"

#include "model/conversationstore.h"
#include "screenformat.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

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

QString HistoryListModel::searchKey(QStringView text)
{
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    QString key;
    key.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        // Surrogate halves are categorised as Other_Surrogate and kept, so a character outside
        // the BMP survives intact.
        const QChar::Category category = c.category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_Enclosing)
            key.append(c);
    }
    return key.toCaseFolded();
}

QString HistoryListModel::searchText(const Conversation& conversation)
{
    // Words never hold a line feed, so no word can match across the joins.
    QString text = conversation.title;
    for (const ChatMessage& message : conversation.messages) {
        text += u'\n';
        text += message.content;
    }
    return searchKey(text);
}

QStringList HistoryListModel::queryWords(QStringView query)
{
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    return searchKey(query).split(whitespace, Qt::SkipEmptyParts);
}

bool HistoryListModel::matches(const Conversation& conversation, QStringView query)
{
    const QString text = searchText(conversation);
    const QStringList words = queryWords(query);
    return std::all_of(words.begin(), words.end(), [&text](const QString& word) { return text.contains(word); });
}

const QString& HistoryListModel::cachedSearchKey(const Conversation& conversation)
{
    SearchText& cached = m_searchCache[conversation.id];
    if (cached.key.isNull() || cached.updatedAt != conversation.updatedAt
        || cached.messageCount != conversation.messages.size()) {
        cached.updatedAt = conversation.updatedAt;
        cached.messageCount = conversation.messages.size();
        cached.key = searchText(conversation);
    }
    return cached.key;
}

void HistoryListModel::setQuery(const QString& query)
{
    if (m_query == query)
        return;
    m_query = query;
    m_queryWords = queryWords(query);
    Q_EMIT queryChanged();
    refresh();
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
    const bool hadNoMatches = m_noMatches;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QLocale locale = m_useSystemLocale ? QLocale::system() : m_locale;

    QList<Conversation> shown;
    if (m_store) {
        const QList<Conversation>& all = m_store->conversations();
        if (m_queryWords.isEmpty()) {
            shown = all;
        } else {
            // Forget conversations that were deleted, so the cache stays the size of the store.
            if (m_searchCache.size() > all.size()) {
                QSet<QUuid> ids;
                for (const Conversation& conversation : all)
                    ids.insert(conversation.id);
                m_searchCache.removeIf(
                    [&ids](QHash<QUuid, SearchText>::iterator entry) { return !ids.contains(entry.key()); });
            }
            for (const Conversation& conversation : all) {
                const QString& key = cachedSearchKey(conversation);
                if (std::all_of(m_queryWords.cbegin(), m_queryWords.cend(),
                        [&key](const QString& word) { return key.contains(word); }))
                    shown.append(conversation);
            }
        }
    }
    m_noMatches = shown.isEmpty() && m_store && !m_store->conversations().isEmpty();

    beginResetModel();
    m_rows.clear();
    for (const HistoryGroup& group : groups(shown, now, locale)) {
        for (const Conversation& conversation : group.items)
            m_rows.append({ conversation, group.label,
                ScreenFormat::timeOfDay(conversation.updatedAt.toDateTime(), now, locale) });
    }
    endResetModel();

    if (count() != oldCount)
        Q_EMIT countChanged();
    if (isEmpty() != wasEmpty)
        Q_EMIT emptyChanged();
    if (m_noMatches != hadNoMatches)
        Q_EMIT noMatchesChanged();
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
