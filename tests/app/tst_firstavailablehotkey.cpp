/*
 * Checks that a hot key made of several candidates settles on the first that registers. Each data
 * row lists which candidates work and the index expected to win. The test builds one fake per
 * entry, hands them over in order, starts the whole, then compares start counts, signals and
 * presses.
 */
#include "firstavailablehotkey.h"

#include <QSignalSpy>
#include <QTest>

namespace {

// A hot key whose outcome the test decides; it can still fire after failing, as a late press.
class FakeHotKey : public GlobalHotKey {
public:
    explicit FakeHotKey(std::optional<QString> failure)
        : m_failure(std::move(failure))
    {
    }
    // Reports its outcome before returning, so the test needs no event loop or waiting.
    void start() override
    {
        ++starts;
        if (m_failure)
            Q_EMIT unavailable(*m_failure);
        else
            Q_EMIT registered();
    }
    void press() { Q_EMIT activated(); }
    int starts = 0;

private:
    // Empty means that registration succeeds; otherwise it holds the reason sent with
    // `unavailable`.
    std::optional<QString> m_failure;
};

} // namespace

class TestFirstAvailableHotKey : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keepsTheFirstThatWorks_data()
    {
        QTest::addColumn<QList<bool>>("works");
        QTest::addColumn<int>("chosen"); // -1: none
        QTest::newRow("first works") << QList<bool> { true, true } << 0;
        QTest::newRow("first fails, second works") << QList<bool> { false, true } << 1;
        QTest::newRow("none works") << QList<bool> { false, false } << -1;
    }

    void keepsTheFirstThatWorks()
    {
        QFETCH(QList<bool>, works);
        QFETCH(int, chosen);
        std::vector<std::unique_ptr<GlobalHotKey>> candidates;
        // Plain pointers kept for inspection, since ownership moves into `hotKey` below; they are
        // valid only while it keeps the candidates alive.
        QList<FakeHotKey*> fakes;
        for (int i = 0; i < works.size(); ++i) {
            auto fake = std::make_unique<FakeHotKey>(
                works[i] ? std::nullopt : std::optional(QStringLiteral("reason %1").arg(i)));
            fakes.append(fake.get());
            candidates.push_back(std::move(fake));
        }
        FirstAvailableHotKey hotKey(std::move(candidates));
        // The spies must exist before `start`, as the fakes emit during that call.
        QSignalSpy registered(&hotKey, &GlobalHotKey::registered);
        QSignalSpy unavailable(&hotKey, &GlobalHotKey::unavailable);
        QSignalSpy activated(&hotKey, &GlobalHotKey::activated);
        hotKey.start();

        // Only candidates up to the chosen one are tried.
        for (int i = 0; i < fakes.size(); ++i)
            QCOMPARE(fakes[i]->starts, (chosen == -1 || i <= chosen) ? 1 : 0);
        if (chosen == -1) {
            QCOMPARE(registered.count(), 0);
            QCOMPARE(unavailable.count(), 1);
            // When all fail, one signal carries every reason, in candidate order.
            QCOMPARE(unavailable[0][0].toString(), QStringLiteral("reason 0; reason 1"));
        } else {
            QCOMPARE(registered.count(), 1);
            QCOMPARE(unavailable.count(), 0);
        }
        // Presses count only from the chosen candidate.
        for (FakeHotKey* fake : fakes)
            fake->press();
        // In the row {false, true} both fakes are pressed but only the second is passed on, giving
        // 1. With {true, true} the second was never started, and its press adds nothing.
        QCOMPARE(activated.count(), chosen == -1 ? 0 : 1);
    }
};

QTEST_GUILESS_MAIN(TestFirstAvailableHotKey)
#include "tst_firstavailablehotkey.moc"
