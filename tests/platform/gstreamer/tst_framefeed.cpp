#include "platform/gstreamer/FrameFeed.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>

class TestFrameFeed : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void frameFeedCoalescesToTheNewestFrame()
    {
        FrameFeed feed;
        QSignalSpy spy(&feed, &FrameFeed::frameAvailable);
        QImage last;
        std::thread producer([&] {
            for (int i = 0; i < 100; ++i) {
                QImage image(4, 4, QImage::Format_RGB32);
                image.fill(QColor(i, 0, 0));
                feed.push(VideoFrame::fromImage(image));
            }
        });
        producer.join();
        QTRY_VERIFY(spy.count() >= 1);
        QTest::qWait(10);
        QVERIFY(spy.count() <= 2); // coalesced, not one delivery per frame
        QCOMPARE(feed.latestFrame()->image().pixelColor(0, 0), QColor(99, 0, 0));
        // Every frame is counted: either the window took it or a newer one replaced it.
        QCOMPARE(feed.framesReceived(), 100u);
        QCOMPARE(feed.framesReceived() - feed.framesReplaced(), std::uint64_t(spy.count()));
    }
};

QTEST_GUILESS_MAIN(TestFrameFeed)
#include "tst_framefeed.moc"
