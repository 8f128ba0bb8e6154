/*
 * Exercises a queue that runs tasks one at a time on its own thread, and a main-thread queue that
 * delivers them through the event loop. Tasks write into the test's locals by reference, so each
 * test waits for them before it reads the results: by idling the queue, destroying it or spinning
 * the event loop.
 */
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

class TestSerialQueue : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void runsTasksInOrderOnOneThread()
    {
        SerialQueue queue(".test");
        QCOMPARE(queue.label(), std::string("fr.zaderoviva.ZaderoviVA.test"));
        std::vector<int> seen;
        std::thread::id worker;
        bool sameThread = true;
        for (int i = 0; i < 1000; ++i)
            queue.async([&, i] {
                // The first task records the thread the others are compared with. These plain
                // variables need no lock, as tasks never overlap and the test reads them only
                // after waitUntilIdle.
                if (i == 0)
                    worker = std::this_thread::get_id();
                sameThread =
                    sameThread && worker == std::this_thread::get_id() && queue.isCurrent();
                seen.push_back(i);
            });
        queue.waitUntilIdle();
        QCOMPARE(seen.size(), size_t(1000));
        for (int i = 0; i < 1000; ++i)
            QCOMPARE(seen[i], i);
        QVERIFY(sameThread);
        QVERIFY(!queue.isCurrent());
    }

    void destructionRunsQueuedTasks()
    {
        std::atomic<int> ran = 0;
        {
            SerialQueue queue(".test");
            for (int i = 0; i < 100; ++i)
                queue.async([&] {
                    // A hundred sleeps take at least 5 ms, so tasks are still pending when the
                    // scope ends and the destructor has to run them.
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                    ++ran;
                });
        }
        QCOMPARE(ran.load(), 100);
    }

    // The owner's last reference may be dropped by a task on the owner's own queue.
    // A task that throws is logged; the process and the tasks after it go on.
    void throwingTaskLeavesTheQueueRunning()
    {
        SerialQueue queue(".test");
        queue.async([] { throw std::runtime_error("test"); });
        bool ran = false;
        queue.async([&ran] { ran = true; });
        queue.waitUntilIdle();
        QVERIFY(ran);
    }

    void ownerDestroyedFromItsOwnQueue()
    {
        struct Owner
        {
            SerialQueue queue{".owner"};
        };
        auto owner = std::make_shared<Owner>();
        std::atomic<bool> done = false;
        Owner* raw = owner.get();
        raw->queue.async([keep = std::move(owner), &done]() mutable {
            // The closure still uses its reference to done after this, so a running task must not
            // be stored where the queue's destruction would free it.
            keep.reset(); // destroys the queue from its own thread
            done = true;
        });
        QTRY_VERIFY(done.load());
    }

    void mainQueuePreservesOrderAndDropsTasksOfDeadContexts()
    {
        std::vector<int> seen;
        std::thread poster([&] {
            for (int i = 0; i < 50; ++i)
                MainQueue::async([&seen, i] { seen.push_back(i); });
        });
        poster.join();
        auto* context = new QObject;
        bool ran = false;
        MainQueue::async(context, [&] { ran = true; });
        MainQueue::asyncAfter(context, std::chrono::milliseconds(1), [&] { ran = true; });
        // The event loop has not run since the posts, so both tasks are still pending when their
        // context dies.
        delete context;
        QTRY_COMPARE(seen.size(), size_t(50));
        for (int i = 0; i < 50; ++i)
            QCOMPARE(seen[i], i);
        // Well past the 1 ms delay, so a delayed task that survived would have shown itself.
        QTest::qWait(20);
        QVERIFY(!ran);
    }
};

QTEST_GUILESS_MAIN(TestSerialQueue)
#include "tst_serialqueue.moc"
