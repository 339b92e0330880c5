#pragma once

#include "model/conversation.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QFutureWatcher>
#include <QLocale>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <vector>

#include "model/conversationstore.h"

// One day section of the history: its label (also its identity) and its conversations in
// store order.
struct HistoryGroup {
    QString label;
    QList<Conversation> items;
    bool operator==(const HistoryGroup&) const = default;
};

// The saved conversations as the history drawer lists them: grouped by the day label of their
// `updatedAt`, one row per conversation, the rows of a group next to each other so that a
// ListView can head each group with its `dayLabel` section.
//
// A non-empty `query` keeps only the conversations whose title or message text holds every
// word of it, compared case- and accent-insensitively (searchKey()). The folded text of each
// conversation is cached by id, `updatedAt` and message count, so a keystroke scans prepared
// text only. The text is folded ahead of any search, on a worker thread: for the whole store
// when it is set, then for the conversations each change of the store adds or alters. A
// keystroke that arrives before that work is done waits for it rather than doing it again.
//
// Main thread only (the worker folds copies of the conversations and hands its result back
// through the event loop). Rebuilt whenever the store's list changes, on refresh() (labels are
// computed against the current day at that moment) and when the query changes. Holds no
// conversation state of its own.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ConversationStore* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    // The store has conversations but none matches the query.
    Q_PROPERTY(bool noMatches READ noMatches NOTIFY noMatchesChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, TimeTextRole, DayLabelRole };
    Q_ENUM(Role)

    using Clock = std::function<QDateTime()>;

    explicit HistoryListModel(QObject* parent = nullptr);
    ~HistoryListModel() override;

    // Groups in the order their labels first occur in `conversations`; within a group the list
    // order is kept. Grouping goes by label text, so the same month and day of two years (ten
    // days or more back) make one group.
    static QList<HistoryGroup> groups(
        const QList<Conversation>& conversations, const QDateTime& now, const QLocale& locale);

    // The text as search compares it: compatibility-decomposed, combining marks dropped, case
    // folded ("Élan" and "ÉLAN" and "elan" give the same key).
    static QString searchKey(QStringView text);
    // Whether every whitespace-separated word of `query` occurs in the title or a message.
    static bool matches(const Conversation& conversation, QStringView query);

    ConversationStore* store() const { return m_store; }
    void setStore(ConversationStore* store);
    bool isEmpty() const { return m_rows.isEmpty(); }
    int count() const { return int(m_rows.size()); }
    QString query() const { return m_query; }
    void setQuery(const QString& query);
    bool noMatches() const { return m_noMatches; }

    // For tests: the moment and the locale the labels are computed with (the wall clock and the
    // system locale by default).
    void setClock(Clock clock);
    void setLocale(const QLocale& locale);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The conversation of a row, for ChatViewModel.openConversation; invalid for a bad row.
    Q_INVOKABLE QVariant conversationAt(int row) const;
    // The id of a row's conversation, for ChatViewModel.deleteConversation.
    Q_INVOKABLE QUuid idAt(int row) const;
    // Recomputes the labels against the current day (and the matches of the query).
    Q_INVOKABLE void refresh();

    // Whether every conversation of the store has its search text folded (none is being
    // prepared and none waits for it).
    bool isSearchPrepared() const;

Q_SIGNALS:
    void storeChanged();
    void emptyChanged();
    void countChanged();
    void queryChanged();
    void noMatchesChanged();
    // The worker's folded text has been taken in; isSearchPrepared() may now be true.
    void searchPrepared();

private:
    struct Row {
        Conversation conversation;
        QString dayLabel;
        QString timeText;
    };

    // The folded text of one conversation and what it was made from (a later save of the same
    // conversation changes `updatedAt` or the number of messages).
    struct SearchText {
        Timestamp updatedAt;
        qsizetype messageCount = 0;
        QString key;
    };
    using SearchTexts = QHash<QUuid, SearchText>;
    static QString searchText(const Conversation& conversation);
    static SearchText foldedText(const Conversation& conversation);
    static bool isCurrent(const SearchText& cached, const Conversation& conversation);
    static QStringList queryWords(QStringView query);
    const QString& cachedSearchKey(const Conversation& conversation);
    void onStoreChanged();
    // Starts the worker on the conversations whose folded text is missing or stale (once the
    // running job, if any, is done).
    void prepareSearchText();
    // Takes in the worker's result, waiting for it if need be.
    void takePreparedText();
    void pruneSearchCache(const QList<Conversation>& all);

    QPointer<ConversationStore> m_store;
    QString m_query;
    QStringList m_queryWords;
    bool m_noMatches = false;
    SearchTexts m_searchCache;
    QFutureWatcher<SearchTexts> m_preparing;
    bool m_prepareRunning = false;
    // The store changed while the worker ran: look for stale text again when it is done.
    bool m_prepareAgain = false;
    QMetaObject::Connection m_storeConnection;
    Clock m_clock;
    QLocale m_locale;
    bool m_useSystemLocale = true;
    QList<Row> m_rows;
};
