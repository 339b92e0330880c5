#pragma once

#include "model/conversation.h"
#include "model/storefile.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <QUuid>

// Every saved conversation, newest `updatedAt` first, mirrored in "conversations.json".
//
// Main thread only. Loads once at construction; after each change rewrites the whole file
// atomically. Failures are silent: an unreadable file gives an empty store (and is kept aside
// before it is first written over, see StoreFile); a failed write keeps the change in memory.
class ConversationStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Conversation> conversations READ conversations NOTIFY conversationsChanged)

public:
    // `baseDirectory`: the folder that holds "OrisonaDesk"; empty for the platform's default.
    explicit ConversationStore(const QString& baseDirectory = QString(), QObject* parent = nullptr);

    const QList<Conversation>& conversations() const { return m_conversations; }
    QUrl fileUrl() const { return QUrl::fromLocalFile(m_file.filePath()); }
    QString filePath() const { return m_file.filePath(); }
    // Why the last save failed (the file then holds the previous state); empty when it succeeded.
    QString saveError() const { return m_file.lastError(); }

    // Replaces the first conversation with the same id in place, or appends; then re-sorts
    // (stable, newest first) and persists.
    Q_INVOKABLE void upsert(const Conversation& conversation);
    // Removes every conversation with this id (none for an unknown id), then persists.
    Q_INVOKABLE void remove(const QUuid& id);

    // For tests: the time that names a kept-aside file.
    void setKeepAsideClock(std::function<QDateTime()> clock) { m_file.setClock(std::move(clock)); }

Q_SIGNALS:
    void conversationsChanged();

private:
    void persist();
    void setConversations(QList<Conversation> conversations);

    StoreFile m_file;
    QList<Conversation> m_conversations;
};
