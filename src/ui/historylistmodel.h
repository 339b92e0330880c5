#pragma once

#include "model/conversation.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>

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
// Main thread only. Rebuilt whenever the store's list changes, and on refresh() (labels are
// computed against the current day at that moment). Holds no conversation state of its own.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(ConversationStore* store READ store WRITE setStore NOTIFY storeChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY emptyChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, TimeTextRole, DayLabelRole };
    Q_ENUM(Role)

    using Clock = std::function<QDateTime()>;

    explicit HistoryListModel(QObject* parent = nullptr);

    // Groups in the order their labels first occur in `conversations`; within a group the list
    // order is kept. Grouping goes by label text, so the same month and day of two years (ten
    // days or more back) make one group.
    static QList<HistoryGroup> groups(
        const QList<Conversation>& conversations, const QDateTime& now, const QLocale& locale);

    ConversationStore* store() const { return m_store; }
    void setStore(ConversationStore* store);
    bool isEmpty() const { return m_rows.isEmpty(); }
    int count() const { return int(m_rows.size()); }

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
    // Recomputes the labels against the current day.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void storeChanged();
    void emptyChanged();
    void countChanged();

private:
    struct Row {
        Conversation conversation;
        QString dayLabel;
        QString timeText;
    };

    QPointer<ConversationStore> m_store;
    QMetaObject::Connection m_storeConnection;
    Clock m_clock;
    QLocale m_locale;
    bool m_useSystemLocale = true;
    QList<Row> m_rows;
};
