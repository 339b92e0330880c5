/*
 * Holds JsonCodec to an exact byte format for messages, conversations and journal entries, and to
 * refusing input that strays from it. Golden literals pin the encoder's key order, escapes and
 * number spelling, while the rejection tests take a valid object, spoil one detail and expect a
 * result that converts to false. A function ending in _data fills the rows that Qt Test feeds to
 * the function of the same name without the suffix. The tests share just the ids and helpers at
 * the top, so they do not depend on running order.
 */
#include "model/jsoncodec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// QUuid keeps the value and not its spelling, so these lower-case ids compare equal to ones
// decoded from the upper-case text that the encoder has to write.
const QUuid kMessageId = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
const QUuid kReplyId = QUuid::fromString(QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
const QUuid kConversationId = QUuid::fromString(QStringLiteral("7f3c2a10-b2d4-4c8e-9a61-5d0e8f4b2c71"));

// The constructor gives a message a fresh id, which no golden text could predict, so the id is
// overwritten afterwards.
ChatMessage message(QUuid id, ChatMessage::Role role, const QString& content, bool streaming = false)
{
    ChatMessage m(role, content, streaming);
    m.id = id;
    return m;
}

// One conversation object holding the given message objects.
QByteArray conversationJson(const QByteArray& messageJson, const QByteArray& extra = {})
{
    // The raw string leaves the messages array open; messageJson fills it, the bracket closes it,
    // and extra must begin with a comma to add a key. Rejection rows patch spellings such as
    // "createdAt":1 by exact text, so after a change here a replacement may match nothing, leave
    // the text valid and make its row fail.
    return R"({"id":"7F3C2A10-B2D4-4C8E-9A61-5D0E8F4B2C71","title":"t","createdAt":1,"updatedAt":2.5,"messages":[)"
        + messageJson + "]" + extra + "}";
}

} // namespace

class TestJsonCodec : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void encodesMessageGolden_data()
    {
        // Column names have to equal the variable names in QFETCH, and the column type has to
        // match as well.
        QTest::addColumn<ChatMessage>("message");
        QTest::addColumn<QByteArray>("json");

        QTest::newRow("user") << message(kMessageId, ChatMessage::user, QStringLiteral("Who was Ruth?"))
                              << QByteArray(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","role":"user",)"
                                            R"("content":"Who was Ruth?","isStreaming":false})");
        // The content is a null QString, yet it must be written as "" and not as JSON null. It
        // still reads back as equal, because QString treats null and empty as the same in
        // comparisons.
        QTest::newRow("streaming assistant, empty")
            << message(kReplyId, ChatMessage::assistant, QString(), true)
            << QByteArray(R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","role":"assistant",)"
                          R"("content":"","isStreaming":true})");
        QTest::newRow("escapes and UTF-8")
            << message(kMessageId, ChatMessage::system,
                   QStringLiteral("John 3/16 \"love\" \\ \n\t\r\b\f\x01\x1f caf\u00e9 \u2019 \U0001F54A"))
            << QByteArray(
                   "{\"id\":\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\"role\":\"system\",\"content\":"
                   "\"John 3\\/16 \\\"love\\\" \\\\ \\n\\t\\r\\b\\f\\u0001\\u001f caf\xc3\xa9 \xe2\x80\x99 "
                   "\xf0\x9f\x95\x8a\",\"isStreaming\":false}");
    }

    void encodesMessageGolden()
    {
        QFETCH(ChatMessage, message);
        QFETCH(QByteArray, json);
        // Decoding starts from the literal and not from the encoder's output, so two matching
        // mistakes in encoder and decoder cannot cancel out.
        QCOMPARE(JsonCodec::encode(message).value(), json);
        QCOMPARE(JsonCodec::decodeChatMessage(json).value(), message);
    }

    void encodesConversationArrayGolden()
    {
        const Conversation conversation(kConversationId, QStringLiteral("Ps 23/1"),
            Timestamp::fromSecondsSinceReferenceDate(787000000),
            Timestamp::fromSecondsSinceReferenceDate(787000123.456),
            { message(kMessageId, ChatMessage::user, QStringLiteral("Hi")),
                message(kReplyId, ChatMessage::assistant, QStringLiteral("Peace")) });
        // A whole number of seconds has no fraction in the text, 787000000 and not 787000000.0,
        // while 787000123.456 keeps its three decimals.
        const QByteArray expected
            = R"([{"id":"7F3C2A10-B2D4-4C8E-9A61-5D0E8F4B2C71","title":"Ps 23\/1","createdAt":787000000,)"
              R"("updatedAt":787000123.456,"messages":[)"
              R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","role":"user","content":"Hi","isStreaming":false},)"
              R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","role":"assistant","content":"Peace",)"
              R"("isStreaming":false}]}])";
        QCOMPARE(JsonCodec::encode(QList { conversation }).value(), expected);
        QCOMPARE(JsonCodec::decodeConversations(expected).value(), QList { conversation });
        // The element type is spelled out because empty braces give the compiler nothing to deduce
        // it from.
        QCOMPARE(JsonCodec::encode(QList<Conversation> {}).value(), QByteArray("[]"));
    }

    void encodesJournalEntryGolden()
    {
        JournalEntry entry;
        entry.id = kMessageId;
        entry.kind = JournalEntry::prayer;
        entry.text = QStringLiteral("For my mother/father");
        // Negative seconds lie before the reference date. 12.25 is an exact binary fraction, so
        // its short spelling loses nothing.
        entry.createdAt = Timestamp::fromSecondsSinceReferenceDate(-12.25);
        entry.answered = false;
        const QByteArray expected = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"prayer",)"
                                    R"("text":"For my mother\/father","createdAt":-12.25,"answered":false})";
        QCOMPARE(JsonCodec::encode(entry).value(), expected);
        QCOMPARE(JsonCodec::decodeJournalEntry(expected).value(), entry);
    }

    // Dates must read back as the same double and be written as Qt's own writer writes them.
    void datesRoundTripExactly_data()
    {
        QTest::addColumn<double>("seconds");
        // The values cover zero, negatives, fractions without an exact binary form and sizes where
        // writers may switch to exponents. 9007199254740992 is 2 to the power 53, above which a
        // double can no longer hold each whole number; the last two are the smallest positive and
        // the largest finite double.
        for (double d : { 0.0, -0.5, 787000000.0, 787000000.5, 787000000.123456789, 0.1, 1e-7, 1e15, 1e16,
                 1e20, 9007199254740992.0, -787000000.25, 5e-324, 1.7976931348623157e308 })
            QTest::addRow("%.17g", d) << d;
    }

    void datesRoundTripExactly()
    {
        QFETCH(double, seconds);
        JournalEntry entry;
        entry.id = kMessageId;
        entry.createdAt = Timestamp::fromSecondsSinceReferenceDate(seconds);
        const QByteArray json = JsonCodec::encode(entry).value();
        QCOMPARE(JsonCodec::decodeJournalEntry(json).value().createdAt.secondsSinceReferenceDate(), seconds);

        // QJsonDocument takes an array or an object at the top, not a bare number. The value is
        // therefore wrapped in an array and the brackets are cut off again, so [0.1] becomes 0.1.
        QByteArray qtNumber = QJsonDocument(QJsonArray { seconds }).toJson(QJsonDocument::Compact);
        qtNumber = qtNumber.mid(1, qtNumber.size() - 2);
        // The key in front and the comma behind pin both ends of the number, so a written 10 would
        // not pass for 1. The comma is there because another key follows createdAt.
        QVERIFY2(json.contains("\"createdAt\":" + qtNumber + ","), json.constData());
    }

    void nonFiniteDatesFailToEncode()
    {
        Conversation conversation;
        conversation.id = kConversationId;
        // JSON has no spelling for infinity or NaN, so one such date must fail the whole encoding.
        // Infinity goes through the list overload and NaN through the single-conversation one,
        // which shows that both pass the failure on.
        conversation.updatedAt = Timestamp::fromSecondsSinceReferenceDate(qInf());
        QVERIFY(!JsonCodec::encode(QList { conversation }));
        conversation.updatedAt = Timestamp::fromSecondsSinceReferenceDate(qQNaN());
        QVERIFY(!JsonCodec::encode(conversation));
    }

    void arbitraryTextRoundTrips()
    {
        QString text;
        // U+0001 to U+03FF takes in the control characters, the quote and the backslash, which
        // need escaping, and both one-byte and two-byte UTF-8.
        for (char32_t c = 1; c < 0x400; ++c)
            text += QString::fromUcs4(&c, 1);
        // Adds the line and paragraph separators, a byte order mark in the middle of the text, and
        // a code point that needs a surrogate pair in UTF-16 and four bytes in UTF-8.
        text += QStringLiteral("\u2028\u2029\uFEFF\U0010FFFD");
        const ChatMessage original(ChatMessage::user, text);
        const QByteArray json = JsonCodec::encode(original).value();
        QCOMPARE(JsonCodec::decodeChatMessage(json).value(), original);
        // Qt's own parser agrees on the text.
        QCOMPARE(QJsonDocument::fromJson(json).object().value(QLatin1String("content")).toString(), text);
    }

    void decodesDespiteUnknownKeysAndKeyOrder()
    {
        // The unknown key holds an object nested in an array, so skipping it means stepping over a
        // whole value and not one token. The lower-case id must be accepted although the encoder
        // writes upper case.
        const QByteArray json = R"({"isStreaming":true,"extra":[1,{"a":null}],"content":"x",)"
                                R"("role":"assistant","id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})";
        const auto decoded = JsonCodec::decodeChatMessage(json);
        QVERIFY(decoded);
        QCOMPARE(decoded->id, kMessageId);
        QCOMPARE(decoded->role, ChatMessage::assistant);
        QVERIFY(decoded->isStreaming);
    }

    void rejectsMalformedConversationFiles_data()
    {
        QTest::addColumn<QByteArray>("json");
        const QByteArray good
            = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","role":"user","content":"c","isStreaming":false})";
        // The unpatched text has to decode first; otherwise the rows below might be refused for
        // some reason other than their patch.
        QVERIFY(JsonCodec::decodeConversations("[" + conversationJson(good) + "]"));

        // The plain auto return type yields a copy, so nothing refers to the temporary that
        // replace() changed, and good stays intact for the next row.
        const auto msg = [&](const char* from, const char* to) { return QByteArray(good).replace(from, to); };
        QTest::newRow("role tool") << conversationJson(msg("\"user\"", "\"tool\""));
        QTest::newRow("role User") << conversationJson(msg("\"user\"", "\"User\""));
        QTest::newRow("role number") << conversationJson(msg("\"user\"", "1"));
        QTest::newRow("missing content") << conversationJson(msg(R"("content":"c",)", ""));
        // The quotes on both sides make the pattern match the value "c" and not the start of
        // "content".
        QTest::newRow("content null") << conversationJson(msg(R"("c")", "null"));
        QTest::newRow("isStreaming string") << conversationJson(msg("false", "\"false\""));
        QTest::newRow("isStreaming number") << conversationJson(msg("false", "0"));
        // QUuid::fromString itself takes the braced form, but the decoder has to insist on plain
        // 8-4-4-4-12 digits.
        QTest::newRow("uuid braces") << conversationJson(
            msg("\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"", "\"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}\""));
        QTest::newRow("uuid no hyphens") << conversationJson(
            msg("\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"", "\"E621E1F8C36C495A93FC0C247A3E6E5F\""));
        QTest::newRow("uuid bad digit") << conversationJson(msg("E621E1F8-C36C", "E621E1G8-C36C"));
        QTest::newRow("uuid short") << conversationJson(msg("6E5F\"", "6E5\""));
        // Length and digits are unchanged here and just one hyphen sits a place too early, so
        // counting characters alone would not catch it.
        QTest::newRow("uuid hyphen moved") << conversationJson(msg("E621E1F8-C36C", "E621E1F-8C36C"));
        QTest::newRow("message not an object") << conversationJson("\"hello\"");
        QTest::newRow("date as string")
            << conversationJson(good).replace(R"("createdAt":1)", R"("createdAt":"1")");
        QTest::newRow("date as ISO text")
            << conversationJson(good).replace(R"("createdAt":1)", R"("createdAt":"2024-01-01T00:00:00Z")");
        // 1e400 is well-formed JSON but exceeds the largest double, about 1.8e308, so it cannot
        // become a finite date.
        QTest::newRow("date out of range")
            << conversationJson(good).replace(R"("createdAt":1)", R"("createdAt":1e400)");
        QTest::newRow("missing updatedAt") << conversationJson(good).replace(R"("updatedAt":2.5,)", "");
        QTest::newRow("title number") << conversationJson(good).replace(R"("title":"t")", R"("title":5)");
        // Both ends of the array are patched, giving "messages":{"a":{...}}. The text remains
        // valid JSON, so the refusal has to come from the type of the value.
        QTest::newRow("messages object")
            << conversationJson(good).replace(R"("messages":[)", R"("messages":{"a":)").replace("]}", "}}");
    }

    void rejectsMalformedConversationFiles()
    {
        QFETCH(QByteArray, json);
        // One bad element takes the whole array with it.
        const QByteArray good = conversationJson(
            R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","role":"assistant","content":"ok","isStreaming":false})");
        // The valid conversation stands first, so one element has already been read when the bad
        // one turns up, and that partial list must not be returned.
        QVERIFY(!JsonCodec::decodeConversations("[" + good + "," + json + "]"));
        QVERIFY(!JsonCodec::decodeConversation(json));
    }

    void rejectsMalformedDocuments_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("object at top") << QByteArray("{}");
        QTest::newRow("null") << QByteArray("null");
        QTest::newRow("truncated") << QByteArray(R"([{"id":)");
        // The array is complete before the stray text, so the decoder has to check what follows
        // the closing bracket.
        QTest::newRow("trailing garbage") << QByteArray("[] x");
        QTest::newRow("number element") << QByteArray("[1]");
    }

    void rejectsMalformedDocuments()
    {
        QFETCH(QByteArray, json);
        QVERIFY(!JsonCodec::decodeConversations(json));
        QVERIFY(!JsonCodec::decodeJournalEntries(json));
    }

    void rejectsMalformedJournalEntries_data()
    {
        QTest::addColumn<QByteArray>("entry");
        const QByteArray good = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","kind":"prayer","text":"x",)"
                                R"("createdAt":3,"answered":true})";
        const auto patched
            = [&](const char* from, const char* to) { return QByteArray(good).replace(from, to); };
        QTest::newRow("kind Prayer") << patched(R"("prayer")", R"("Prayer")");
        QTest::newRow("kind note") << patched(R"("prayer")", R"("note")");
        // A removed key takes one comma with it, the one behind it here and the one in front for
        // the last key, answered. The text stays well formed and the missing key is its sole
        // defect.
        QTest::newRow("kind missing") << patched(R"("kind":"prayer",)", "");
        QTest::newRow("text missing") << patched(R"("text":"x",)", "");
        QTest::newRow("answered string") << patched("true", R"("true")");
        QTest::newRow("answered missing") << patched(R"(,"answered":true)", "");
        QTest::newRow("createdAt null") << patched(R"("createdAt":3)", R"("createdAt":null)");
        QTest::newRow("id lower-case but short") << patched("6E5F", "6E5");
    }

    void rejectsMalformedJournalEntries()
    {
        QFETCH(QByteArray, entry);
        // The unknown key "mood" must be ignored. Decoding this entry alone first shows that the
        // later failure comes from the patched entry.
        const QByteArray valid
            = R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","kind":"gratitude","text":"y",)"
              R"("createdAt":3,"answered":false,"mood":"glad"})";
        QVERIFY(JsonCodec::decodeJournalEntries("[" + valid + "]"));
        QVERIFY2(!JsonCodec::decodeJournalEntries("[" + valid + "," + entry + "]"), entry.constData());
    }
};

// Starts a QCoreApplication and no GUI, so the tests run without a display. The .moc include has
// to follow the class because a Q_OBJECT class defined in a .cpp file needs its generated code in
// the same translation unit.
QTEST_GUILESS_MAIN(TestJsonCodec)
#include "tst_jsoncodec.moc"
