/*
 * Lists a store's conversations as rows grouped by day label and filters them by the words of a
 * query. Each change of store, query, clock or locale ends in refresh(), which filters, groups and
 * rebuilds all rows in one model reset. Filtering reads folded text from m_searchCache, which a
 * worker fills ahead of time and which is touched on the main thread only. Store changes call
 * refresh() first and prepareSearchText() second; m_prepareRunning and m_prepareAgain keep it to
 * one job at a time.
 */
#include "historylistmodel.h"

#include "model/conversationstore.h"
#include "screenformat.h"

#include <QPromise>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

HistoryListModel::HistoryListModel(QObject* parent)
    : QAbstractListModel(parent)
{
    // The result may already have been taken by a keystroke, in which case takePreparedText() does
    // nothing here. The flag is tested again before the signal because the second pass may find
    // nothing stale and start no job; searchPrepared is held back only when a new job really runs.
    connect(&m_preparing, &QFutureWatcher<SearchTexts>::finished, this, [this] {
        takePreparedText();
        if (m_prepareAgain) {
            m_prepareAgain = false;
            prepareSearchText();
        }
        if (!m_prepareRunning)
            Q_EMIT searchPrepared();
    });
}

HistoryListModel::~HistoryListModel()
{
    // The worker stops at its next conversation; it must not outlive the watcher it reports to.
    if (m_prepareRunning) {
        m_preparing.cancel();
        m_preparing.waitForFinished();
    }
}

QList<HistoryGroup> HistoryListModel::groups(
    const QList<Conversation>& conversations, const QDateTime& now, const QLocale& locale)
{
    QList<HistoryGroup> result;
    for (const Conversation& conversation : conversations) {
        const QString label = ScreenFormat::dayLabel(conversation.updatedAt.toDateTime(), now, locale);
        // Searches all groups, not just the last, so labels A, B, A give group A with the first
        // and third conversation, then group B with the second.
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
    // Decomposition has to come before the marks are dropped: "É" is one character until it
    // becomes "E" plus a combining accent; the accent is then skipped and "E" folds to "e".
    // Compatibility forms are unified too, so the ligature "ﬁ" becomes "fi".
    const QString decomposed = text.toString().normalized(QString::NormalizationForm_KD);
    QString key;
    key.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        // Surrogate halves are categorised as Other_Surrogate and kept, so a character outside
        // the BMP survives intact.
        const QChar::Category category = c.category();
        // Spacing combining marks are kept; only the non-spacing and enclosing ones are dropped.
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
    // The query is folded exactly as the text is, or the two could not be compared: "  Élan vital
    // " gives "elan" and "vital". A query of blanks gives no words at all.
    return searchKey(query).split(whitespace, Qt::SkipEmptyParts);
}

bool HistoryListModel::matches(const Conversation& conversation, QStringView query)
{
    const QString text = searchText(conversation);
    const QStringList words = queryWords(query);
    // Words match as substrings, in any order, and may come from different messages. Without words
    // the result is true.
    return std::all_of(words.begin(), words.end(), [&text](const QString& word) { return text.contains(word); });
}

HistoryListModel::SearchText HistoryListModel::foldedText(const Conversation& conversation)
{
    return { conversation.updatedAt, conversation.messages.size(), searchText(conversation) };
}

bool HistoryListModel::isCurrent(const SearchText& cached, const Conversation& conversation)
{
    // The null key marks the blank entry that operator[] creates in cachedSearchKey(), so that
    // entry is folded before its first use.
    return !cached.key.isNull() && cached.updatedAt == conversation.updatedAt
        && cached.messageCount == conversation.messages.size();
}

const QString& HistoryListModel::cachedSearchKey(const Conversation& conversation)
{
    // The returned reference points into the hash and holds only until the cache is next changed,
    // so callers use it before looking up another conversation.
    SearchText& cached = m_searchCache[conversation.id];
    if (!isCurrent(cached, conversation))
        cached = foldedText(conversation);
    return cached.key;
}

bool HistoryListModel::isSearchPrepared() const
{
    // A pending second pass counts as unprepared even after the first result was taken in. Without
    // a store there is nothing to fold.
    if (m_prepareRunning || m_prepareAgain)
        return false;
    if (!m_store)
        return true;
    const QList<Conversation>& all = m_store->conversations();
    return std::all_of(all.begin(), all.end(), [this](const Conversation& conversation) {
        const auto cached = m_searchCache.constFind(conversation.id);
        return cached != m_searchCache.cend() && isCurrent(*cached, conversation);
    });
}

void HistoryListModel::prepareSearchText()
{
    if (!m_store)
        return;
    // A running job is left to finish with its own copies; the finished handler then starts
    // another pass, however many changes came in between.
    if (m_prepareRunning) {
        m_prepareAgain = true;
        return;
    }
    QList<Conversation> stale;
    for (const Conversation& conversation : m_store->conversations()) {
        const auto cached = m_searchCache.constFind(conversation.id);
        if (cached == m_searchCache.cend() || !isCurrent(*cached, conversation))
            stale.append(conversation);
    }
    if (stale.isEmpty())
        return;
    // The worker owns copies (implicitly shared, never written), so the store may change meanwhile;
    // what it folds is checked against the store again at each lookup.
    m_prepareRunning = true;
    m_preparing.setFuture(QtConcurrent::run(
        [](QPromise<SearchTexts>& promise, const QList<Conversation>& conversations) {
            SearchTexts texts;
            texts.reserve(conversations.size());
            for (const Conversation& conversation : conversations) {
                // Checked before each conversation, so cancelling costs at most the folding of one
                // more. A cancelled job adds no result, which takePreparedText() recognises by its
                // result count.
                if (promise.isCanceled())
                    return;
                texts.insert(conversation.id, foldedText(conversation));
            }
            promise.addResult(std::move(texts));
        },
        std::move(stale)));
}

void HistoryListModel::takePreparedText()
{
    if (!m_prepareRunning)
        return;
    // Cleared before the result is read, so when a keystroke gets here first, the finished signal
    // arriving later does not take the same result again. From that handler the wait below returns
    // at once; from refresh() it blocks until the worker is done.
    m_prepareRunning = false;
    QFuture<SearchTexts> future = m_preparing.future();
    future.waitForFinished();
    if (future.resultCount() == 0)
        return;
    // No lookup runs while the worker does, so its text is at least as new as the cache's.
    const SearchTexts prepared = future.result();
    for (auto entry = prepared.cbegin(); entry != prepared.cend(); ++entry)
        m_searchCache.insert(entry.key(), entry.value());
    pruneSearchCache(m_store ? m_store->conversations() : QList<Conversation>());
}

void HistoryListModel::pruneSearchCache(const QList<Conversation>& all)
{
    // Forget conversations that were deleted, so the cache stays the size of the store.
    if (m_searchCache.size() <= all.size())
        return;
    QSet<QUuid> ids;
    for (const Conversation& conversation : all)
        ids.insert(conversation.id);
    m_searchCache.removeIf([&ids](SearchTexts::iterator entry) { return !ids.contains(entry.key()); });
}

void HistoryListModel::onStoreChanged()
{
    // With a query active, refresh() folds the changed conversations itself and the worker then
    // finds nothing stale. In the reverse order refresh() would have to wait for the job just
    // started.
    refresh();
    prepareSearchText();
}

void HistoryListModel::setQuery(const QString& query)
{
    if (m_query == query)
        return;
    m_query = query;
    // Split once here, so refresh() does not fold the query again for each conversation.
    m_queryWords = queryWords(query);
    Q_EMIT queryChanged();
    refresh();
}

void HistoryListModel::setStore(ConversationStore* store)
{
    if (m_store == store)
        return;
    // Otherwise the previous store, if still alive, would go on triggering rebuilds of this model.
    if (m_storeConnection)
        disconnect(m_storeConnection);
    m_store = store;
    if (store)
        m_storeConnection = connect(
            store, &ConversationStore::conversationsChanged, this, &HistoryListModel::onStoreChanged);
    Q_EMIT storeChanged();
    refresh();
    prepareSearchText();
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
    // The old values are read before the rows change, since isEmpty() and count() answer from
    // m_rows. The signals at the end compare against them and fire only for what really changed.
    const bool wasEmpty = isEmpty();
    const int oldCount = count();
    const bool hadNoMatches = m_noMatches;
    const QDateTime now = m_clock ? m_clock() : QDateTime::currentDateTime();
    const QLocale locale = m_useSystemLocale ? QLocale::system() : m_locale;

    QList<Conversation> shown;
    if (m_store) {
        const QList<Conversation>& all = m_store->conversations();
        // Tests the words rather than the query text, so a query of blanks shows the whole store
        // and folds nothing.
        if (m_queryWords.isEmpty()) {
            shown = all;
        } else {
            // A keystroke before the worker is done waits for it instead of folding the same text.
            takePreparedText();
            // Needed here as well, because takePreparedText() returns before its own pruning when
            // no job is running.
            pruneSearchCache(all);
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
    // Flattening the groups puts rows with the same label next to each other even where the
    // store's order separates them. One value of now serves all rows, so labels cannot differ by a
    // midnight passing in between.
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
    // Refuses indexes that are invalid, out of range, from another model or with a parent, so
    // m_rows is indexed only within its bounds.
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
    // A bad row gives the null QUuid, where conversationAt() gives an invalid QVariant.
    if (row < 0 || row >= count())
        return {};
    return m_rows[row].conversation.id;
}
