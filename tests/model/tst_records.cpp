/*
 * Tests the plain value types ChatMessage, Conversation and Timestamp without any file or JSON
 * involved. Equality is checked by changing one part of a value at a time, and the role names and
 * time conversions are checked in both directions. The largest group of rows feeds makeTitle(),
 * which picks one message, tidies its text and cuts it by visible characters instead of UTF-16
 * units.
 */
#include "model/chatmessage.h"
#include "model/conversation.h"
#include "model/timestamp.h"

#include <QTest>
#include <QTimeZone>

class TestRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void messageConstructorMakesFreshIds()
    {
        // Identical arguments still give different ids, so two messages built alike do not compare
        // equal.
        const ChatMessage a(ChatMessage::assistant, QString(), true);
        const ChatMessage b(ChatMessage::assistant, QString(), true);
        QVERIFY(!a.id.isNull());
        QVERIFY(a.id != b.id);
        QCOMPARE(a.role, ChatMessage::assistant);
        QVERIFY(a.content.isEmpty());
        QVERIFY(a.isStreaming);
    }

    void messageEqualityCoversEveryField()
    {
        const ChatMessage original(ChatMessage::assistant, QStringLiteral("Grace"), true);
        QCOMPARE(original, original);

        // A copy keeps the id, so it differs from the original in just the field changed next. A
        // comparison that left that field out would fail here.
        ChatMessage grown = original;
        grown.content += QStringLiteral(" and peace");
        QVERIFY(grown != original);

        ChatMessage finished = original;
        finished.isStreaming = false;
        QVERIFY(finished != original);

        ChatMessage otherRole = original;
        otherRole.role = ChatMessage::user;
        QVERIFY(otherRole != original);

        ChatMessage otherId = original;
        otherId.id = QUuid::createUuid();
        QVERIFY(otherId != original);
    }

    void roleRawValues()
    {
        // These spellings are also what the codec tests expect in the "role" key, so changing one
        // would change the stored format.
        QCOMPARE(ChatMessage::roleRawValue(ChatMessage::system), u"system");
        QCOMPARE(ChatMessage::roleRawValue(ChatMessage::user), u"user");
        QCOMPARE(ChatMessage::roleRawValue(ChatMessage::assistant), u"assistant");
        QCOMPARE(ChatMessage::roleFromRawValue(u"assistant"), ChatMessage::assistant);
        // Lookup is exact: another case, an unknown role and an empty text all give no role
        // instead of a fallback.
        QVERIFY(!ChatMessage::roleFromRawValue(u"User"));
        QVERIFY(!ChatMessage::roleFromRawValue(u"tool"));
        QVERIFY(!ChatMessage::roleFromRawValue(u""));
    }

    void conversationEqualityComparesMessagesInOrder()
    {
        const ChatMessage q(ChatMessage::user, QStringLiteral("q"));
        const ChatMessage a(ChatMessage::assistant, QStringLiteral("a"));
        const QUuid id = QUuid::createUuid();
        const auto at = Timestamp::fromSecondsSinceReferenceDate(10.5);
        const Conversation c(id, QStringLiteral("t"), at, at, { q, a });
        QCOMPARE(c, Conversation(id, QStringLiteral("t"), at, at, { q, a }));
        // Holds the same two messages in the other order, which must count as a different
        // conversation.
        QVERIFY(c != Conversation(id, QStringLiteral("t"), at, at, { a, q }));
        // Differs in the last timestamp alone, 10.25 against 10.5; both are exact in binary, so no
        // rounding can blur the result.
        QVERIFY(c
            != Conversation(
                id, QStringLiteral("t"), at, Timestamp::fromSecondsSinceReferenceDate(10.25), { q, a }));
    }

    void makeTitle_data()
    {
        QTest::addColumn<QList<ChatMessage>>("messages");
        QTest::addColumn<QString>("title");

        const auto user = [](const QString& text) { return ChatMessage(ChatMessage::user, text); };
        const auto assistant = [](const QString& text) { return ChatMessage(ChatMessage::assistant, text); };
        // 42 characters is the longest title that is kept whole, so the rows below sit on or just
        // past that limit.
        const QString x42(42, QLatin1Char('x'));
        const QString ellipsis(QChar(0x2026));
        // Thumbs up with a medium skin tone: two code points, four UTF-16 units, one character.
        const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");
        // "e" followed by a combining acute accent: one character.
        const QString eAcute = QStringLiteral("e\u0301");
        // Family: man, woman, girl joined by zero-width joiners.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");

        QTest::newRow("empty list") << QList<ChatMessage> {} << QStringLiteral("Conversation");
        // Without a user message the title comes from the assistant's text; the fixed word in the
        // row above is for an empty list.
        QTest::newRow("only assistant") << QList { assistant(QStringLiteral("Peace be with you")) }
                                        << QStringLiteral("Peace be with you");
        QTest::newRow("later user message wins")
            << QList { assistant(QStringLiteral("Hello")), user(QStringLiteral("Who was Ruth?")) }
            << QStringLiteral("Who was Ruth?");
        QTest::newRow("first user message of several") << QList { user(QStringLiteral("first")),
            assistant(QStringLiteral("a")), user(QStringLiteral("second")) }
                                                       << QStringLiteral("first");
        // The inner line feed becomes a space, while those at the start and end disappear.
        QTest::newRow("line feeds") << QList { user(QStringLiteral("\n\nPsalm 23\nand comfort\n")) }
                                    << QStringLiteral("Psalm 23 and comfort");
        // U+00A0, the no-break space, is trimmed like an ordinary blank.
        QTest::newRow("surrounding blanks")
            << QList { user(QStringLiteral(" \t Grace \u00A0 ")) } << QStringLiteral("Grace");
        QTest::newRow("42 kept") << QList { user(x42) } << x42;
        // The ellipsis is added to the 42 characters that are kept, so a cut title is 43
        // characters long.
        QTest::newRow("43 cut") << QList { user(x42 + QLatin1Char('y')) } << x42 + ellipsis;
        QTest::newRow("long cut") << QList { user(x42 + QStringLiteral("yyyyyyyyyy")) } << x42 + ellipsis;
        // Trimming comes before counting: the raw text has 3 + 42 + 1 = 46 characters but needs no
        // cut.
        QTest::newRow("42 after trimming")
            << QList { user(QStringLiteral("   ") + x42 + QStringLiteral("\n")) } << x42;
        QTest::newRow("42 emoji with modifier kept")
            << QList { user(thumbs.repeated(42)) } << thumbs.repeated(42);
        // Each emoji takes four UTF-16 units, so the cut falls after 168 units and not after 42.
        QTest::newRow("43 emoji with modifier cut")
            << QList { user(thumbs.repeated(43)) } << thumbs.repeated(42) + ellipsis;
        // 41 letters and the emoji make 42 characters in 45 units, and z is the 43rd. Cutting at
        // unit 42 would split the emoji's first surrogate pair.
        QTest::newRow("cut after 41 plus emoji")
            << QList { user(QString(41, QLatin1Char('x')) + thumbs + QStringLiteral("z")) }
            << QString(41, QLatin1Char('x')) + thumbs + ellipsis;
        QTest::newRow("combining accents kept") << QList { user(eAcute.repeated(42)) } << eAcute.repeated(42);
        QTest::newRow("combining accents cut")
            << QList { user(eAcute.repeated(50)) } << eAcute.repeated(42) + ellipsis;
        // One family is three surrogate pairs and two joiners, eight units that must stay together
        // as one character.
        QTest::newRow("zwj sequences cut")
            << QList { user(family.repeated(44)) } << family.repeated(42) + ellipsis;
        // Two regional indicators make one flag.
        const QString flag = QStringLiteral("\U0001F1E7\U0001F1F7");
        QTest::newRow("flags cut") << QList { user(flag.repeated(43)) } << flag.repeated(42) + ellipsis;
        // A user message is chosen even when it is blank, so the title ends up empty and does not
        // fall back to "Conversation".
        QTest::newRow("blank user message") << QList { user(QStringLiteral("\n \n")) } << QString();
    }

    void makeTitle()
    {
        QFETCH(QList<ChatMessage>, messages);
        QFETCH(QString, title);
        QCOMPARE(Conversation::makeTitle(messages), title);
    }

    void timestampConversions()
    {
        // Timestamps count seconds from the start of 2001 in UTC; the explicit zone keeps the
        // result independent of the machine's local time.
        const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
        QCOMPARE(Timestamp::fromDateTime(reference).secondsSinceReferenceDate(), 0.0);
        const QDateTime later = reference.addMSecs(787000000123);
        QCOMPARE(Timestamp::fromDateTime(later).secondsSinceReferenceDate(), 787000000.123);
        // 787000000.123 has no exact binary form, so the way back has to land on the same
        // millisecond despite the tiny error.
        QCOMPARE(Timestamp::fromDateTime(later).toDateTime(), later);
        QCOMPARE(Timestamp::fromSecondsSinceReferenceDate(-0.5).toDateTime(), reference.addMSecs(-500));
        QVERIFY(
            Timestamp::fromSecondsSinceReferenceDate(1.0) < Timestamp::fromSecondsSinceReferenceDate(1.5));
        // 1e300 seconds is far beyond the 64-bit millisecond count of QDateTime, and the
        // conversion must give an invalid date instead of a wrapped one.
        QVERIFY(!Timestamp::fromSecondsSinceReferenceDate(1e300).toDateTime().isValid());
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
