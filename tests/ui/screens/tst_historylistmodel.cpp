// Grouping of the saved conversations into day sections, and the rows the drawer lists.
#include "historylistmodel.h"
#include "model/conversationstore.h"
#include "model/jsoncodec.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

const QTimeZone kZone("Europe/Berlin");
// A Tuesday, mid-morning.
const QDateTime kNow(QDate(2026, 12, 15), QTime(9, 30), kZone);

Conversation conversation(const QString& title, const QDateTime& updatedAt)
{
    const Timestamp at = Timestamp::fromDateTime(updatedAt);
    return Conversation(QUuid::createUuid(), title, at, at, { ChatMessage(ChatMessage::user, title) });
}

QDateTime day(int y, int m, int d, int h = 12)
{
    return QDateTime(QDate(y, m, d), QTime(h, 0), kZone);
}

// Writes "Evening 0" … "Evening <count - 1>" into the store file under `dir` in one go, as the
// store itself writes it, and returns them.
QList<Conversation> seedEvenings(const QString& dir, int count)
{
    QList<Conversation> evenings;
    for (int i = 0; i < count; ++i)
        evenings.append(conversation(QStringLiteral("Evening %1").arg(i), day(2026, 12, 15, 8)));
    QDir(dir).mkpath(QStringLiteral("OrisonaDesk"));
    QFile file(dir + QStringLiteral("/OrisonaDesk/conversations.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(*JsonCodec::encode(evenings)) < 0)
        qFatal("cannot write the seeded store");
    return evenings;
}

// "label: title, title | label: title"
QString describe(const QList<HistoryGroup>& groups)
{
    QStringList parts;
    for (const HistoryGroup& group : groups) {
        QStringList titles;
        for (const Conversation& c : group.items)
            titles << c.title;
        parts << group.label + QStringLiteral(": ") + titles.join(QStringLiteral(", "));
    }
    return parts.join(QStringLiteral(" | "));
}

} // namespace

class TestHistoryListModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void groups_data()
    {
        QTest::addColumn<QList<Conversation>>("conversations");
        QTest::addColumn<QString>("groups");

        QTest::newRow("none") << QList<Conversation> {} << "";
        QTest::newRow("today, yesterday, weekday, month and day")
            << QList<Conversation> { conversation("a", day(2026, 12, 15, 9)),
                   conversation("b", day(2026, 12, 15, 0)), conversation("c", day(2026, 12, 14, 23)),
                   conversation("d", day(2026, 12, 12)), conversation("e", day(2026, 12, 5)) }
            << "Today: a, b | Yesterday: c | Saturday: d | Dec 5: e";
        // Ten days or more back the label has no year: the same month and day of two years make
        // one group, placed where its newest conversation is.
        QTest::newRow("same month and day of two years") << QList<Conversation> {
            conversation("new", day(2026, 12, 15)), conversation("nov20", day(2026, 11, 20)),
            conversation("nov19", day(2026, 11, 19)), conversation("nov20 last year", day(2025, 11, 20))
        } << "Today: new | Nov 20: nov20, nov20 last year | Nov 19: nov19";
        // A date ahead of the clock counts negative days and gets a weekday.
        QTest::newRow("future date") << QList<Conversation> { conversation("ahead", day(2026, 12, 18)),
            conversation("now", day(2026, 12, 15)) }
                                     << "Friday: ahead | Today: now";
    }

    void groups()
    {
        QFETCH(QList<Conversation>, conversations);
        QFETCH(QString, groups);
        QCOMPARE(describe(HistoryListModel::groups(conversations, kNow, QLocale("en_US"))), groups);
    }

    // Rows come group by group, each with its label and the time of its last update; the model
    // follows the store: a delete removes the row, and the section when it was its last row.
    void rowsFollowTheStore()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ConversationStore store(dir.path());
        const Conversation today = conversation("today", day(2026, 12, 15, 8));
        const Conversation old = conversation("old", day(2026, 11, 20, 21));
        const Conversation yesterday = conversation("yesterday", day(2026, 12, 14, 7));
        const Conversation oldLastYear = conversation("old, last year", day(2025, 11, 20, 6));
        for (const Conversation& c : { today, old, yesterday, oldLastYear })
            store.upsert(c);

        HistoryListModel model;
        model.setClock([] { return kNow; });
        model.setLocale(QLocale("en_US"));
        QSignalSpy emptySpy(&model, &HistoryListModel::emptyChanged);
        model.setStore(&store);
        QCOMPARE(emptySpy.count(), 1);

        auto rows = [&model] {
            QStringList out;
            for (int i = 0; i < model.rowCount(); ++i) {
                const QModelIndex index = model.index(i);
                out << model.data(index, HistoryListModel::DayLabelRole).toString() + "/"
                        + model.data(index, HistoryListModel::TitleRole).toString() + "/"
                        // U+202F before AM/PM from Qt 6.8 on, a space before
                        + model.data(index, HistoryListModel::TimeTextRole).toString().replace(QChar(0x202F), u' ');
            }
            return out.join(" ; ");
        };
        QCOMPARE(rows(),
            QStringLiteral("Today/today/8:00 AM ; Yesterday/yesterday/7:00 AM ; Nov 20/old/9:00 PM ; "
                           "Nov 20/old, last year/6:00 AM"));
        QCOMPARE(model.idAt(1), yesterday.id);
        QCOMPARE(model.conversationAt(3).value<Conversation>(), oldLastYear);
        QVERIFY(!model.conversationAt(4).isValid());
        QVERIFY(model.idAt(-1).isNull());

        store.remove(yesterday.id);
        QCOMPARE(rows(),
            QStringLiteral("Today/today/8:00 AM ; Nov 20/old/9:00 PM ; Nov 20/old, last year/6:00 AM"));
        store.remove(today.id);
        store.remove(old.id);
        store.remove(oldLastYear.id);
        QVERIFY(model.isEmpty());
        QCOMPARE(emptySpy.count(), 2);
    }

    // Search keeps the conversations whose title or messages hold every word of the query,
    // ignoring case and accents; the groups are those of the matches alone.
    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<bool>("noMatches");

        const QString all = QStringLiteral("Today/Café prayer ; Today/Psalm 23 ; Yesterday/Trust ; Nov 20/İstanbul trip");
        QTest::newRow("empty query") << "" << all << false;
        QTest::newRow("blank query") << "  \t " << all << false;
        QTest::newRow("title, other case") << "PSALM" << "Today/Psalm 23" << false;
        QTest::newRow("accent in the text, none in the query") << "cafe" << "Today/Café prayer" << false;
        QTest::newRow("accent in the query, none in the text") << "trúst" << "Yesterday/Trust" << false;
        QTest::newRow("decomposed accent in the text") << "NOËL" << "Yesterday/Trust" << false;
        QTest::newRow("dotted capital I") << "istanbul" << "Nov 20/İstanbul trip" << false;
        QTest::newRow("message text, not the title") << "shepherd" << "Today/Psalm 23" << false;
        QTest::newRow("reply text") << "still waters" << "Today/Psalm 23" << false;
        QTest::newRow("every word, anywhere") << "lord pray" << "Today/Café prayer ; Yesterday/Trust" << false;
        QTest::newRow("words across two messages") << "shepherd lead" << "Today/Psalm 23" << false;
        QTest::newRow("one word missing") << "shepherd café" << "" << true;
        QTest::newRow("nothing matches") << "zebra" << "" << true;
    }

    void search()
    {
        QFETCH(QString, query);
        QFETCH(QString, rows);
        QFETCH(bool, noMatches);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ConversationStore store(dir.path());
        auto chat = [](const QString& title, const QDateTime& at, const QStringList& texts) {
            QList<ChatMessage> messages;
            for (const QString& text : texts)
                messages.append(ChatMessage(messages.size() % 2 ? ChatMessage::assistant : ChatMessage::user, text));
            const Timestamp t = Timestamp::fromDateTime(at);
            return Conversation(QUuid::createUuid(), title, t, t, messages);
        };
        store.upsert(chat("Café prayer", day(2026, 12, 15, 9), { "Pray with me", "The LORD is near." }));
        store.upsert(chat("Psalm 23", day(2026, 12, 15, 8),
            { "Who is my shepherd?", "The LORD; He leads me beside still waters." }));
        // "Noe\u0308l": the diaeresis as a combining mark, as some keyboards type it.
        store.upsert(chat("Trust", day(2026, 12, 14), { QStringLiteral(u"Noe\u0308l and trust"), "Pray to the Lord." }));
        store.upsert(chat(QStringLiteral(u"İstanbul trip"), day(2026, 11, 20), { "Travel mercies" }));

        HistoryListModel model;
        model.setClock([] { return kNow; });
        model.setLocale(QLocale("en_US"));
        model.setStore(&store);
        QSignalSpy noMatchesSpy(&model, &HistoryListModel::noMatchesChanged);
        model.setQuery(query);

        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i) {
            const QModelIndex index = model.index(i);
            out << model.data(index, HistoryListModel::DayLabelRole).toString() + "/"
                    + model.data(index, HistoryListModel::TitleRole).toString();
        }
        QCOMPARE(out.join(" ; "), rows);
        QCOMPARE(model.noMatches(), noMatches);
        QCOMPARE(noMatchesSpy.count(), noMatches ? 1 : 0);
        QCOMPARE(model.isEmpty(), rows.isEmpty());
        // The row's conversation is the one the controller opens.
        if (!rows.isEmpty())
            QCOMPARE(model.conversationAt(0).value<Conversation>().title, out.first().section('/', 1));

        // Clearing the query brings every conversation back.
        model.setQuery(QString());
        QCOMPARE(model.rowCount(), 4);
        QVERIFY(!model.noMatches());
    }

    // A filtered list follows the store: a later save is searched in its new text, and a store
    // emptied while filtering shows the empty state, not "no matches".
    void searchFollowsTheStore()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ConversationStore store(dir.path());
        Conversation c = conversation("Evening", day(2026, 12, 15, 8));
        store.upsert(c);
        HistoryListModel model;
        model.setClock([] { return kNow; });
        model.setStore(&store);
        model.setQuery("mercy");
        QVERIFY(model.noMatches());

        // Same moment, one more message: the cached text must not be reused.
        c.messages.append(ChatMessage(ChatMessage::assistant, "His Mercy endures."));
        store.upsert(c);
        QCOMPARE(model.rowCount(), 1);
        QVERIFY(!model.noMatches());

        store.remove(c.id);
        QVERIFY(model.isEmpty());
        QVERIFY(!model.noMatches());
    }

    // The search text is folded ahead of the first keystroke, for the whole store when the
    // model gets it and for each conversation a later save adds or changes; saves and deletes
    // made while the worker runs are searched in the store's current text.
    void searchTextIsPreparedAhead()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QList<Conversation> saved = seedEvenings(dir.path(), 200);
        ConversationStore store(dir.path());
        QCOMPARE(store.conversations().size(), 200);
        HistoryListModel model;
        model.setClock([] { return kNow; });
        QSignalSpy preparedSpy(&model, &HistoryListModel::searchPrepared);
        model.setStore(&store);
        // While the worker folds the first snapshot: one conversation gains a message, one is
        // deleted, one is new.
        saved[7].messages.append(ChatMessage(ChatMessage::assistant, QStringLiteral("His Mercy endures.")));
        store.upsert(saved[7]);
        store.remove(saved[8].id);
        store.upsert(conversation(QStringLiteral("Morning Grâce"), day(2026, 12, 15, 9)));
        QTRY_VERIFY(model.isSearchPrepared());
        QVERIFY(preparedSpy.count() >= 1);

        model.setQuery(QStringLiteral("mercy"));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.idAt(0), saved[7].id);
        model.setQuery(QStringLiteral("evening"));
        QCOMPARE(model.rowCount(), 199);
        for (int row = 0; row < model.rowCount(); ++row)
            QVERIFY(model.idAt(row) != saved[8].id);
        model.setQuery(QStringLiteral("grace"));
        QCOMPARE(model.rowCount(), 1);

        // A save after the preparation is folded ahead too, before anyone searches for it.
        model.setQuery(QString());
        saved[3].messages.append(ChatMessage(ChatMessage::assistant, QStringLiteral("Be still.")));
        store.upsert(saved[3]);
        QVERIFY(!model.isSearchPrepared());
        QTRY_VERIFY(model.isSearchPrepared());
        model.setQuery(QStringLiteral("still"));
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.idAt(0), saved[3].id);
    }

    // A model destroyed while its worker runs waits for it and leaves nothing behind.
    void destroyedWhilePreparing()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        seedEvenings(dir.path(), 200);
        ConversationStore store(dir.path());
        QCOMPARE(store.conversations().size(), 200);
        {
            HistoryListModel model;
            model.setStore(&store);
        }
        HistoryListModel again;
        again.setStore(&store);
        again.setQuery(QStringLiteral("evening 199"));
        QCOMPARE(again.rowCount(), 1);
    }

    // Labels are worked out against the day of the last refresh.
    void refreshMovesLabelsToANewDay()
    {
        QTemporaryDir dir;
        ConversationStore store(dir.path());
        store.upsert(conversation("late", day(2026, 12, 15, 23)));
        QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(23, 59), kZone);
        HistoryListModel model;
        model.setLocale(QLocale("en_US"));
        model.setClock([&now] { return now; });
        model.setStore(&store);
        QCOMPARE(
            model.data(model.index(0), HistoryListModel::DayLabelRole).toString(), QStringLiteral("Today"));
        now = now.addSecs(120);
        QCOMPARE(
            model.data(model.index(0), HistoryListModel::DayLabelRole).toString(), QStringLiteral("Today"));
        model.refresh();
        QCOMPARE(model.data(model.index(0), HistoryListModel::DayLabelRole).toString(),
            QStringLiteral("Yesterday"));
    }
};

QTEST_MAIN(TestHistoryListModel)
#include "tst_historylistmodel.moc"
