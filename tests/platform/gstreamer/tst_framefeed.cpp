#include "platform/gstreamer/FrameFeed.h"
#include "platform/gstreamer/FrameScaler.h"
#include "tests/support/YuvFrames.h"

#include <QPainter>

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

    // Once a picture size is asked, each frame pushed on another thread arrives scaled to it
    // with the asked ratio, the same pixels the scaler gives, frame after frame (the pictures
    // are written over again) and across shapes; with no size asked, nothing is scaled.
    void framesArriveScaledToTheAskedSize()
    {
        FrameFeed feed;
        QSignalSpy spy(&feed, &FrameFeed::frameAvailable);
        auto pushFromAnotherThread = [&](VideoFramePtr frame) {
            const int before = int(spy.count());
            std::thread([&] { feed.push(std::move(frame)); }).join();
            QTRY_VERIFY(spy.count() > before);
        };
        auto picture = [](QSize size, int shade) {
            QImage image(size, QImage::Format_RGB32);
            QPainter painter(&image);
            painter.fillRect(image.rect(), QColor(shade, 40, 200));
            painter.fillRect(0, 0, size.width() / 3, size.height() / 2, QColor(20, shade, 90));
            return image;
        };

        pushFromAnotherThread(yuvFrameFromImage(picture({90, 180}, 10)));
        QVERIFY(feed.latestPicture().isNull());

        const QSize shown(31, 62);
        feed.setPictureSize(shown, 2.0);
        const struct
        {
            QSize size;
            PixelLayout layout;
        } frames[] = {{{90, 180}, PixelLayout::I420},
                      {{90, 180}, PixelLayout::I420},
                      {{90, 180}, PixelLayout::Nv12},
                      {{60, 120}, PixelLayout::I420}};
        std::vector<QImage> kept, wanted; // held, as a window would, while the next is written
        for (int i = 0; i < int(std::size(frames)); ++i) {
            const VideoFramePtr frame =
                yuvFrameFromImage(picture(frames[i].size, 60 * i), {frames[i].layout});
            pushFromAnotherThread(frame);
            const QImage got = feed.latestPicture();
            QCOMPARE(got.size(), shown);
            QCOMPARE(got.devicePixelRatio(), 2.0);
            QImage want = scaledFrame(*frame, shown);
            want.setDevicePixelRatio(2.0);
            QVERIFY2(got == want, qPrintable(QStringLiteral("frame %1").arg(i)));
            kept.push_back(got);
            wanted.push_back(want);
        }
        // Pictures handed out keep their pixels while later ones are written.
        for (std::size_t i = 0; i < kept.size(); ++i)
            QVERIFY2(kept[i] == wanted[i], qPrintable(QStringLiteral("kept %1").arg(i)));

        feed.setPictureSize({}, 1);
        pushFromAnotherThread(yuvFrameFromImage(picture({90, 180}, 10)));
        QVERIFY(feed.latestPicture().isNull());
    }
};

QTEST_GUILESS_MAIN(TestFrameFeed)
#include "tst_framefeed.moc"
