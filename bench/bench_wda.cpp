// A tap on a real iPhone through WebDriverAgent, with the fake phone of the tests
// (fake_wda_phone.py: WDA's HTTP server behind a fake usbmuxd):
//   wda_tap_ms_p50 / wda_tap_ms_p99: from the "down" written to control-bridge, followed as the
//     application does by the release's "move" and, once acknowledged, the "up", to the fake WDA
//     receiving the tap's actions (both clocks CLOCK_MONOTONIC).

#include "platform/MonotonicClock.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

constexpr char kUdid[] = "00008110-000A1B2C3D4E5F60";
constexpr int kTaps = 60;

// Runs the event loop between checks because the conditions read Lines, which fills only when
// QProcess signals are delivered. The condition is tested before the deadline, so one that already
// holds returns true at once.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const double deadline = double(monotonicNowNs()) / 1e6 + timeoutMs;
    while (!condition()) {
        if (double(monotonicNowNs()) / 1e6 > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // Keeps the poll from taking a whole core. While main waits for the ack, this pause can
        // delay the "up" and so counts in the tap's time.
        QThread::usleep(200);
    }
    return true;
}

// Reads JSON lines from a process's standard output as they come.
struct Lines
{
    std::vector<QJsonObject> objects;
    // The slot keeps the addresses of this object and the process, so neither may move once
    // attached.
    void attach(QProcess& process)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this, &process] {
            // One signal can bring several lines, and an unfinished line stays buffered until its
            // newline comes.
            while (process.canReadLine())
                objects.push_back(QJsonDocument::fromJson(process.readLine()).object());
        });
    }
    // Entries are never removed, so a caller spots a new event by comparing with an earlier count.
    int count(const char* key, const QString& value) const
    {
        return int(std::count_if(objects.begin(), objects.end(), [&](const QJsonObject& o) {
            return o.value(QLatin1String(key)).toString() == value;
        }));
    }
};

QByteArray touch(const char* phase)
{
    return QByteArrayLiteral("{\"command\":\"touch\",\"phase\":\"") + phase +
           "\",\"x\":32768,\"y\":32768}\n";
}

// Takes p as a fraction and needs at least one value. The copy keeps the caller's order. With 60
// values, 0.5 picks index 30 and 0.99 gives 59.4, cut to 59, which is the slowest tap.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Declared before both processes, so it is removed only after their destructors have run.
    QTemporaryDir folder;
    const QString socket = folder.path() + QStringLiteral("/usbmuxd.sock");

    QProcess phone;
    Lines phoneLines;
    phoneLines.attach(phone);
    phone.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    phone.start(QStringLiteral("python3"),
                {QStringLiteral(ZV_FAKE_WDA_PHONE), QStringLiteral("--udid"), QLatin1String(kUdid),
                 QStringLiteral("--usbmuxd"), socket});
    // The bridge is given this phone's socket, so the phone has to be listening before the bridge
    // starts.
    if (!waitFor([&] { return phoneLines.count("event", QStringLiteral("listening")) > 0; })) {
        std::fprintf(stderr, "bench_wda: the fake phone did not start\n");
        return 1;
    }

    QProcess bridge;
    Lines bridgeLines;
    bridgeLines.attach(bridge);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"), QStringLiteral("UNIX:") + socket);
    environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_ID"), QLatin1String(kUdid));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.path());
    bridge.setProcessEnvironment(environment);
    bridge.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bridge.start(QStringLiteral(ZV_CONTROL_BRIDGE_PATH), QStringList());
    if (!waitFor([&] { return bridgeLines.count("event", QStringLiteral("ready")) > 0; })) {
        std::fprintf(stderr, "bench_wda: control-bridge did not get ready\n");
        return 1;
    }

    std::vector<double> taps;
    for (int i = 0; i < kTaps; ++i) {
        // Both counts are taken before anything is written, so that entries from earlier taps are
        // not taken for this one's.
        const int acks = bridgeLines.count("event", QStringLiteral("touchAck"));
        const int actions = int(std::count_if(phoneLines.objects.begin(), phoneLines.objects.end(),
                                              [](const QJsonObject& o) {
                                                  return o.value(QStringLiteral("path"))
                                                      .toString()
                                                      .endsWith(QLatin1String("/actions"));
                                              }));
        const double start = double(monotonicNowNs()) / 1e6;
        // QProcess buffers these bytes; they go out while waitFor runs the event loop.
        bridge.write(touch("down") + touch("move"));
        if (!waitFor([&] { return bridgeLines.count("event", QStringLiteral("touchAck")) > acks; }))
            return 1;
        bridge.write(touch("up"));
        const QJsonObject* received = nullptr;
        if (!waitFor([&] {
                // Skips the requests of earlier taps: with 5 counted before, the sixth match is
                // this tap's.
                int seen = 0;
                for (const QJsonObject& o : phoneLines.objects) {
                    if (o.value(QStringLiteral("path"))
                            .toString()
                            .endsWith(QLatin1String("/actions")) &&
                        ++seen > actions) {
                        // Points into the vector, which grows only while events run. None run
                        // between this return and the read below, so the pointer stays valid.
                        received = &o;
                        return true;
                    }
                }
                return false;
            }))
            return 1;
        // Uses the time reported by the phone, so the polling delay in noticing the request is not
        // measured.
        taps.push_back(received->value(QStringLiteral("ms")).toDouble() - start);
        QThread::msleep(20);
    }
    std::printf("wda_tap_ms_p50: %.2f ms\n", percentile(taps, 0.5));
    std::printf("wda_tap_ms_p99: %.2f ms\n", percentile(taps, 0.99));

    // The bridge stops first, while the phone still runs; the phone then sees its input close and
    // is killed if it has not ended after 5 s.
    bridge.write("{\"command\":\"quit\"}\n");
    bridge.waitForFinished(5000);
    phone.closeWriteChannel();
    if (!phone.waitForFinished(5000))
        phone.kill();
    return 0;
}
