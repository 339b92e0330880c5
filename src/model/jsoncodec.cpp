/*
 * Turns chat messages, conversations and journal entries into JSON bytes and back. The encode()
 * overloads share encodeValue(), which runs a hand-written Writer over one record or list and
 * gives nothing if a date could not be written. Decoding has two stages: parse() lets
 * QJsonDocument check the syntax, then a reader for the record type pulls out the fields and
 * refuses the record if one is missing or mistyped. Refusal travels upward as nullopt, from field
 * to record to array, so callers never get a partly filled result.
 */
#include "model/jsoncodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace {

// Appends compact JSON to one buffer. Keys are written in the order the caller gives them.
class Writer {
public:
    // Turns false at the first date that is not finite and stays so; `out` then holds broken text
    // that encodeValue() discards.
    bool ok = true;
    QByteArray out;

    // Writes `text` in quotes, copying unescaped stretches in one go. For a/b the loop appends a
    // on reaching the slash, adds \/ and moves `run` to b, which the append after the loop copies.
    void string(QStringView text)
    {
        const QByteArray utf8 = text.toUtf8();
        out += '"';
        const char* const begin = utf8.constData();
        const char* const end = begin + utf8.size();
        const char* run = begin;
        for (const char* p = begin; p != end; ++p) {
            // The cast matters where char is signed: bytes of 0x80 and above, parts of multi-byte
            // UTF-8 characters, would turn negative and be escaped as control characters.
            const uchar c = uchar(*p);
            if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
                continue;
            out.append(run, p - run);
            run = p + 1;
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static const char hex[] = "0123456789abcdef";
                const char escape[] = { '\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf] };
                out.append(escape, sizeof escape);
            }
            }
        }
        out.append(run, end - run);
        out += '"';
    }

    // Adds a comma unless the object was just opened. The last byte is enough to tell, since a
    // string value ends in its closing quote even when its text ends in a brace. `name` is copied
    // without escaping, so it must need none.
    void key(const char* name)
    {
        if (!out.endsWith('{'))
            out += ',';
        out += '"';
        out += name;
        out += "\":";
    }

    // QUuid prints lower-case digits, hence toUpper(); parseUuid() takes either case.
    void uuid(const QUuid& id)
    {
        string(QString::fromLatin1(id.toByteArray(QUuid::WithoutBraces).toUpper()));
    }

    // The same text QJsonDocument writes: integral values up to 2^53 as integers, others in
    // the shortest form that reads back to the same double.
    void date(Timestamp at)
    {
        const double seconds = at.secondsSinceReferenceDate();
        // JSON has no number for infinity or NaN, so the whole encoding is given up.
        if (!std::isfinite(seconds)) {
            ok = false;
            return;
        }
        // The bound also keeps the cast to qint64 in range. 86400.0 is written as 86400, while 0.5
        // takes the other branch.
        if (seconds == std::trunc(seconds) && std::abs(seconds) <= 9007199254740992.0)
            out += QByteArray::number(qint64(seconds));
        else
            out += QByteArray::number(seconds, 'g', QLocale::FloatingPointShortest);
    }

    void boolean(bool value) { out += value ? "true" : "false"; }

    void write(const ChatMessage& message)
    {
        out += '{';
        key("id");
        uuid(message.id);
        key("role");
        string(ChatMessage::roleRawValue(message.role));
        key("content");
        string(message.content);
        key("isStreaming");
        boolean(message.isStreaming);
        out += '}';
    }

    void write(const Conversation& conversation)
    {
        out += '{';
        key("id");
        uuid(conversation.id);
        key("title");
        string(conversation.title);
        key("createdAt");
        date(conversation.createdAt);
        key("updatedAt");
        date(conversation.updatedAt);
        key("messages");
        writeArray(conversation.messages);
        out += '}';
    }

    void write(const JournalEntry& entry)
    {
        out += '{';
        key("id");
        uuid(entry.id);
        key("kind");
        string(JournalEntry::kindRawValue(entry.kind));
        key("text");
        string(entry.text);
        key("createdAt");
        date(entry.createdAt);
        key("answered");
        boolean(entry.answered);
        out += '}';
    }

    // The element type picks the write() overload, so a conversation nests its messages in the
    // same buffer. An empty list gives [].
    template <typename T> void writeArray(const QList<T>& items)
    {
        out += '[';
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ',';
            write(items.at(i));
        }
        out += ']';
    }
};

template <typename T> std::optional<QByteArray> encodeValue(const T& value)
{
    Writer writer;
    // A list is told from a record by having size(); a record type that gained such a member would
    // be sent to writeArray().
    if constexpr (requires { value.size(); })
        writer.writeArray(value);
    else
        writer.write(value);
    if (!writer.ok)
        return std::nullopt;
    return std::move(writer.out);
}

// Field readers: each fails (nullopt) on a missing key or a value of another JSON type.
std::optional<QString> readString(const QJsonObject& object, QLatin1String key)
{
    // A missing key gives an undefined value, so the type check covers absence too; without it
    // toString() would quietly yield an empty string.
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<bool> readBool(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<Timestamp> readDate(const QJsonObject& object, QLatin1String key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return Timestamp::fromSecondsSinceReferenceDate(value.toDouble());
}

std::optional<QUuid> readUuid(const QJsonObject& object, QLatin1String key)
{
    const auto text = readString(object, key);
    if (!text)
        return std::nullopt;
    return JsonCodec::parseUuid(*text);
}

std::optional<ChatMessage> readMessage(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = readUuid(object, QLatin1String("id"));
    const auto roleText = readString(object, QLatin1String("role"));
    // An absent role skips the lookup and leaves `role` empty, so missing and unknown roles fail
    // the same check below.
    const auto role = roleText ? ChatMessage::roleFromRawValue(*roleText) : std::nullopt;
    const auto content = readString(object, QLatin1String("content"));
    const auto isStreaming = readBool(object, QLatin1String("isStreaming"));
    if (!id || !role || !content || !isStreaming)
        return std::nullopt;
    ChatMessage message;
    message.id = *id;
    message.role = *role;
    message.content = *content;
    message.isStreaming = *isStreaming;
    return message;
}

std::optional<Conversation> readConversation(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = readUuid(object, QLatin1String("id"));
    const auto title = readString(object, QLatin1String("title"));
    const auto createdAt = readDate(object, QLatin1String("createdAt"));
    const auto updatedAt = readDate(object, QLatin1String("updatedAt"));
    const QJsonValue messagesValue = object.value(QLatin1String("messages"));
    // The array check must come before toArray(), which would turn a missing or mistyped list into
    // an empty one. A real empty array is accepted.
    if (!id || !title || !createdAt || !updatedAt || !messagesValue.isArray())
        return std::nullopt;
    const QJsonArray messageArray = messagesValue.toArray();
    QList<ChatMessage> messages;
    messages.reserve(messageArray.size());
    for (const QJsonValue& item : messageArray) {
        auto message = readMessage(item);
        if (!message)
            return std::nullopt;
        messages.append(std::move(*message));
    }
    return Conversation(*id, *title, *createdAt, *updatedAt, std::move(messages));
}

std::optional<JournalEntry> readJournalEntry(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = readUuid(object, QLatin1String("id"));
    const auto kindText = readString(object, QLatin1String("kind"));
    const auto kind = kindText ? JournalEntry::kindFromRawValue(*kindText) : std::nullopt;
    const auto text = readString(object, QLatin1String("text"));
    const auto createdAt = readDate(object, QLatin1String("createdAt"));
    const auto answered = readBool(object, QLatin1String("answered"));
    // Nothing is defaulted: an entry without "answered" is refused, although JournalEntry itself
    // starts with false. Another field required here would make files written without it
    // undecodable.
    if (!id || !kind || !text || !createdAt || !answered)
        return std::nullopt;
    JournalEntry entry;
    entry.id = *id;
    entry.kind = *kind;
    entry.text = *text;
    entry.createdAt = *createdAt;
    entry.answered = *answered;
    return entry;
}

// Empty or malformed bytes end as nullopt through the parse error. The root may be an array or an
// object here; the callers narrow that down.
std::optional<QJsonValue> parse(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    if (document.isArray())
        return QJsonValue(document.array());
    if (document.isObject())
        return QJsonValue(document.object());
    return std::nullopt;
}

// Reads a list all or nothing. [] gives an empty list, distinct from nullopt, and JournalStore
// uses that difference to tell an empty journal from an undecodable file.
template <typename T, typename Reader>
std::optional<QList<T>> decodeArray(const QByteArray& json, Reader read)
{
    const auto root = parse(json);
    if (!root || !root->isArray())
        return std::nullopt;
    const QJsonArray array = root->toArray();
    QList<T> items;
    items.reserve(array.size());
    for (const QJsonValue& value : array) {
        auto item = read(value);
        if (!item)
            return std::nullopt;
        items.append(std::move(*item));
    }
    return items;
}

// Takes its return type from the reader, already an optional. An array root gets past parse() but
// fails the reader's own isObject() check.
template <typename Reader>
auto decodeObject(const QByteArray& json, Reader read) -> decltype(read(QJsonValue()))
{
    const auto root = parse(json);
    if (!root)
        return std::nullopt;
    return read(*root);
}

} // namespace

namespace JsonCodec {

std::optional<QByteArray> encode(const ChatMessage& message)
{
    return encodeValue(message);
}

std::optional<QByteArray> encode(const Conversation& conversation)
{
    return encodeValue(conversation);
}

std::optional<QByteArray> encode(const JournalEntry& entry)
{
    return encodeValue(entry);
}

std::optional<QByteArray> encode(const QList<Conversation>& conversations)
{
    return encodeValue(conversations);
}

std::optional<QByteArray> encode(const QList<JournalEntry>& entries)
{
    return encodeValue(entries);
}

std::optional<ChatMessage> decodeChatMessage(const QByteArray& json)
{
    return decodeObject(json, readMessage);
}

std::optional<Conversation> decodeConversation(const QByteArray& json)
{
    return decodeObject(json, readConversation);
}

std::optional<JournalEntry> decodeJournalEntry(const QByteArray& json)
{
    return decodeObject(json, readJournalEntry);
}

std::optional<QList<Conversation>> decodeConversations(const QByteArray& json)
{
    return decodeArray<Conversation>(json, readConversation);
}

std::optional<QList<JournalEntry>> decodeJournalEntries(const QByteArray& json)
{
    return decodeArray<JournalEntry>(json, readJournalEntry);
}

std::optional<QUuid> parseUuid(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    // Checked by hand because QUuid::fromString() reports bad text only as a null id. Each index
    // faces one of two tests, a hyphen at four places and a hexadecimal digit at the other 32, so
    // a g at index 0 or a digit at index 8 refuses the text.
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = text[i].unicode();
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (hyphenPlace ? c != u'-' : !hex)
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

} // namespace JsonCodec
