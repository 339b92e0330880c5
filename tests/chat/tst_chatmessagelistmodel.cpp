/*
 * Tests a list model in which a message's index in messages() and its row can differ, because
 * hidden messages take an index but no row. Each test starts from the same four messages, edits
 * them by message index through the model's own methods, then reads back the rows and the recorded
 * signals, whose arguments are rows. The last test also installs a decorator and follows its
 * output through a streaming reply, a language change and a reload.
 */
#include "chat/chatmessagelistmodel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Reads through rowCount() and data(), as a view would, so a wrong mapping shows up here even when
// messages() is right.
QStringList rows(const ChatMessageListModel& model)
{
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row)
        list << model.data(model.index(row), ChatMessageListModel::ContentRole).toString();
    return list;
}

} // namespace

// The model shows every message but the system ones; these cases put hidden messages between
// visible ones, where a wrong row mapping would show up.
class TestChatMessageListModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so a removal in one case
    // can't affect the next.
    void init()
    {
        m_model = std::make_unique<ChatMessageListModel>();
        // Attached before the messages are set, so that this first change is checked too; a broken
        // model rule fails the running test.
        m_tester = std::make_unique<QAbstractItemModelTester>(
            m_model.get(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Index to row: u1 0 to 0, s 1 to none, a1 2 to 1, u2 3 to 2.
        m_model->setMessages(
            { ChatMessage(ChatMessage::user, u"u1"_s), ChatMessage(ChatMessage::system, u"s"_s),
                ChatMessage(ChatMessage::assistant, u"a1"_s), ChatMessage(ChatMessage::user, u"u2"_s) });
    }

    void hiddenMessagesHaveNoRow()
    {
        QCOMPARE(m_model->messages().size(), 4);
        QCOMPARE(rows(*m_model), (QStringList { u"u1"_s, u"a1"_s, u"u2"_s }));
        QCOMPARE(m_model->visibleMessages().size(), 3);
        // The property counts rows, 3, not the 4 messages.
        QCOMPARE(m_model->property("count").toInt(), 3);
    }

    void replaceSignalsOneRowAndOnlyChangedRoles_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("row");
        // Index 2 has one hidden message before it, so its row is 2 - 1 = 1.
        QTest::newRow("after the hidden message") << 2 << 1;
        QTest::newRow("last") << 3 << 2;
        QTest::newRow("first") << 0 << 0;
    }
    void replaceSignalsOneRowAndOnlyChangedRoles()
    {
        QFETCH(int, index);
        QFETCH(int, row);
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);
        ChatMessage message = m_model->messages().at(index);
        message.content += u" more"_s;
        m_model->replace(index, message);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.first().at(0).toModelIndex().row(), row);
        QCOMPARE(changed.first().at(1).toModelIndex().row(), row);
        const auto roles = changed.first().at(2).value<QList<int>>();
        QVERIFY(roles.contains(ChatMessageListModel::ContentRole));
        // Only the content was edited, so naming the streaming role would make views refresh it
        // for nothing.
        QVERIFY(!roles.contains(ChatMessageListModel::IsStreamingRole));
        QCOMPARE(m_model->data(m_model->index(row), ChatMessageListModel::ContentRole).toString(),
            message.content);

        m_model->replace(index, message); // unchanged: no signal
        // The spy accumulates, so 1 is still the signal of the first replace().
        QCOMPARE(changed.count(), 1);
    }

    void removeKeepsTheMappingRight_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("removedRow"); // -1: no row removed
        QTest::newRow("hidden message") << 1 << QStringList { u"u1"_s, u"a1"_s, u"u2"_s } << -1;
        QTest::newRow("before the hidden one") << 0 << QStringList { u"a1"_s, u"u2"_s } << 0;
        // a1 is message 2 but row 1; a removal announced with the message index would name u2's
        // row.
        QTest::newRow("after the hidden one") << 2 << QStringList { u"u1"_s, u"u2"_s } << 1;
    }
    void removeKeepsTheMappingRight()
    {
        QFETCH(int, index);
        QFETCH(QStringList, after);
        QFETCH(int, removedRow);
        QSignalSpy removed(m_model.get(), &QAbstractItemModel::rowsRemoved);
        m_model->removeAt(index);
        QCOMPARE(rows(*m_model), after);
        QCOMPARE(removed.count(), removedRow < 0 ? 0 : 1);
        // Removing the hidden message records no signal, and first() must not be called on an
        // empty spy.
        if (removedRow >= 0)
            QCOMPARE(removed.first().at(1).toInt(), removedRow);
        // The last message is still found and updated in its row.
        const qsizetype last = m_model->messages().size() - 1;
        ChatMessage message = m_model->messages().at(last);
        QCOMPARE(m_model->indexOf(message.id), last);
        message.content = u"changed"_s;
        // With index 0 removed the messages are s, a1, u2: last is 2 but its row is 1, so the
        // mapping must have been shifted by the removal.
        m_model->replace(last, message);
        QCOMPARE(rows(*m_model).last(), u"changed"_s);
    }

    void appendingAHiddenMessageAddsNoRow()
    {
        QSignalSpy inserted(m_model.get(), &QAbstractItemModel::rowsInserted);
        m_model->append(ChatMessage(ChatMessage::system, u"s2"_s));
        m_model->append(ChatMessage(ChatMessage::assistant, u"a2"_s));
        // Two appends, one signal: only the assistant message gets a row.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(rows(*m_model), (QStringList { u"u1"_s, u"a1"_s, u"u2"_s, u"a2"_s }));
    }

    void changingVisibilityResets()
    {
        ChatMessage message = m_model->messages().at(1);
        message.role = ChatMessage::assistant;
        m_model->replace(1, message);
        // The message that was hidden takes the row its place in the chat gives it, between u1 and
        // a1, and the rows after it move down by one.
        QCOMPARE(rows(*m_model), (QStringList { u"u1"_s, u"s"_s, u"a1"_s, u"u2"_s }));
    }

    void roles()
    {
        // Row 1 and message index 2 are the same message, a1.
        const QModelIndex index = m_model->index(1);
        const ChatMessage message = m_model->messages().at(2);
        QCOMPARE(m_model->data(index, ChatMessageListModel::IdRole).toUuid(), message.id);
        QCOMPARE(m_model->data(index, ChatMessageListModel::RoleRole).value<ChatMessage::Role>(),
            ChatMessage::assistant);
        QCOMPARE(m_model->data(index, ChatMessageListModel::IsStreamingRole).toBool(), false);
        QCOMPARE(m_model->data(index, ChatMessageListModel::MessageRole).value<ChatMessage>(), message);
        // QML delegates read a role by this name, so renaming it breaks them without a compile
        // error.
        QCOMPARE(m_model->roleNames().value(ChatMessageListModel::ContentRole), QByteArray("content"));
    }

    // Each row carries its decoration, made by the installed decorator when the message arrives
    // or changes and again for a new language; dataChanged names its roles only when it changed.
    void decorationsFollowTheMessagesAndTheLanguage()
    {
        int calls = 0;
        // The model keeps this lambda, which refers to the local counter, until init() replaces
        // the model; nothing may be decorated after this test returns.
        m_model->setDecorator([&calls](const ChatMessage& message, AppLanguage language) {
            ++calls;
            ChatMessageListModel::Decoration decoration;
            decoration.styledText = u"<b>"_s + message.content + u"</b>"_s;
            // The language's raw value serves as the verse, so the checks below can tell which
            // language a row was last decorated for.
            if (!message.isStreaming)
                decoration.verses = { language.rawValue() };
            return decoration;
        });
        QCOMPARE(calls, 4); // the three rows and the greeting, never the system message
        // This plain index stays usable because only an append at the end and in-place changes
        // come before its last use.
        const QModelIndex a1 = m_model->index(1);
        QCOMPARE(m_model->data(a1, ChatMessageListModel::StyledTextRole).toString(), u"<b>a1</b>"_s);
        QCOMPARE(m_model->data(a1, ChatMessageListModel::VersesRole).toList(), QVariantList { u"english"_s });
        QCOMPARE(m_model->roleNames().value(ChatMessageListModel::VersesRole), QByteArray("verses"));

        // A reply streaming in: styled at every piece, its verses once it has finished.
        ChatMessage reply(ChatMessage::assistant, QString(), true);
        m_model->append(reply);
        const QModelIndex last = m_model->index(m_model->rowCount() - 1);
        QCOMPARE(m_model->data(last, ChatMessageListModel::VersesRole).toList(), QVariantList {});
        QSignalSpy changed(m_model.get(), &QAbstractItemModel::dataChanged);
        reply.content = u"Amen"_s;
        // There are now 5 messages and 4 rows, so this replaces index 4 and the signal is for row
        // 3.
        m_model->replace(m_model->messages().size() - 1, reply);
        QCOMPARE(changed.count(), 1);
        // Taking the signal out empties the spy, so the next step again finds its own signal
        // first.
        QList<int> roles = changed.takeFirst().at(2).value<QList<int>>();
        QVERIFY(roles.contains(ChatMessageListModel::StyledTextRole));
        QVERIFY(!roles.contains(ChatMessageListModel::VersesRole));
        // The content stays the same, so the styled text does too; only the verses go from empty
        // to one entry.
        reply.isStreaming = false;
        m_model->replace(m_model->messages().size() - 1, reply);
        roles = changed.takeFirst().at(2).value<QList<int>>();
        QVERIFY(!roles.contains(ChatMessageListModel::StyledTextRole));
        QVERIFY(roles.contains(ChatMessageListModel::VersesRole));
        QCOMPARE(m_model->data(last, ChatMessageListModel::StyledTextRole).toString(), u"<b>Amen</b>"_s);

        // A new language decorates every row again and signals the ones that changed.
        QSignalSpy language(m_model.get(), &ChatMessageListModel::languageChanged);
        QSignalSpy greeting(m_model.get(), &ChatMessageListModel::greetingChanged);
        const QUuid greetingID = m_model->greeting().value(u"messageId"_s).toUuid();
        m_model->setLanguage(u"spanish"_s);
        QCOMPARE(language.count(), 1);
        QCOMPARE(greeting.count(), 1);
        // The spy was emptied above, so these are 4 signals for 4 rows: no reply is streaming any
        // more, and each row's verses change from english to spanish.
        QCOMPARE(changed.count(), m_model->rowCount());
        QCOMPARE(m_model->data(a1, ChatMessageListModel::VersesRole).toList(), QVariantList { u"spanish"_s });
        QCOMPARE(m_model->greeting().value(u"content"_s).toString(),
            u"La paz sea contigo. ¿En qué puedo ayudarte hoy?"_s);
        QCOMPARE(m_model->greeting().value(u"styledText"_s).toString(),
            u"<b>La paz sea contigo. ¿En qué puedo ayudarte hoy?</b>"_s);
        // The greeting in another language counts as a new message, with an id of its own.
        QVERIFY(m_model->greeting().value(u"messageId"_s).toUuid() != greetingID);

        m_model->setLanguage(u"Spanish"_s); // not a raw value: ignored
        m_model->setLanguage(u"spanish"_s); // unchanged
        QCOMPARE(language.count(), 1);
        QCOMPARE(m_model->language(), u"spanish"_s);

        // A conversation from the history arrives decorated.
        m_model->setMessages({ ChatMessage(ChatMessage::assistant, u"from history"_s) });
        // The decorator and the language set earlier stay in force when the messages are replaced.
        QCOMPARE(m_model->data(m_model->index(0), ChatMessageListModel::VersesRole).toList(),
            QVariantList { u"spanish"_s });
    }

private:
    std::unique_ptr<ChatMessageListModel> m_model;
    // Declared after the model so that it is destroyed first, while the model it watches still
    // exists.
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

QTEST_GUILESS_MAIN(TestChatMessageListModel)
#include "tst_chatmessagelistmodel.moc"
