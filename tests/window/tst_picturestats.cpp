// The health readout's figures against a known frame rate, and the line it logs.
#include "window/PictureStats.h"

#include <QTest>

namespace {

constexpr std::int64_t kMs = 1'000'000;

} // namespace

class PictureStatsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void figuresFollowTheFrameRate_data()
    {
        QTest::addColumn<int>("receivedPerSecond");
        QTest::addColumn<int>("paintedEvery"); // one frame painted out of this many
        QTest::addColumn<QString>("line");
        QTest::newRow("60 received, all painted")
            << 60 << 1
            << "received=60.0/s painted=60.0/s dropped=0 latency_p50=8.00ms latency_p95=12.00ms";
        QTest::newRow("60 received, one in three painted")
            << 60 << 3
            << "received=60.0/s painted=20.0/s dropped=40 latency_p50=8.00ms latency_p95=12.00ms";
        QTest::newRow("30 received, all painted")
            << 30 << 1
            << "received=30.0/s painted=30.0/s dropped=0 latency_p50=8.00ms latency_p95=12.00ms";
    }
    void figuresFollowTheFrameRate()
    {
        QFETCH(int, receivedPerSecond);
        QFETCH(int, paintedEvery);
        QFETCH(QString, line);
        PictureStats stats;
        const std::int64_t start = 5'000 * kMs;
        std::uint64_t received = 1'000; // the session had frames before the readout started
        stats.start(start, received);
        // Latencies 8 ms for 90 % of the painted frames, 12 ms for the rest.
        int painted = 0;
        for (int i = 0; i < receivedPerSecond; ++i) {
            ++received;
            if (i % paintedEvery == 0)
                stats.framePainted((painted++ % 10 == 9 ? 12 : 8) * kMs);
        }
        const PictureStats::Second second = stats.takeSecond(start + 1'000 * kMs, received);
        QCOMPARE(PictureStats::line(second), line);

        // The next second starts empty.
        const PictureStats::Second idle = stats.takeSecond(start + 2'000 * kMs, received);
        QCOMPARE(PictureStats::line(idle), QStringLiteral("received=0.0/s painted=0.0/s "
                                                          "dropped=0 latency_p50=0.00ms "
                                                          "latency_p95=0.00ms"));
    }

    // A capture card gives no source time: its frames count, without a latency.
    void framesWithoutSourceTimeCountWithoutLatency()
    {
        PictureStats stats;
        stats.start(0, 0);
        for (int i = 0; i < 30; ++i)
            stats.framePainted(std::nullopt);
        stats.framePainted(4 * kMs);
        QCOMPARE(PictureStats::line(stats.takeSecond(1'000 * kMs, 40)),
                 QStringLiteral("received=40.0/s painted=31.0/s dropped=9 latency_p50=4.00ms "
                                "latency_p95=4.00ms"));
    }

    void overlayIsFrench()
    {
        PictureStats::Second second;
        second.receivedPerSecond = 59.94;
        second.paintedPerSecond = 59.5;
        second.dropped = 1;
        second.latencyP50Ms = 7.26;
        second.latencyP95Ms = 10.5;
        QCOMPARE(PictureStats::overlay(second),
                 QStringLiteral("reçues 59,9 i/s\naffichées 59,5 i/s\nperdues 1\n"
                                "latence p50 7,3 ms · p95 10,5 ms"));
    }
};

QTEST_APPLESS_MAIN(PictureStatsTest)
#include "tst_picturestats.moc"
