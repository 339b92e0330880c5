// The engine's thread handovers: the worker thread's jobs and the calls back to the main thread
// (in order, on the right thread, also across a nested event loop). Run under ThreadSanitizer
// too, which checks that each handover makes the poster's writes visible.
#include "chat/callqueue.h"
#include "chat/workerthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTest>
#include <QThread>

#include <future>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

class TestCallQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Calls posted from other threads run on the queue's thread, in the order posted, and see
    // what their poster wrote before posting.
    void callsFromAnotherThreadRunHereInOrder()
    {
        CallQueue* queue = CallQueue::forCurrentThread();
        QCOMPARE(CallQueue::forCurrentThread(), queue);
        QThread* const here = QThread::currentThread();
        std::vector<int> ran;
        bool wrongThread = false;
        std::thread poster([&] {
            for (int i = 0; i < 100; ++i) {
                auto written = std::make_shared<std::vector<int>>(1, i); // written here, read there
                queue->post([&, written] {
                    wrongThread = wrongThread || QThread::currentThread() != here;
                    ran.push_back(written->front());
                });
            }
        });
        poster.join();
        QTRY_COMPARE(ran.size(), std::size_t(100));
        QVERIFY(!wrongThread);
        for (int i = 0; i < 100; ++i)
            QCOMPARE(ran[std::size_t(i)], i);
    }

    // A call that runs a nested event loop: the calls queued before one it posts still run first.
    void orderHoldsAcrossANestedEventLoop()
    {
        CallQueue* queue = CallQueue::forCurrentThread();
        QStringList ran;
        queue->post([&] {
            ran << u"first"_s;
            queue->post([&] { ran << u"posted by the first"_s; });
            QEventLoop nested;
            queue->post([&] { nested.quit(); });
            nested.exec();
        });
        queue->post([&] { ran << u"second"_s; });
        QTRY_COMPARE(ran.size(), 3);
        QCOMPARE(ran, QStringList({ u"first"_s, u"second"_s, u"posted by the first"_s }));
    }

    // A call that waits in a nested event loop (a modal dialog, a wait for a signal) for what a
    // call queued behind it does: that call still runs inside the loop, as Qt's own queued calls
    // do, rather than only once the waiting call has returned.
    void callsQueuedBehindANestedEventLoopRunInIt()
    {
        CallQueue* queue = CallQueue::forCurrentThread();
        bool secondRan = false;
        bool secondRanWhileFirstWaited = false;
        queue->post([&] {
            QTRY_VERIFY(secondRan);
            secondRanWhileFirstWaited = true;
        });
        queue->post([&] { secondRan = true; });
        QTRY_VERIFY(secondRan);
        QVERIFY(secondRanWhileFirstWaited);
    }

    // The worker runs jobs one at a time in order, on a thread of its own; finish() runs what is
    // still queued before it returns, and a job given after it is dropped.
    void workerRunsQueuedJobsInOrderAndFinishesThem()
    {
        std::vector<int> ran;
        std::thread::id jobThread;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        {
            WorkerThread worker("test-worker");
            worker.post([&, released] {
                released.wait(); // holds the worker while the rest is queued
                jobThread = std::this_thread::get_id();
            });
            for (int i = 0; i < 50; ++i)
                worker.post([&ran, i] { ran.push_back(i); });
            release.set_value();
            worker.finish();
            worker.post([&ran] { ran.push_back(-1); });
            worker.finish(); // again: nothing more to do
        }
        QVERIFY(jobThread != std::thread::id());
        QVERIFY(jobThread != std::this_thread::get_id());
        QCOMPARE(ran.size(), std::size_t(50));
        for (int i = 0; i < 50; ++i)
            QCOMPARE(ran[std::size_t(i)], i);
    }
};

QTEST_GUILESS_MAIN(TestCallQueue)
#include "tst_callqueue.moc"
