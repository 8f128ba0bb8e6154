// Mirroring a virtual phone with the application's own parts in this process (capture
// coordinator, capture session, preview view, control bridge), the phone and the development
// control-bridge as child processes.
//
//   glass_to_glass_ms_p50/p95  from the phone drawing a frame (its time stamp, CLOCK_MONOTONIC,
//                              carried with the frame) to the preview view having painted it
//   click_to_phone_ms_p50      from a mouse press on the preview to the phone taking the touch
//   mirroring_cpu_percent      this process while the phone changes 60 times a second, in
//                              percent of one core
//   stats_cpu_overhead_percent the same with the health readout (--stats) on, minus off
//                              (alternating runs, so the machine's load weighs on both alike)
//   idle_mirroring_cpu_percent this process while the phone shows a still screen

#include "bench/BenchSupport.h"
#include "capture/CaptureCoordinator.h"
#include "control/ControlBridge.h"
#include "devices/virtualphone-provider/VirtualPhoneProvider.h"
#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "platform/MemoryUse.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/FrameFeed.h"
#include "window/PreviewView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMouseEvent>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

using bench::cpuSeconds;
using bench::monotonicNowNs;
using bench::percentile;
using bench::runEventsFor;
using bench::waitFor;

namespace {

// The preview view, noting when each new frame has been painted.
class MeasuredPreview : public PreviewView
{
public:
    MeasuredPreview(const std::shared_ptr<CaptureSession>& session)
        : PreviewView(session->previewFeed()), session_(session), feed_(session->previewFeed())
    {
    }

    std::vector<double> latenciesMs;
    bool isRecording = false;
    int paintedFrames = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        PreviewView::paintEvent(event);
        const VideoFramePtr frame = feed_->latestFrame();
        if (!frame || frame->sourceTimeNs == 0 || frame->sourceTimeNs == lastPainted_)
            return;
        lastPainted_ = frame->sourceTimeNs;
        ++paintedFrames;
        if (isRecording)
            latenciesMs.push_back(double(monotonicNowNs() - frame->sourceTimeNs) / 1e6);
    }

private:
    std::shared_ptr<CaptureSession> session_; // keeps the feed
    FrameFeed* feed_;
    std::int64_t lastPainted_ = 0;
};

// A line-protocol connection to the phone's control socket, beside the bridge's.
class PhoneControl
{
public:
    bool open(const QString& path)
    {
        socket_.connectToServer(path);
        if (!socket_.waitForConnected(5000))
            return false;
        return !readLine().isEmpty(); // hello
    }
    QJsonObject request(const QJsonObject& command)
    {
        socket_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        socket_.flush();
        return QJsonDocument::fromJson(readLine()).object();
    }
    void sendWithoutReply(const QJsonObject& command)
    {
        socket_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        socket_.flush();
        ++unread_;
    }
    void drainReplies()
    {
        while (unread_ > 0 && socket_.canReadLine()) {
            socket_.readLine();
            --unread_;
        }
    }

private:
    QByteArray readLine()
    {
        drainUnread();
        while (!socket_.canReadLine()) {
            if (!socket_.waitForReadyRead(5000))
                return {};
        }
        return socket_.readLine();
    }
    void drainUnread()
    {
        while (unread_ > 0) {
            while (!socket_.canReadLine() && socket_.waitForReadyRead(5000)) {
            }
            socket_.readLine();
            --unread_;
        }
    }
    QLocalSocket socket_;
    int unread_ = 0;
};

QJsonObject touchCommand(const QString& phase, int x, int y)
{
    return {{QStringLiteral("command"), QStringLiteral("touch")},
            {QStringLiteral("phase"), phase},
            {QStringLiteral("x"), x},
            {QStringLiteral("y"), y}};
}

int fail(const char* why)
{
    std::fprintf(stderr, "bench_virtualphone: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    shareHeapsBetweenThreads(); // as the application does
    QTemporaryDir root;
    if (!root.isValid())
        return fail("no temporary folder");
    // Phones of our own, and the development bridge where the application looks for it.
    const QString runtime = root.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    const QString dist = root.filePath(QStringLiteral(".build/control-dist/control-bridge"));
    QDir().mkpath(dist);
    QFile::link(QStringLiteral(ZV_CONTROL_BRIDGE_PATH), dist + QStringLiteral("/control-bridge"));
    QDir::setCurrent(root.path());

    QApplication app(argc, argv);
    registerVirtualPhoneProvider();

    QProcess phone;
    phone.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    phone.start(QStringLiteral(ZV_VIRTUAL_IPHONE_PATH), {});
    if (!phone.waitForStarted())
        return fail("the virtual phone did not start");
    // On every way out the phone quits as unplugged: killed (QProcess's destructor), it would
    // leave its shared memory in /dev/shm.
    const auto unplug = qScopeGuard([&phone] {
        phone.terminate();
        if (!phone.waitForFinished(10000)) {
            phone.kill();
            phone.waitForFinished();
            VirtualPhoneDirectory::runningPhones(); // cleans up after the dead phone
        }
    });

    auto coordinator = CaptureCoordinator::create();
    auto bridge = ControlBridge::create();
    MeasuredPreview preview(coordinator->session());
    preview.resize(540, 1000);
    preview.setControlBridge(bridge);
    preview.show();

    bool isMirroring = false;
    bool isReady = false;
    coordinator->setOnStateChange([&](const MirrorState& state) {
        const bool mirroring = state.kind == MirrorState::Kind::Mirroring;
        if (mirroring && !isMirroring) {
            const auto& device = coordinator->mirroredDevice();
            bridge->start(device ? ControlTarget{device->id, device->name, {}, device->kind}
                                 : ControlTarget{});
        }
        isMirroring = mirroring;
    });
    bridge->setOnStateChange([&](const ControlBridgeState& state) {
        isReady = state.kind == ControlBridgeState::Kind::Ready;
        preview.setControlEnabled(isReady);
    });
    coordinator->start();
    if (!waitFor([&] { return isMirroring && isReady && preview.paintedFrames > 0; }, 30000))
        return fail("no mirroring with control within 30 s");

    QList<VirtualPhoneDescription> phones = VirtualPhoneDirectory::runningPhones();
    if (phones.isEmpty())
        return fail("the phone is not listed");
    PhoneControl control;
    if (!control.open(phones.first().controlSocketPath()))
        return fail("no answer on the phone's control socket");

    // Clicks on an empty part of the home screen, one at a time.
    std::vector<double> clicks;
    const QRectF picture = preview.pictureRect();
    const QPointF spot(picture.center().x(), picture.top() + picture.height() * 0.62);
    for (int i = 0; i < 40; ++i) {
        const std::int64_t before =
            control.request({{QStringLiteral("command"), QStringLiteral("describe")}})
                .value(QStringLiteral("lastTouchNs"))
                .toInteger();
        const std::int64_t pressed = monotonicNowNs();
        QMouseEvent press(QEvent::MouseButtonPress, spot, preview.mapToGlobal(spot), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&preview, &press);
        std::int64_t received = before;
        waitFor(
            [&] {
                received =
                    control.request({{QStringLiteral("command"), QStringLiteral("describe")}})
                        .value(QStringLiteral("lastTouchNs"))
                        .toInteger();
                return received != before;
            },
            5000);
        if (received != before)
            clicks.push_back(double(received - pressed) / 1e6);
        QMouseEvent release(QEvent::MouseButtonRelease, spot, preview.mapToGlobal(spot),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&preview, &release);
        runEventsFor(30); // the move, its acknowledgement and the "up"
    }

    // A finger going up and down the screen: the phone draws a new frame for every move.
    const auto frames = [&](int durationMs, bool record) {
        preview.isRecording = record;
        control.sendWithoutReply(touchCommand(QStringLiteral("down"), 32768, 30000));
        QTimer mover;
        mover.setTimerType(Qt::PreciseTimer);
        int step = 0;
        QObject::connect(&mover, &QTimer::timeout, [&] {
            const int y = 30000 + int(15000 * std::sin(++step / 20.0));
            control.sendWithoutReply(touchCommand(QStringLiteral("move"), 32768, y));
            control.drainReplies();
        });
        mover.start(1000 / 60);
        runEventsFor(durationMs);
        mover.stop();
        control.sendWithoutReply(touchCommand(QStringLiteral("up"), 32768, 30000));
        preview.isRecording = false;
    };
    frames(1000, false); // warm-up
    const int paintedBefore = preview.paintedFrames;
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds();
    frames(6000, true);
    const double cpu = cpuSeconds() - cpuBefore;
    const double seconds = double(wall.elapsed()) / 1000.0;
    const int painted = preview.paintedFrames - paintedBefore;

    const auto cpuPercentOf = [&](int durationMs) {
        QElapsedTimer clock;
        clock.start();
        const double before = cpuSeconds();
        frames(durationMs, false);
        return 100.0 * (cpuSeconds() - before) / (double(clock.elapsed()) / 1000.0);
    };
    double statsOverhead = 0;
    constexpr int kStatsPairs = 3;
    for (int pair = 0; pair < kStatsPairs; ++pair) {
        const double off = cpuPercentOf(2000);
        preview.setStatsEnabled(true);
        const double on = cpuPercentOf(2000);
        preview.setStatsEnabled(false);
        statsOverhead += (on - off) / kStatsPairs;
    }

    // A still phone: it draws once a second (its clock), nothing else moves.
    runEventsFor(1000);
    const double idleBefore = cpuSeconds();
    QElapsedTimer idleClock;
    idleClock.start();
    runEventsFor(5000);
    const double idle =
        100.0 * (cpuSeconds() - idleBefore) / (double(idleClock.elapsed()) / 1000.0);

    std::printf("glass_to_glass_ms_p50: %.2f ms\n", percentile(preview.latenciesMs, 50));
    std::printf("glass_to_glass_ms_p95: %.2f ms\n", percentile(preview.latenciesMs, 95));
    std::printf("click_to_phone_ms_p50: %.2f ms\n", percentile(clicks, 50));
    std::printf("mirroring_cpu_percent: %.1f %%\n", 100.0 * cpu / seconds);
    std::printf("stats_cpu_overhead_percent: %.2f %%\n", statsOverhead);
    std::printf("idle_mirroring_cpu_percent: %.2f %%\n", idle);
    std::printf("# %d frames painted in %.1f s, %zu clicks measured\n", painted, seconds,
                clicks.size());
    std::fflush(stdout);

    bridge->stop();
    return 0;
}
