// What becomes of a compressed frame that arrives while others wait: the queue is bounded by
// count and by bytes, and is only ever emptied whole, with a key frame to start again.
#include "devices/usbphone/provider/FrameQueue.h"

#include <QTest>

using namespace usbphone;

Q_DECLARE_METATYPE(usbphone::FrameArrival)

class TstFrameQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void arrival_data()
    {
        QTest::addColumn<int>("frames");
        QTest::addColumn<qulonglong>("bytes");
        QTest::addColumn<bool>("isWaitingForKeyFrame");
        QTest::addColumn<qulonglong>("frameBytes");
        QTest::addColumn<bool>("isKeyFrame");
        QTest::addColumn<FrameArrival>("expected");

        constexpr qulonglong kMiB = 1 << 20;
        QTest::newRow("waiting, not a key frame")
            << 0 << 0ull << true << 1000ull << false << FrameArrival::Drop;
        QTest::newRow("waiting, key frame")
            << 0 << 0ull << true << 1000ull << true << FrameArrival::Append;
        QTest::newRow("room left")
            << 5 << 10 * kMiB << false << 1000ull << false << FrameArrival::Append;
        QTest::newRow("30 frames, delta")
            << 30 << kMiB << false << 1000ull << false << FrameArrival::ClearThenWait;
        QTest::newRow("30 frames, key frame")
            << 30 << kMiB << false << 1000ull << true << FrameArrival::ClearThenAppend;
        QTest::newRow("bytes exactly at the bound")
            << 3 << 60 * kMiB << false << 4 * kMiB << false << FrameArrival::Append;
        QTest::newRow("few frames, too many bytes")
            << 3 << 60 * kMiB << false << 4 * kMiB + 1 << false << FrameArrival::ClearThenWait;
        QTest::newRow("few frames, too many bytes, key frame")
            << 3 << 60 * kMiB << false << 16 * kMiB << true << FrameArrival::ClearThenAppend;
        QTest::newRow("a lone huge key frame is taken")
            << 0 << 0ull << false << 80 * kMiB << true << FrameArrival::Append;
    }

    void arrival()
    {
        QFETCH(int, frames);
        QFETCH(qulonglong, bytes);
        QFETCH(bool, isWaitingForKeyFrame);
        QFETCH(qulonglong, frameBytes);
        QFETCH(bool, isKeyFrame);
        QFETCH(FrameArrival, expected);
        const FrameQueueState queue{std::size_t(frames), std::size_t(bytes), isWaitingForKeyFrame};
        QCOMPARE(decideFrameArrival(queue, std::size_t(frameBytes), isKeyFrame), expected);
    }

    // A phone that ignores flow control and sends 16 MiB frames: the queue never holds more
    // than the byte bound, whatever the count.
    void hugeFramesStayWithinTheByteBound()
    {
        const FrameQueueLimits limits;
        FrameQueueState queue{0, 0, true};
        std::size_t peak = 0;
        for (int i = 0; i < 200; ++i) {
            const std::size_t size = std::size_t(16) << 20;
            const bool isKey = i % 10 == 0;
            switch (decideFrameArrival(queue, size, isKey, limits)) {
            case FrameArrival::Drop:
                continue;
            case FrameArrival::ClearThenWait:
                queue = {0, 0, true};
                continue;
            case FrameArrival::ClearThenAppend:
                queue = {0, 0, false};
                break;
            case FrameArrival::Append:
                queue.isWaitingForKeyFrame = false;
                break;
            }
            ++queue.frames;
            queue.bytes += size;
            peak = std::max(peak, queue.bytes);
        }
        QVERIFY(peak > 0);
        QVERIFY(peak <= limits.maximumBytes);
    }
};

QTEST_APPLESS_MAIN(TstFrameQueue)
#include "tst_framequeue.moc"
