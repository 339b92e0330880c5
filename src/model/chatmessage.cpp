/*
 * Builds a chat turn with a fresh random id, so two turns with the same role and text still
 * compare unequal, and maps roles to names and back; both mappings must change together.
 */
#include "model/chatmessage.h"

ChatMessage::ChatMessage(Role role, QString content, bool isStreaming)
    : id(QUuid::createUuid())
    , role(role)
    , content(std::move(content))
    , isStreaming(isStreaming)
{
}

QString ChatMessage::roleRawValue(Role role)
{
    switch (role) {
    case system:
        return QStringLiteral("system");
    case user:
        return QStringLiteral("user");
    case assistant:
        return QStringLiteral("assistant");
    }
    return {};
}

std::optional<ChatMessage::Role> ChatMessage::roleFromRawValue(QStringView rawValue)
{
    if (rawValue == u"system")
        return system;
    if (rawValue == u"user")
        return user;
    if (rawValue == u"assistant")
        return assistant;
    return std::nullopt;
}
