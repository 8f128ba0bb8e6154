// Playing the phone's sound against its picture: the SKEW answer, the offsets, the output's
// timeline through drift, gaps, jumps and stalls, and the resampling that takes up drift.
#include "devices/usbphone/protocol/AvSync.h"
#include "devices/usbphone/protocol/ScreenAudio.h"

#include <QtTest>

#include <cmath>

using namespace usbphone;

namespace {

constexpr std::int64_t kChunk = 1024;
constexpr std::int64_t kSecond = 1'000'000'000;

// A phone whose sound clock runs at `rate` against ours, sending 1024-frame chunks as they
// fill; `jitterNs(i)` delays chunk i's arrival.
struct PhoneFeed
{
    double rate = 48000;
    std::int64_t originNs = 50 * kSecond; // our clock when the phone's sound starts
    std::int64_t ptsOffsetFrames = 0;

    std::int64_t ptsNs(std::int64_t chunk) const
    {
        return (chunk * kChunk + ptsOffsetFrames) * kSecond / 48000;
    }
    std::int64_t sentNs(std::int64_t chunk) const
    {
        return originNs + std::int64_t(double((chunk + 1) * kChunk) * kSecond / rate);
    }
};

struct Outcome
{
    int played = 0;
    int dropped = 0;
    int restarts = 0;
    int ranDry = 0;
    std::int64_t silenceFrames = 0;
    double settledRatios = 0; // summed, over settledChunks
    int settledChunks = 0;
    // |heard − (the chunk's own time + the delay)| once settled, at its largest.
    std::int64_t worstErrorNs = 0;
};

} // namespace

class TestAvSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void skewAnswer_data()
    {
        QTest::addColumn<qint64>("hostElapsedNs");
        QTest::addColumn<qint64>("phoneFrames");
        QTest::addColumn<double>("expected");
        QTest::newRow("clocks agree") << qint64(kSecond) << qint64(48000) << 48000.0;
        QTest::newRow("phone fast (48100 Hz)")
            << qint64(2 * kSecond) << qint64(96200) << 48000.0 * 48000 / 48100;
        QTest::newRow("phone slow (47900 Hz)")
            << qint64(kSecond) << qint64(47900) << 48000.0 * 48000 / 47900;
        QTest::newRow("under a second: not yet measured")
            << qint64(kSecond - 1) << qint64(40000) << 48000.0;
        QTest::newRow("no frames") << qint64(5 * kSecond) << qint64(0) << 48000.0;
        QTest::newRow("absurd: bounded to 2 %") << qint64(kSecond) << qint64(96000) << 47040.0;
    }
    void skewAnswer()
    {
        QFETCH(qint64, hostElapsedNs);
        QFETCH(qint64, phoneFrames);
        QFETCH(double, expected);
        QVERIFY(std::abs(audioSkew(hostElapsedNs, phoneFrames) - expected) < 1e-6);
    }

    void slidingMinimumForgetsWhatLeftTheWindow()
    {
        SlidingMinimum minimum(10);
        QVERIFY(!minimum.minimum());
        minimum.add(0, 5);
        minimum.add(3, 9);
        minimum.add(6, 7);
        QCOMPARE(*minimum.minimum(), 5);
        minimum.add(11, 8); // 5 (at 0) is out of the window
        QCOMPARE(*minimum.minimum(), 7);
        minimum.add(17, 8);
        QCOMPARE(*minimum.minimum(), 8);
        minimum.add(18, 1);
        QCOMPARE(*minimum.minimum(), 1);
    }

    // A minute of sound through AvSync, each case a phone that misbehaves differently.
    void soundKeepsItsPlaceOnTheTimeline_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("gapAt"); // chunks never sent from there
        QTest::addColumn<int>("gapChunks");
        QTest::addColumn<int>("jumpAt");  // PTS jump 5 s ahead (or back if negative)
        QTest::addColumn<int>("stallAt"); // 300 ms without reading, then a burst
        // At chunk 500, the output is measured to play this much later than planned.
        QTest::addColumn<int>("measuredLateMs");
        QTest::addColumn<int>("expectDropped");
        QTest::addColumn<int>("expectRestarts");
        QTest::addColumn<int>("expectSilence");
        QTest::newRow("steady") << 48000.0 << -1 << 0 << 0 << -1 << 0 << 0 << 1 << 0;
        QTest::newRow("phone fast: drift taken up")
            << 48100.0 << -1 << 0 << 0 << -1 << 0 << 0 << 1 << 0;
        QTest::newRow("phone slow") << 47900.0 << -1 << 0 << 0 << -1 << 0 << 0 << 1 << 0;
        QTest::newRow("short gap: silence")
            << 48000.0 << 500 << 1 << 0 << -1 << 0 << 0 << 1 << 1024;
        // Longer than what is buffered: the output has played all, and starts again on time.
        QTest::newRow("long gap: a new start")
            << 48000.0 << 500 << 5 << 0 << -1 << 0 << 0 << 2 << 0;
        QTest::newRow("jump ahead: skipped") << 48000.0 << -1 << 0 << 500 << -1 << 0 << 0 << 1 << 0;
        QTest::newRow("jump back: skipped") << 48000.0 << -1 << 0 << -500 << -1 << 0 << 0 << 1 << 0;
        QTest::newRow("output measured 10 ms late: resampled away")
            << 48000.0 << -1 << 0 << 0 << -1 << 10 << 0 << 1 << 0;
        QTest::newRow("output measured 40 ms early: silence")
            << 48000.0 << -1 << 0 << 0 << -1 << -40 << 0 << 1 << 1920;
        QTest::newRow("output measured 300 ms late: chunks dropped")
            << 48000.0 << -1 << 0 << 0 << -1 << 300 << 13 << 1 << 0;
        // 300 ms late: the chunks that missed their picture are dropped, then it plays on.
        QTest::newRow("stall") << 48000.0 << -1 << 0 << 0 << 500 << 0 << 14 << 2 << 0;
    }
    void soundKeepsItsPlaceOnTheTimeline()
    {
        QFETCH(double, rate);
        QFETCH(int, gapAt);
        QFETCH(int, gapChunks);
        QFETCH(int, jumpAt);
        QFETCH(int, stallAt);
        QFETCH(int, measuredLateMs);
        QFETCH(int, expectDropped);
        QFETCH(int, expectRestarts);
        QFETCH(int, expectSilence);

        AvSync sync;
        PhoneFeed phone;
        phone.rate = rate;
        Outcome outcome;
        const std::int64_t chunks = std::int64_t{60} * 48000 / kChunk;
        double heardEndNs = 0;
        for (std::int64_t i = 0; i < chunks; ++i) {
            if (gapAt >= 0 && i >= gapAt && i < gapAt + gapChunks)
                continue;
            if (jumpAt != 0 && i == std::abs(jumpAt))
                phone.ptsOffsetFrames = std::int64_t{jumpAt > 0 ? 5 : -5} * 48000;
            std::int64_t arrival = phone.sentNs(i) + 2'000'000 + (i % 7) * 300'000; // jitter
            if (stallAt >= 0 && i >= stallAt &&
                phone.sentNs(i) < phone.sentNs(stallAt) + kSecond * 3 / 10)
                arrival = phone.sentNs(stallAt) + kSecond * 3 / 10 + 2'000'000;
            if (measuredLateMs != 0 && i == 500) {
                sync.outputMeasured(std::int64_t{measuredLateMs} * 1'000'000);
                heardEndNs += double(measuredLateMs) * 1e6;
            }
            const AudioChunkPlan plan = sync.audioArrived(phone.ptsNs(i), kChunk, arrival, arrival);
            outcome.ranDry += plan.ranDry;
            if (!plan.play) {
                ++outcome.dropped;
                continue;
            }
            ++outcome.played;
            outcome.restarts += plan.restartsTimeline;
            outcome.silenceFrames += plan.silenceFrames;
            // Sound is never written to be heard before it could be.
            QVERIFY(plan.heardAtNs >= arrival);
            // Continuous: each chunk follows the last one's end, silence aside.
            if (!plan.restartsTimeline && heardEndNs > 0)
                QVERIFY2(std::abs(double(plan.heardAtNs) -
                                  (heardEndNs + double(plan.silenceFrames) * kSecond / 48000)) < 2,
                         qPrintable(QString("chunk %1").arg(i)));
            heardEndNs = double(plan.heardAtNs) + double(kChunk) * plan.ratio * kSecond / 48000;
            // Once settled, each chunk is heard when its phone time says, on our clock.
            const std::int64_t ideal = phone.sentNs(i) + 2'000'000 + sync.targetDelayNs();
            if (i > std::int64_t{20} * 48000 / kChunk) {
                outcome.worstErrorNs =
                    std::max(outcome.worstErrorNs, std::abs(plan.heardAtNs - ideal));
                outcome.settledRatios += plan.ratio;
                ++outcome.settledChunks;
            }
        }
        QCOMPARE(outcome.restarts, expectRestarts);
        QVERIFY2(std::abs(outcome.silenceFrames - expectSilence) <= 48, // within a millisecond
                 qPrintable(QString::number(outcome.silenceFrames)));
        QVERIFY2(std::abs(outcome.dropped - expectDropped) <= 1,
                 qPrintable(QString::number(outcome.dropped)));
        QVERIFY2(outcome.worstErrorNs < 8'000'000,
                 qPrintable(QString("%1 ms").arg(outcome.worstErrorNs / 1e6)));
        // Drift is taken up by the resampling ratio, on average to within a few parts in 10⁵.
        const double ratio = outcome.settledRatios / outcome.settledChunks;
        QVERIFY2(std::abs(ratio - 48000.0 / rate) < 3e-5,
                 qPrintable(QString::number(ratio, 'g', 8)));
    }

    void soundWaitsForThePicturesDelay()
    {
        AvSyncOptions options;
        options.outputLatencyNs = 20'000'000;
        options.jitterAllowanceNs = 10'000'000;
        options.videoDecodeNs = 5'000'000;
        AvSync sync(options);
        QCOMPARE(sync.targetDelayNs(), 30'000'000); // no picture yet: what the output needs
        // Pictures arriving 0 and 100 ms past their smallest delay, alternately.
        for (int i = 0; i < 400; ++i)
            sync.videoArrived(std::int64_t(i) * 33'000'000, kSecond + std::int64_t(i) * 33'000'000 +
                                                                std::int64_t{i % 2} * 100'000'000);
        QVERIFY(std::abs(sync.targetDelayNs() - 55'000'000) < 3'000'000);
        const AudioChunkPlan plan = sync.audioArrived(0, kChunk, 7 * kSecond, 7 * kSecond);
        QCOMPARE(plan.heardAtNs, 7 * kSecond + sync.targetDelayNs());
    }

    void resamplingIsContinuousAcrossChunks_data()
    {
        QTest::addColumn<double>("ratio");
        QTest::newRow("1: the same frames") << 1.0;
        QTest::newRow("0.995: faster phone") << 0.995;
        QTest::newRow("1.005: slower phone") << 1.005;
    }
    void resamplingIsContinuousAcrossChunks()
    {
        QFETCH(double, ratio);
        // A ramp in, chunk after chunk: out comes a ramp of slope 1/ratio, no step at a seam.
        DriftResampler resampler;
        std::vector<std::int16_t> output;
        std::int16_t next = -20000;
        for (int chunk = 0; chunk < 30; ++chunk) {
            std::vector<std::int16_t> input;
            for (int i = 0; i < 1024 / 30 + chunk; ++i) {
                input.push_back(next);
                input.push_back(std::int16_t(-next));
                ++next;
            }
            resampler.process(input, ratio, output);
        }
        const std::int64_t inFrames = next + 20000;
        QVERIFY(std::abs(double(output.size()) / 2 - double(inFrames) * ratio) < 2);
        for (std::size_t i = 1; i < output.size() / 2; ++i) {
            const double step = double(output[2 * i]) - double(output[2 * i - 2]);
            QVERIFY2(std::abs(step - 1 / ratio) <= 1.01, qPrintable(QString::number(i)));
            QCOMPARE(output[2 * i + 1], std::int16_t(-output[2 * i]));
        }
        if (ratio == 1.0)
            for (std::size_t i = 0; i < output.size() / 2; ++i)
                QCOMPARE(output[2 * i], std::int16_t(-20000 + i));
    }
};

QTEST_GUILESS_MAIN(TestAvSync)
#include "tst_avsync.moc"
