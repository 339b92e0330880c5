#pragma once

#include "model/chatmessage.h"
#include "model/conversation.h"
#include "model/journalentry.h"

#include <QByteArray>
#include <QList>

#include <optional>

// The JSON form of the records as the store files hold it.
//
// Encoding is compact, keys in field order, text as UTF-8 with "/" written as "\/", UUIDs as
// upper-case 36-character strings, dates as a number of seconds since 2001-01-01T00:00:00Z
// (written like QJsonDocument writes a double: the shortest text that reads back exactly).
// It fails only for a date that is not a finite number.
//
// Decoding is strict: every key must be present with its JSON type, UUIDs must have the
// canonical 8-4-4-4-12 hexadecimal form (either case), and enumerations must hold one of
// their raw values exactly. Unknown keys are ignored. One bad element fails a whole array.
namespace JsonCodec {

std::optional<QByteArray> encode(const ChatMessage& message);
std::optional<QByteArray> encode(const Conversation& conversation);
std::optional<QByteArray> encode(const JournalEntry& entry);
std::optional<QByteArray> encode(const QList<Conversation>& conversations);
std::optional<QByteArray> encode(const QList<JournalEntry>& entries);

std::optional<ChatMessage> decodeChatMessage(const QByteArray& json);
std::optional<Conversation> decodeConversation(const QByteArray& json);
std::optional<JournalEntry> decodeJournalEntry(const QByteArray& json);
std::optional<QList<Conversation>> decodeConversations(const QByteArray& json);
std::optional<QList<JournalEntry>> decodeJournalEntries(const QByteArray& json);

// Only the 36-character form with hyphens at 8, 13, 18 and 23 (no braces).
std::optional<QUuid> parseUuid(QStringView text);

} // namespace JsonCodec
