// The control channel's latency and flow control against a compiled stand-in child
// (control_bench_child), placed where the development lookup finds it:
//   touch_to_child_us_p50/p99: from the call of touch() on the main thread to the child's read
//     of the line, with a child that acknowledges at once;
//   drag_1000hz_lines_per_s and drag_1000hz_max_moves_in_flight: a 10 s drag sampled at 1000 Hz
//     against a child that acknowledges each move 5 ms after reading it.

#include "control/ControlBridge.h"

#include "platform/MonotonicClock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

namespace {

void sleepUntil(long long deadlineNs)
{
    const timespec deadline{time_t(deadlineNs / 1000000000LL), long(deadlineNs % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
    }
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const long long deadline = monotonicNowNs() + timeoutMs * 1000000LL;
    while (!condition()) {
        if (monotonicNowNs() > deadline)
            return false;
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
    return true;
}

struct ChildRecord
{
    struct Line
    {
        long long readNs;
        QByteArray phase;
        long x;
    };
    std::vector<Line> lines;
    int maximumMovesInFlight = 0;
};

// Runs one child through `drive`, then stops it and reads its record.
bool runChild(int ackDelayUs, const std::function<void(ControlBridge&)>& drive, ChildRecord* record)
{
    QFile::remove(QStringLiteral("bench-child.txt"));
    qputenv("ZV_BENCH_ACK_DELAY_US", QByteArray::number(ackDelayUs));
    auto bridge = ControlBridge::create();
    bridge->start({});
    if (!waitFor([&] { return bridge->state() == ControlBridgeState::ready(); })) {
        std::fprintf(stderr, "bench_control: the child did not become ready\n");
        return false;
    }
    drive(*bridge);
    bridge->stop();
    if (!waitFor([] { return QFile::exists(QStringLiteral("bench-child.txt")); })) {
        std::fprintf(stderr, "bench_control: the child wrote no record\n");
        return false;
    }
    QFile file(QStringLiteral("bench-child.txt"));
    file.open(QIODevice::ReadOnly);
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2 && fields[0] == "max_in_flight")
            record->maximumMovesInFlight = fields[1].toInt();
        else if (fields.size() == 3)
            record->lines.push_back({fields[0].toLongLong(), fields[1], fields[2].toLong()});
    }
    return true;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir directory;
    const QString childDirectory =
        directory.filePath(QStringLiteral(".build/control-dist/control-bridge"));
    QDir().mkpath(childDirectory);
    QFile::link(QStringLiteral(ZV_BENCH_CONTROL_CHILD),
                childDirectory + QStringLiteral("/control-bridge"));
    QDir::setCurrent(directory.path());

    // Latency: one move every 2 ms, slow enough that flow control never holds one back.
    const int samples = 3000;
    std::map<long, long long> calledNs;
    ChildRecord latencyRecord;
    const bool latencyRan = runChild(
        0,
        [&](ControlBridge& bridge) {
            bridge.touch(TouchPhase::Down, 0, 0);
            for (int i = 1; i <= samples; ++i) {
                QThread::usleep(2000);
                calledNs[i] = monotonicNowNs();
                bridge.touch(TouchPhase::Move, quint16(i), 0);
            }
            bridge.touch(TouchPhase::Up, quint16(samples), 0);
            QThread::msleep(50);
        },
        &latencyRecord);
    if (!latencyRan)
        return 1;
    std::vector<double> latenciesUs;
    for (const ChildRecord::Line& line : latencyRecord.lines)
        if (line.phase == "move" && calledNs.count(line.x))
            latenciesUs.push_back(double(line.readNs - calledNs[line.x]) / 1000.0);
    if (latenciesUs.empty())
        return 1;
    std::printf("touch_to_child_us_p50: %.1f us\n", percentile(latenciesUs, 0.50));
    std::printf("touch_to_child_us_p99: %.1f us\n", percentile(latenciesUs, 0.99));
    std::fflush(stdout);

    // A 10 s drag at 1000 samples a second against a child acknowledging after 5 ms.
    const int dragSamples = 10000;
    long long dragStartNs = 0, dragEndNs = 0;
    ChildRecord dragRecord;
    const bool dragRan = runChild(
        5000,
        [&](ControlBridge& bridge) {
            bridge.touch(TouchPhase::Down, 0, 0);
            dragStartNs = monotonicNowNs();
            for (int i = 1; i <= dragSamples; ++i) {
                sleepUntil(dragStartNs + i * 1000000LL);
                bridge.touch(TouchPhase::Move, quint16(i % 65536), quint16(i / 65536));
            }
            dragEndNs = monotonicNowNs();
            bridge.touch(TouchPhase::Up, 0, 0);
            QThread::msleep(50);
        },
        &dragRecord);
    if (!dragRan)
        return 1;
    const auto linesDuringDrag = std::count_if(
        dragRecord.lines.begin(), dragRecord.lines.end(), [&](const ChildRecord::Line& line) {
            return line.readNs >= dragStartNs && line.readNs <= dragEndNs;
        });
    std::printf("drag_1000hz_lines_per_s: %.0f lines/s\n",
                double(linesDuringDrag) / (double(dragEndNs - dragStartNs) / 1e9));
    std::printf("drag_1000hz_max_moves_in_flight: %d moves\n", dragRecord.maximumMovesInFlight);
    return 0;
}
