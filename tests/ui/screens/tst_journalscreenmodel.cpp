// The journal screen's composer rules and its list of one kind.
#include "journalscreenmodel.h"
#include "model/journalstore.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

namespace {

QStringList texts(const JournalScreenModel& model)
{
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
        out << model.data(model.index(i), JournalScreenModel::TextRole).toString();
    return out;
}

} // namespace

class TestJournalScreenModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addRules_data()
    {
        QTest::addColumn<QString>("draft");
        QTest::addColumn<bool>("canAdd");
        QTest::addColumn<QStringList>("stored");

        QTest::newRow("empty") << "" << false << QStringList {};
        QTest::newRow("spaces") << "    " << false << QStringList {};
        QTest::newRow("tabs and spaces") << "\t \t" << false << QStringList {};
        // Line breaks enable the button, but the store trims them away and adds nothing.
        QTest::newRow("one newline") << "\n" << true << QStringList {};
        QTest::newRow("newline between spaces") << "  \n  " << true << QStringList {};
        QTest::newRow("non-breaking space") << QString(QChar(0x00A0)) << true << QStringList {};
        QTest::newRow("text with surrounding blanks") << "  Rain for the garden \n"
                                                      << true << QStringList { "Rain for the garden" };
        QTest::newRow("inner line breaks kept")
            << "\tFirst line\nsecond line\t" << true << QStringList { "First line\nsecond line" };
        // The store sets no limit on a text's length; nothing is cut.
        const QString longText = QString(u'x').repeated(20000);
        QTest::newRow("very long text") << longText << true << QStringList { longText };
    }

    // The button follows `canAdd`; Add (the button, or Return even while the button is off)
    // always hands the draft to the store and empties it.
    void addRules()
    {
        QFETCH(QString, draft);
        QFETCH(bool, canAdd);
        QFETCH(QStringList, stored);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        JournalStore store(dir.path());
        JournalScreenModel model;
        model.setStore(&store);
        model.setDraft(draft);
        QCOMPARE(model.canAdd(), canAdd);
        QCOMPARE(JournalScreenModel::draftEnablesAdd(draft), canAdd);

        model.add();
        QCOMPARE(model.draft(), QString());
        QVERIFY(!model.canAdd());
        QCOMPARE(texts(model), stored);
        // A refused draft writes nothing.
        QCOMPARE(QFile::exists(store.filePath()), !stored.isEmpty());
    }

    // The kind switch picks the list and the kind of the next entry; it keeps the draft. New
    // entries come first.
    void kindSwitchKeepsTheDraft()
    {
        QTemporaryDir dir;
        JournalStore store(dir.path());
        JournalScreenModel model;
        model.setStore(&store);
        QCOMPARE(model.kind(), JournalScreenModel::Gratitude);
        model.setDraft(QStringLiteral("Sunrise"));
        model.add();
        model.setDraft(QStringLiteral("Strength for Monday"));
        QSignalSpy draftSpy(&model, &JournalScreenModel::draftChanged);
        model.setKind(JournalScreenModel::Prayer);
        QCOMPARE(draftSpy.count(), 0);
        QVERIFY(model.isEmpty());
        model.add();
        model.setDraft(QStringLiteral("Patience"));
        model.add();
        QCOMPARE(texts(model), (QStringList { "Patience", "Strength for Monday" }));
        QVERIFY(model.data(model.index(0), JournalScreenModel::IsPrayerRole).toBool());
        model.setKind(JournalScreenModel::Gratitude);
        QCOMPARE(texts(model), QStringList { "Sunrise" });
        QVERIFY(!model.data(model.index(0), JournalScreenModel::IsPrayerRole).toBool());
    }

    // Toggling and deleting go to the entry of the row; the list follows the store.
    void toggleAndDeleteByRow()
    {
        QTemporaryDir dir;
        JournalStore store(dir.path());
        JournalScreenModel model;
        model.setStore(&store);
        model.setKind(JournalScreenModel::Prayer);
        for (const char* text : { "one", "two", "three" }) {
            model.setDraft(QString::fromLatin1(text));
            model.add();
        }
        QSignalSpy resetSpy(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changedSpy(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy insertedSpy(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removedSpy(&model, &QAbstractItemModel::rowsRemoved);
        model.toggleAnswered(1);
        // Toggling changes one row in place; no reset, so the list keeps its scroll position.
        QCOMPARE(changedSpy.count(), 1);
        QCOMPARE(changedSpy.at(0).at(0).value<QModelIndex>().row(), 1);
        auto answered = [&model](int row) {
            return model.data(model.index(row), JournalScreenModel::AnsweredRole).toBool();
        };
        QVERIFY(!answered(0));
        QVERIFY(answered(1));
        QVERIFY(!answered(2));
        model.toggleAnswered(1);
        QVERIFY(!answered(1));
        model.toggleAnswered(7);
        model.remove(0);
        QCOMPARE(texts(model), (QStringList { "two", "one" }));
        QCOMPARE(removedSpy.count(), 1);
        model.setDraft(QStringLiteral("four"));
        model.add();
        QCOMPARE(insertedSpy.count(), 1);
        QCOMPARE(insertedSpy.at(0).at(1).toInt(), 0);
        QCOMPARE(resetSpy.count(), 0);
        model.remove(0);
        QSignalSpy emptySpy(&model, &JournalScreenModel::emptyChanged);
        model.remove(0);
        model.remove(0);
        QVERIFY(model.isEmpty());
        QCOMPARE(emptySpy.count(), 1);
        QVERIFY(store.entries().isEmpty());
    }

    void datesInTheSystemLocale()
    {
        QTemporaryDir dir;
        const QTimeZone zone("Europe/Berlin");
        Timestamp clock = Timestamp::fromDateTime(QDateTime(QDate(2026, 3, 7), QTime(23, 30), zone));
        JournalStore store(dir.path(), [&clock] { return clock; });
        JournalScreenModel model;
        model.setStore(&store);
        model.setClock([zone] { return QDateTime(QDate(2026, 12, 15), QTime(9, 0), zone); });
        model.setDraft(QStringLiteral("Snow"));
        model.add();
        model.setLocale(QLocale("de_DE"));
        QCOMPARE(model.data(model.index(0), JournalScreenModel::DateTextRole).toString(),
            QStringLiteral("7. März 2026"));
        model.setLocale(QLocale("en_US"));
        QCOMPARE(model.data(model.index(0), JournalScreenModel::DateTextRole).toString(),
            QStringLiteral("Mar 7, 2026"));
    }
};

QTEST_MAIN(TestJournalScreenModel)
#include "tst_journalscreenmodel.moc"
