/*
 * Keeps the saved conversations in memory, newest update first, and mirrors them to one JSON file.
 * The constructor loads and sorts them without a signal; upsert() and remove() each edit a copy,
 * hand it to setConversations() and then write the whole list.
 */
#include "model/conversationstore.h"

#include "model/jsoncodec.h"

#include <algorithm>

namespace {

void sortNewestFirst(QList<Conversation>& conversations)
{
    // Stable, so conversations with equal updatedAt keep their order; a newly appended one lands
    // after them.
    std::stable_sort(conversations.begin(), conversations.end(),
        [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
}

} // namespace

ConversationStore::ConversationStore(const QString& baseDirectory, QObject* parent)
    : QObject(parent)
    , m_file(baseDirectory, QStringLiteral("conversations.json"))
{
    const auto bytes = m_file.read();
    if (!bytes)
        return;
    auto decoded = JsonCodec::decodeConversations(*bytes);
    if (!decoded) {
        m_file.markUndecodable();
        return;
    }
    sortNewestFirst(*decoded);
    m_conversations = std::move(*decoded);
}

void ConversationStore::upsert(const Conversation& conversation)
{
    QList<Conversation> updated = m_conversations;
    const auto existing = std::find_if(
        updated.begin(), updated.end(), [&](const Conversation& c) { return c.id == conversation.id; });
    if (existing != updated.end())
        *existing = conversation;
    else
        updated.append(conversation);
    sortNewestFirst(updated);
    setConversations(std::move(updated));
    persist();
}

void ConversationStore::remove(const QUuid& id)
{
    QList<Conversation> updated = m_conversations;
    updated.removeIf([&](const Conversation& c) { return c.id == id; });
    setConversations(std::move(updated));
    persist();
}

void ConversationStore::setConversations(QList<Conversation> conversations)
{
    if (conversations == m_conversations)
        return;
    // Stored before the signal, so a directly connected slot sees the new list, though the file is
    // written only afterwards.
    m_conversations = std::move(conversations);
    Q_EMIT conversationsChanged();
}

void ConversationStore::persist()
{
    // Nothing is written when encoding fails, and the list in memory keeps the change.
    if (const auto bytes = JsonCodec::encode(m_conversations))
        m_file.write(*bytes);
}
