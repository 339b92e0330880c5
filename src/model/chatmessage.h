#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

// One turn of a chat. Plain value: copied freely, identified by `id`, equal when all four
// fields are equal (a reply that has grown is no longer equal to its earlier state).
class ChatMessage {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(Role role MEMBER role)
    Q_PROPERTY(QString content MEMBER content)
    Q_PROPERTY(bool isStreaming MEMBER isStreaming)

public:
    // The raw values are the enumerator names: "system", "user", "assistant".
    enum Role { system, user, assistant };
    Q_ENUM(Role)

    ChatMessage() = default;
    // Makes a fresh random id; no validation (empty content is a valid value).
    ChatMessage(Role role, QString content, bool isStreaming = false);

    static QString roleRawValue(Role role);
    // Exact, case-sensitive: only "system", "user" and "assistant".
    static std::optional<Role> roleFromRawValue(QStringView rawValue);

    bool operator==(const ChatMessage&) const = default;

    QUuid id;
    Role role = user;
    QString content;
    bool isStreaming = false;
};

Q_DECLARE_METATYPE(ChatMessage)
