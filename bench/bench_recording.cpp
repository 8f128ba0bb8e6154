// Recording a USB iPhone's mirroring (a simulated phone: the virtual phone's screen, 1170 × 2532,
// 60 frames a second, through the USB provider, the capture coordinator and the recorder).
//
//   recording_usb_extra_cpu_percent      this process's CPU while mirroring with recording
//                                        on, minus the same without, in percent of one core
//   recording_lost_seconds_after_kill    the time from the recording's start (the child's first
//                                        report of it, read here) to SIGKILL, minus the span the
//                                        file holds (a child process of this benchmark), the
//                                        median of 3 kills
//   recording_rotation_frames_decodable_percent
//                                        frames decoded from a file whose pictures go from
//                                        640 × 480 to 480 × 640 midway, of those recorded
//   recording_duration_error_frames_per_minute
//                                        |file duration − the span of its frames' own times
//                                        (the phone's: last − first, plus the average interval
//                                        for the last frame, whose length the phone never says)|,
//                                        in 1/60 s frames per minute of a one-minute recording
//   recording_frames_missing_percent     frames the phone sent while recording that are not in
//                                        the file: those the USB source skips while the decoder
//                                        is behind (the recording is taken after that skip)
#include "bench/BenchSupport.h"
#include "capture/CaptureCoordinator.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/FrameFeed.h"
#include "platform/gstreamer/Recorder.h"
#include "tests/capture/RecordingCheck.h"

#include <QApplication>
#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace usbphone;
using bench::cpuSeconds;
using bench::runEventsFor;
using bench::waitFor;

namespace {

constexpr QSize kScreen(1170, 2532);
constexpr int kFramesPerSecond = 60;
constexpr int kEncodedFrames = 60;
constexpr int kCpuSeconds = 8;
constexpr int kDurationSeconds = 60;

int fail(const char* why)
{
    std::fprintf(stderr, "bench_recording: %s\n", why);
    return 1;
}

std::shared_ptr<const EncodedVideo> phoneScreen()
{
    // The phone's screen, changing every frame (its clock and a moving touch circle).
    PhoneScene scene(kScreen);
    std::vector<QImage> pictures;
    const QDateTime start = QDateTime::currentDateTime();
    for (int i = 0; i < kEncodedFrames; ++i) {
        scene.touch(TouchPhase::Down, 8000 + i * 800, 30000, 0);
        pictures.push_back(scene.render(start.addMSecs(i * 1000 / kFramesPerSecond)));
        scene.touch(TouchPhase::Up, 8000 + i * 800, 30000, 0);
    }
    Parsed<EncodedVideo> encoded = H264TestEncoder::encode(pictures, kEncodedFrames);
    return encoded ? std::make_shared<EncodedVideo>(std::move(*encoded)) : nullptr;
}

std::shared_ptr<SimulatedPhone> plugPhone(const std::shared_ptr<const EncodedVideo>& video)
{
    auto bus = std::make_shared<SimulatedPhoneBus>();
    SimulatedPhoneBus::PhoneSetup setup;
    setup.video = video;
    setup.behaviour.framesPerSecond = kFramesPerSecond;
    auto phone = bus->plug(setup);
    registerUsbPhoneProvider(bus);
    return phone;
}

struct Mirroring
{
    std::shared_ptr<CaptureCoordinator> coordinator = CaptureCoordinator::create();
    bool recording = false;
    QString path;

    explicit Mirroring(const QString& folder)
    {
        if (!folder.isEmpty())
            coordinator->setRecordingFolder(folder);
        coordinator->setOnRecordingChange([this](RecordingIndicator indicator, const QString& p) {
            recording = indicator == RecordingIndicator::recording;
            path = p;
        });
        coordinator->start();
    }
    std::uint64_t frames() const { return coordinator->session()->previewFeed()->framesReceived(); }
};

// CPU of this process over kCpuSeconds of mirroring, once frames flow; in percent of a core.
double mirroringCpuPercent(const QString& folder)
{
    Mirroring mirroring(folder);
    if (!waitFor(
            [&] { return mirroring.frames() > 30 && (folder.isEmpty() || mirroring.recording); },
            30000))
        return NAN;
    const double cpu = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    runEventsFor(kCpuSeconds * 1000); // one timer: a wait that looked every millisecond costs CPU
    return (cpuSeconds() - cpu) / (double(clock.nsecsElapsed()) / 1e9) * 100;
}

// The child: mirrors and records into `folder`, printing "sent <frames>" every 20 ms once the
// recording has started, until killed.
int runChild(const QString& folder)
{
    auto video = phoneScreen();
    if (!video)
        return fail("no video");
    auto phone = plugPhone(video);
    Mirroring mirroring(folder);
    QTimer report;
    QObject::connect(&report, &QTimer::timeout, [&] {
        if (!mirroring.recording)
            return;
        std::printf("sent %d %s\n", phone->stats().feedsSent, mirroring.path.toUtf8().constData());
        std::fflush(stdout);
    });
    report.start(20);
    return QApplication::exec();
}

// Seconds of picture missing from a file recorded by a child killed after about 3 s.
double lostSecondsAfterKill(const QString& program)
{
    QTemporaryDir folder;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, {QStringLiteral("--child"), folder.path()});
    int first = -1;
    int last = -1;
    QString path;
    QElapsedTimer sinceStart;
    waitFor(
        [&] {
            while (child.canReadLine()) {
                const QString line = QString::fromUtf8(child.readLine().trimmed());
                const int sent = line.section(u' ', 1, 1).toInt();
                path = line.section(u' ', 2);
                if (first < 0) {
                    first = sent;
                    sinceStart.start();
                }
                last = sent;
            }
            return first >= 0 && last - first >= 3 * kFramesPerSecond;
        },
        120000);
    child.kill();
    const double recordedSeconds = first >= 0 ? double(sinceStart.nsecsElapsed()) / 1e9 : 0;
    child.waitForFinished(10000);
    if (first < 0)
        return NAN;
    const Decoded decoded = decodeAll(path);
    if (decoded.frames == 0)
        return recordedSeconds;
    const double held = double(decoded.lastTime) / 1e9 + 1.0 / kFramesPerSecond;
    return recordedSeconds - held;
}

double rotationDecodablePercent()
{
    auto encode = [](QSize size, QColor colour) {
        auto video = H264TestEncoder::encode(
            H264TestEncoder::solidColours(size, std::vector<QColor>(60, colour)), 30);
        return video ? std::make_shared<EncodedVideo>(std::move(*video)) : nullptr;
    };
    auto landscape = encode(QSize(640, 480), QColor(200, 40, 40));
    auto portrait = encode(QSize(480, 640), QColor(40, 40, 200));
    if (!landscape || !portrait)
        return NAN;
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("rotation.mov"));
    QFile(path).open(QIODevice::WriteOnly);
    Recorder::Settings settings;
    settings.path = path;
    QString error;
    auto recorder = Recorder::start(std::move(settings), &error);
    if (!recorder)
        return NAN;
    static const QByteArray startCode("\0\0\0\1", 4);
    gst::CapsPtr caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    int pushed = 0;
    for (const auto& video : {landscape, portrait})
        for (const EncodedAccessUnit& unit : video->accessUnits) {
            QByteArray data;
            if (unit.isKeyFrame)
                data += startCode +
                        QByteArray(reinterpret_cast<const char*>(video->sps.data()),
                                   qsizetype(video->sps.size())) +
                        startCode +
                        QByteArray(reinterpret_cast<const char*>(video->pps.data()),
                                   qsizetype(video->pps.size()));
            std::size_t at = 0;
            while (at + 4 <= unit.avcc.size()) {
                const std::size_t length =
                    (std::size_t(unit.avcc[at]) << 24) | (std::size_t(unit.avcc[at + 1]) << 16) |
                    (std::size_t(unit.avcc[at + 2]) << 8) | std::size_t(unit.avcc[at + 3]);
                data +=
                    startCode + QByteArray(reinterpret_cast<const char*>(unit.avcc.data() + at + 4),
                                           qsizetype(length));
                at += 4 + length;
            }
            GstBuffer* buffer = gst_buffer_new_memdup(data.constData(), gsize(data.size()));
            GST_BUFFER_PTS(buffer) = GstClockTime(pushed) * GST_SECOND / 30;
            if (!unit.isKeyFrame)
                GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            GstSample* sample = gst_sample_new(buffer, caps.get(), nullptr, nullptr);
            gst_buffer_unref(buffer);
            recorder->push(sample);
            gst_sample_unref(sample);
            ++pushed;
        }
    recorder->finish();
    const Decoded decoded = decodeAll(path);
    return decoded.error.isEmpty() ? 100.0 * decoded.frames / pushed : 0.0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    initGStreamer();
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() >= 3 && arguments.at(1) == QStringLiteral("--child"))
        return runChild(arguments.at(2));

    auto video = phoneScreen();
    if (!video)
        return fail("no video");
    {
        auto phone = plugPhone(video);
        QTemporaryDir folder;
        const double without = mirroringCpuPercent({});
        const double with = mirroringCpuPercent(folder.path());
        std::printf("recording_usb_extra_cpu_percent: %.1f %%\n", with - without);
        std::fflush(stdout);
    }
    {
        // Recorded for kDurationSeconds, ended as the application ends a session.
        auto phone = plugPhone(video);
        QTemporaryDir folder;
        QString path;
        int sent = 0;
        {
            Mirroring mirroring(folder.path());
            waitFor([&] { return mirroring.recording; }, 30000);
            const int first = phone->stats().feedsSent;
            runEventsFor(kDurationSeconds * 1000);
            sent = phone->stats().feedsSent - first;
            path = mirroring.path;
        }
        const Discovered discovered = discover(path);
        const Decoded decoded = decodeAll(path);
        // The frames' span, the last one lasting the average interval: the phone sends as
        // fast as the mirroring takes its frames, not always at its nominal rate.
        const double spanNs =
            double(decoded.lastTime) + double(decoded.lastTime) / std::max(1, decoded.frames - 1);
        const double errorFrames =
            std::abs(double(discovered.duration) - spanNs) / 1e9 * kFramesPerSecond;
        std::printf("recording_duration_error_frames_per_minute: %.2f frames\n",
                    errorFrames / (double(discovered.duration) / 1e9 / 60));
        std::printf("recording_frames_missing_percent: %.1f %%\n",
                    100.0 * std::max(0, sent - decoded.frames) / std::max(1, sent));
        std::fflush(stdout);
    }
    registerUsbPhoneProvider(nullptr);
    std::vector<double> lost;
    lost.reserve(3);
    for (int kill = 0; kill < 3; ++kill)
        lost.push_back(lostSecondsAfterKill(arguments.at(0)));
    std::printf("recording_lost_seconds_after_kill: %.2f s\n", bench::percentile(lost, 50));
    std::printf("recording_rotation_frames_decodable_percent: %.1f %%\n",
                rotationDecodablePercent());
    return 0;
}
