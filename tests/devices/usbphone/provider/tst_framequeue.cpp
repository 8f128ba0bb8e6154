// What waits for the decoder when compressed frames come faster than it decodes them: at most the
// backlog bound's worth, never more bytes than the bound, and frames only ever dropped up to a
// key frame.
#include "devices/usbphone/provider/FrameQueue.h"

#include <QTest>

using namespace usbphone;

Q_DECLARE_METATYPE(std::deque<usbphone::WaitingFrame>)
Q_DECLARE_METATYPE(usbphone::WaitingFrame)
Q_DECLARE_METATYPE(usbphone::FrameArrival)

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::size_t kMiB = std::size_t(1) << 20;

WaitingFrame key(std::int64_t atMs, std::size_t bytes = 50'000)
{
    return {bytes, true, atMs * kMs};
}

WaitingFrame delta(std::int64_t atMs, std::size_t bytes = 5'000)
{
    return {bytes, false, atMs * kMs};
}

constexpr FrameArrival kAppend{};

FrameArrival drop(std::size_t oldest, bool appendsArriving, bool waitsForKeyFrame)
{
    return {oldest, appendsArriving, waitsForKeyFrame};
}

} // namespace

class TstFrameQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The limits by default: 50 ms of backlog (three frame intervals), 64 MiB.
    void arrival_data()
    {
        QTest::addColumn<std::deque<WaitingFrame>>("waiting");
        QTest::addColumn<WaitingFrame>("arriving");
        QTest::addColumn<bool>("isWaitingForKeyFrame");
        QTest::addColumn<FrameArrival>("expected");
        using W = std::deque<WaitingFrame>;
        QTest::newRow("keeping up: nothing waits") << W{} << delta(16) << false << kAppend;
        QTest::newRow("keeping up: one frame waits, a frame interval ahead")
            << W{delta(0)} << delta(16) << false << kAppend;
        QTest::newRow("a slow key frame: two wait, within the bound")
            << W{delta(0), delta(17)} << delta(34) << false << kAppend;
        QTest::newRow("before the first key frame, deltas go")
            << W{} << delta(0) << true << drop(0, false, true);
        QTest::newRow("a key frame starts the picture") << W{} << key(40) << true << kAppend;
        QTest::newRow("behind, no waiting key frame: all goes until the next one")
            << W{delta(0), delta(30)} << delta(60) << false << drop(2, false, true);
        QTest::newRow("behind by a single frame: it goes with the arriving one")
            << W{delta(0)} << delta(51) << false << drop(1, false, true);
        QTest::newRow("behind: skipped to the newest waiting key frame")
            << W{delta(0), key(15), delta(30), key(45)} << delta(60) << false
            << drop(3, true, false);
        QTest::newRow("behind, only the oldest a key frame: all goes")
            << W{key(0), delta(30)} << delta(60) << false << drop(2, false, true);
        QTest::newRow("behind when a key frame arrives: it alone waits")
            << W{delta(0), delta(30)} << key(60) << false << drop(2, true, false);
        QTest::newRow("bytes: past 64 MiB within the interval")
            << W{key(0, 40 * kMiB), delta(1, 20 * kMiB)} << delta(2, 4 * kMiB + 1) << false
            << drop(2, false, true);
        QTest::newRow("bytes: exactly 64 MiB stays")
            << W{key(0, 40 * kMiB), delta(1, 20 * kMiB)} << delta(2, 4 * kMiB) << false << kAppend;
        QTest::newRow("bytes: a newer key frame whose followers do not fit is no way out")
            << W{delta(0, 10 * kMiB), key(1, 60 * kMiB)} << delta(2, 5 * kMiB) << false
            << drop(2, false, true);
        QTest::newRow("bytes: a lone huge key frame is taken (the message size bounds it)")
            << W{} << key(0, 80 * kMiB) << false << kAppend;
    }

    void arrival()
    {
        QFETCH(std::deque<WaitingFrame>, waiting);
        QFETCH(WaitingFrame, arriving);
        QFETCH(bool, isWaitingForKeyFrame);
        QFETCH(FrameArrival, expected);
        const FrameArrival decision = decideFrameArrival(waiting, arriving, isWaitingForKeyFrame);
        QCOMPARE(decision.dropOldest, expected.dropOldest);
        QCOMPARE(decision.appendsArriving, expected.appendsArriving);
        QCOMPARE(decision.waitsForKeyFrame, expected.waitsForKeyFrame);
    }

    // Frames every 10 ms, a key frame every 30, run through the decision as the source applies
    // it, against decoders of three speeds: one that keeps up drops nothing; a slow one never
    // lets more than the backlog bound's worth wait, and every key frame is decoded.
    void backlogAgainstDecoderSpeed_data()
    {
        QTest::addColumn<int>("decodeMs");
        QTest::addColumn<bool>("dropsAny");
        QTest::newRow("keeps up") << 9 << false;
        QTest::newRow("twice too slow") << 20 << true;
        QTest::newRow("five times too slow") << 50 << true;
    }
    void backlogAgainstDecoderSpeed()
    {
        QFETCH(int, decodeMs);
        QFETCH(bool, dropsAny);
        const FrameQueueLimits limits;
        std::deque<WaitingFrame> waiting;
        bool isWaitingForKeyFrame = true;
        std::int64_t decoderFreeAtNs = 0;
        std::size_t dropped = 0;
        int keyFramesDecoded = 0;
        std::int64_t worstWaitNs = 0;
        for (std::int64_t i = 0; i < 600; ++i) {
            const std::int64_t nowNs = i * 10 * kMs;
            // The decoder takes what waits whenever it is free.
            while (!waiting.empty() && decoderFreeAtNs <= nowNs) {
                const std::int64_t startNs = std::max(decoderFreeAtNs, waiting.front().receivedNs);
                worstWaitNs = std::max(worstWaitNs, startNs - waiting.front().receivedNs);
                decoderFreeAtNs = startNs + decodeMs * kMs;
                keyFramesDecoded += waiting.front().isKeyFrame ? 1 : 0;
                waiting.pop_front();
            }
            const WaitingFrame arriving = i % 30 == 0 ? key(i * 10) : delta(i * 10);
            const FrameArrival decision =
                decideFrameArrival(waiting, arriving, isWaitingForKeyFrame, limits);
            waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(decision.dropOldest));
            dropped += decision.dropOldest + (decision.appendsArriving ? 0 : 1);
            isWaitingForKeyFrame = decision.waitsForKeyFrame;
            if (decision.appendsArriving)
                waiting.push_back(arriving);
            // At most the backlog bound's worth of frames 10 ms apart, and the arriving one.
            QVERIFY(waiting.size() <= std::size_t(limits.maximumBacklogNs / (10 * kMs)) + 1);
        }
        QCOMPARE(dropped > 0, dropsAny);
        QCOMPARE(keyFramesDecoded, 20);
        // What the decoder starts on is never older than the backlog bound plus one decode.
        QVERIFY(worstWaitNs <= limits.maximumBacklogNs + decodeMs * kMs);
    }

    // A phone that ignores NEED and sends 16 MiB frames as fast as it can: what waits never
    // passes the byte bound, and the picture resumes at each key frame.
    void floodStaysWithinTheByteBound()
    {
        const FrameQueueLimits limits{.maximumBacklogNs = 1'000'000'000, .maximumBytes = 64 * kMiB};
        std::deque<WaitingFrame> waiting;
        bool isWaitingForKeyFrame = true;
        std::size_t largest = 0;
        int keyFramesKept = 0;
        for (int i = 0; i < 600; ++i) {
            const WaitingFrame arriving{16 * kMiB, i % 30 == 0, i * kMs / 10};
            const FrameArrival decision =
                decideFrameArrival(waiting, arriving, isWaitingForKeyFrame, limits);
            waiting.erase(waiting.begin(), waiting.begin() + std::ptrdiff_t(decision.dropOldest));
            isWaitingForKeyFrame = decision.waitsForKeyFrame;
            if (decision.appendsArriving) {
                waiting.push_back(arriving);
                keyFramesKept += arriving.isKeyFrame ? 1 : 0;
            }
            std::size_t bytes = 0;
            for (const WaitingFrame& frame : waiting)
                bytes += frame.bytes;
            largest = std::max(largest, bytes);
        }
        QVERIFY(largest <= limits.maximumBytes);
        QCOMPARE(keyFramesKept, 20);
        QVERIFY(waiting.front().isKeyFrame);
    }
};

QTEST_APPLESS_MAIN(TstFrameQueue)
#include "tst_framequeue.moc"
