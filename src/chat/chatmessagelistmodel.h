#pragma once

#include "model/chatmessage.h"

#include <QAbstractListModel>
#include <QList>

// The chat on screen as a list model for the chat view. It holds every message of the chat but
// presents only the visible ones (no `system` messages), so a row is a visible message and
// row(index) maps a message index to its row. Growing a reply emits dataChanged for that one row
// and only for the roles that changed, so the view redraws one bubble.
class ChatMessageListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, RoleRole, ContentRole, IsStreamingRole, MessageRole };
    Q_ENUM(Role)

    explicit ChatMessageListModel(QObject* parent = nullptr);

    const QList<ChatMessage>& messages() const { return m_messages; }
    QList<ChatMessage> visibleMessages() const;

    // Index of the message with this id, searching from the newest; -1 when absent.
    qsizetype indexOf(const QUuid& id) const;

    void setMessages(const QList<ChatMessage>& messages);
    void append(const ChatMessage& message);
    void replace(qsizetype index, const ChatMessage& message);
    void removeAt(qsizetype index);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void countChanged();

private:
    // The row showing the message at `index`, or -1 for a hidden message.
    int rowOf(qsizetype index) const;
    void rebuildRows();

    QList<ChatMessage> m_messages;
    // Message index of each row, ascending.
    QList<qsizetype> m_rows;
};
