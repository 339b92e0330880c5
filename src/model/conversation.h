#pragma once

#include "model/chatmessage.h"
#include "model/timestamp.h"

#include <QList>
#include <QString>
#include <QUuid>

// A saved chat. Plain value, identified by `id`, equal when all five fields are equal.
// `messages` holds only user and assistant turns with non-empty text, oldest first.
class Conversation {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(Timestamp createdAt MEMBER createdAt)
    Q_PROPERTY(Timestamp updatedAt MEMBER updatedAt)
    Q_PROPERTY(QList<ChatMessage> messages MEMBER messages)

public:
    Conversation() = default;
    Conversation(
        QUuid id, QString title, Timestamp createdAt, Timestamp updatedAt, QList<ChatMessage> messages);

    // The display title for a list about to be saved: the first user message's text (or the
    // first message's when there is no user message), line feeds made spaces, trimmed, and
    // cut to 42 user-perceived characters plus "…" when it has 43 or more. "Conversation"
    // for an empty list.
    static QString makeTitle(const QList<ChatMessage>& messages);

    bool operator==(const Conversation&) const = default;

    QUuid id;
    QString title;
    Timestamp createdAt;
    Timestamp updatedAt;
    QList<ChatMessage> messages;
};

Q_DECLARE_METATYPE(Conversation)
