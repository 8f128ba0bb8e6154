// Mirroring an iPhone over USB with the application's own parts in this process: a simulated
// phone that speaks the USB screen protocol (its H.264 made beforehand from the virtual phone's
// screen, 1170 × 2532, sent at 60 frames a second), the USB device provider and its source
// element, h264parse and the chosen decoder, the capture coordinator and the preview view.
//
//   usb_mirroring_cpu_percent          this process while mirroring (protocol, decoding,
//                                      conversion, painting; the simulated phone's side too),
//                                      in percent of one core
//   usb_cpu_vs_plain_decode_ratio      CPU per frame of the above against `gst-launch-1.0
//                                      filesrc ! h264parse ! avdec_h264 ! videoconvert !
//                                      fakesink sync=true` on the same stream
//   usb_cpu_vs_same_decoder_ratio      the same against a bare decode with the application's
//                                      own decoder and settings (`h264parse ! <decoder> !
//                                      fakesink sync=true`)
//   …_flat_out_ratio                   both again against the bare decodes run as fast as they
//                                      go (fakesink sync=false), after mirroring has ended
//
// The bare decodes are paced by the stream's own timestamps (60 frames a second) because the
// phone is: a decoder run flat out never sleeps and keeps its caches hot, and on the machine
// this was written on it costs two thirds of what the same decoder costs per frame at 60. Each
// paced decode runs once before mirroring and once after (in the reverse order), alone, and the
// two are averaged: on a shared machine the speed drifts by a quarter from one minute to the
// next, and a decode beside the mirroring slows both. The child's start-up (the plugin
// registry, some 50 ms) is measured on a one-frame stream and taken off.
//   usb_packet_to_paint_ms_p50/p95     from a frame's last byte read off the phone to the preview
//                                      having painted it
//   usb_frames_dropped_percent         frames the phone sent that were never painted
//   usb_packet_to_paint_ms_p95_loaded, usb_frames_dropped_loaded_percent
//                                      the same while a CPU burner runs on every core (child
//                                      processes this benchmark starts and ends)
#include "bench/BenchSupport.h"
#include "capture/CaptureCoordinator.h"
#include "devices/usbphone/provider/DecoderChoice.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "platform/MemoryUse.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/FrameFeed.h"
#include "window/PreviewView.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include <csignal>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace usbphone;

using bench::cpuSeconds;
using bench::monotonicNowNs;
using bench::percentile;
using bench::runEventsFor;
using bench::waitFor;

namespace {

constexpr QSize kScreen(1170, 2532);
constexpr int kFramesPerSecond = 60;
constexpr int kEncodedFrames = 60;
constexpr int kMeasureSeconds = 10;

// The preview view, noting when each new frame has been painted.
class MeasuredPreview : public PreviewView
{
public:
    explicit MeasuredPreview(std::shared_ptr<CaptureSession> session)
        : PreviewView(session->previewFeed()), session_(std::move(session))
    {
    }

    std::vector<double> latenciesMs;
    bool isRecording = false;
    int paintedFrames = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        PreviewView::paintEvent(event);
        const VideoFramePtr frame = session_->previewFeed()->latestFrame();
        if (!frame || frame->sourceTimeNs == 0 || frame->sourceTimeNs == lastPainted_)
            return;
        lastPainted_ = frame->sourceTimeNs;
        ++paintedFrames;
        if (isRecording)
            latenciesMs.push_back(double(monotonicNowNs() - frame->sourceTimeNs) / 1e6);
    }

private:
    std::shared_ptr<CaptureSession> session_;
    std::int64_t lastPainted_ = 0;
};

Bytes annexB(const EncodedVideo& video, int loops)
{
    static const std::uint8_t startCode[] = {0, 0, 0, 1};
    Bytes stream;
    for (int loop = 0; loop < loops; ++loop) {
        for (const EncodedAccessUnit& unit : video.accessUnits) {
            if (unit.isKeyFrame) {
                for (const Bytes* set : {&video.sps, &video.pps}) {
                    stream.insert(stream.end(), startCode, startCode + 4);
                    stream.insert(stream.end(), set->begin(), set->end());
                }
            }
            // AVCC: 4-byte big-endian lengths, each turned into a start code.
            std::size_t at = 0;
            while (at + 4 <= unit.avcc.size()) {
                const std::size_t length =
                    (std::size_t(unit.avcc[at]) << 24) | (std::size_t(unit.avcc[at + 1]) << 16) |
                    (std::size_t(unit.avcc[at + 2]) << 8) | std::size_t(unit.avcc[at + 3]);
                at += 4;
                if (at + length > unit.avcc.size())
                    break;
                stream.insert(stream.end(), startCode, startCode + 4);
                stream.insert(stream.end(), unit.avcc.begin() + long(at),
                              unit.avcc.begin() + long(at + length));
                at += length;
            }
        }
    }
    return stream;
}

// One busy process per core, ended (and reaped) by the destructor; each dies with this one.
class CpuBurners
{
public:
    CpuBurners()
    {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~CpuBurners()
    {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    CpuBurners(const CpuBurners&) = delete;
    CpuBurners& operator=(const CpuBurners&) = delete;

private:
    std::vector<pid_t> pids_;
};

struct Measure
{
    double cpuPercent = 0;
    double cpuPerFrame = 0;
    double paintedPerSecond = 0;
    double droppedPercent = 0;
    double p50 = 0;
    double p95 = 0;
};

// Mirrors for `seconds`; the phone's FEEDs against the frames painted give what was dropped.
Measure measure(MeasuredPreview& preview, const SimulatedPhone& phone, int seconds)
{
    preview.latenciesMs.clear();
    preview.isRecording = true;
    const int paintedBefore = preview.paintedFrames;
    const int sentBefore = phone.stats().feedsSent;
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    runEventsFor(seconds * 1000);
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const int painted = preview.paintedFrames - paintedBefore;
    const int sent = phone.stats().feedsSent - sentBefore;
    preview.isRecording = false;
    Measure result;
    result.cpuPercent = 100.0 * cpu / elapsed;
    result.cpuPerFrame = painted > 0 ? cpu / painted : NAN;
    result.paintedPerSecond = painted / elapsed;
    result.droppedPercent = sent > 0 ? std::max(0.0, 100.0 * (sent - painted) / sent) : NAN;
    result.p50 = percentile(preview.latenciesMs, 50);
    result.p95 = percentile(preview.latenciesMs, 95);
    return result;
}

enum class Pace
{
    StreamRate,
    FlatOut
};

// `gst-launch-1.0 -q filesrc location=<stream> ! <elements…> ! fakesink`, the sink synchronised
// to the stream's timestamps or not.
QStringList bareDecodeArguments(const QString& streamPath, const QStringList& elements, Pace pace)
{
    QStringList arguments{QStringLiteral("-q"), QStringLiteral("filesrc"),
                          QStringLiteral("location=") + streamPath};
    for (const QString& element : elements)
        arguments << QStringLiteral("!") << element.split(QLatin1Char(' '));
    arguments << QStringLiteral("!") << QStringLiteral("fakesink")
              << (pace == Pace::StreamRate ? QStringLiteral("sync=true")
                                           : QStringLiteral("sync=false"));
    return arguments;
}

// CPU seconds of one bare decode in a child process.
double bareDecodeCpu(const QString& streamPath, const QStringList& elements, Pace pace)
{
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    QProcess process;
    process.start(QStringLiteral("gst-launch-1.0"),
                  bareDecodeArguments(streamPath, elements, pace));
    if (!process.waitForFinished(180000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return NAN;
    return cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
}

// What a bare decode costs before its first frame: the least of three runs on one frame.
double startUpCpu(const QString& oneFramePath, const QStringList& elements)
{
    double least = INFINITY;
    for (int run = 0; run < 3; ++run)
        least = std::min(least, bareDecodeCpu(oneFramePath, elements, Pace::FlatOut));
    return least;
}

int fail(const char* why)
{
    std::fprintf(stderr, "bench_usbmirroring: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    shareHeapsBetweenThreads(); // as the application does
    QApplication application(argc, argv);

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
    if (!encoded)
        return fail(encoded.error().c_str());
    auto video = std::make_shared<EncodedVideo>(std::move(*encoded));

    // The same stream as a file for the bare decodes, and its first frame alone.
    QTemporaryDir folder;
    const QString streamPath = folder.filePath(QStringLiteral("stream.h264"));
    const QString oneFramePath = folder.filePath(QStringLiteral("one-frame.h264"));
    constexpr int loops = 10;
    constexpr int frames = loops * kEncodedFrames;
    {
        EncodedVideo firstFrame = *video;
        firstFrame.accessUnits.resize(1);
        for (const auto& [path, stream] : {std::pair{streamPath, annexB(*video, loops)},
                                           std::pair{oneFramePath, annexB(firstFrame, 1)}}) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(reinterpret_cast<const char*>(stream.data()), qint64(stream.size())) !=
                    qint64(stream.size()))
                return fail("cannot write the stream");
        }
    }
    const QStringList plainDecode{QStringLiteral("h264parse"), QStringLiteral("avdec_h264"),
                                  QStringLiteral("videoconvert")};
    // The application's decoder as makeH264Decoder sets it up.
    QString decoder = QString::fromStdString(chooseDecoder(h264Decoders()).value_or("avdec_h264"));
    if (decoder == QLatin1String("avdec_h264"))
        decoder += QStringLiteral(" max-threads=1");
    const QStringList sameDecode{QStringLiteral("h264parse"), decoder};
    const double plainStartUp = startUpCpu(oneFramePath, plainDecode);
    const double sameStartUp = startUpCpu(oneFramePath, sameDecode);
    const double sameBefore = bareDecodeCpu(streamPath, sameDecode, Pace::StreamRate);
    const double plainBefore = bareDecodeCpu(streamPath, plainDecode, Pace::StreamRate);
    // CPU seconds per frame once started.
    auto perFrame = [](double cpu, double startUp) { return (cpu - startUp) / (frames - 1); };

    auto bus = std::make_shared<SimulatedPhoneBus>();
    SimulatedPhoneBus::PhoneSetup setup;
    setup.productName = "iPhone de mesure";
    setup.video = video;
    setup.behaviour.framesPerSecond = kFramesPerSecond;
    setup.behaviour.maxTransfer = std::size_t{512} * 1024;
    const std::shared_ptr<SimulatedPhone> phone = bus->plug(setup);
    registerUsbPhoneProvider(bus);

    auto coordinator = CaptureCoordinator::create();
    MeasuredPreview preview(coordinator->session());
    preview.resize(540, 860);
    preview.show();
    bool isMirroring = false;
    coordinator->setOnStateChange([&](const MirrorState& state) {
        isMirroring = state.kind == MirrorState::Kind::Mirroring;
    });
    coordinator->start();
    if (!waitFor([&] { return isMirroring && preview.paintedFrames > 30; }, 30000))
        return fail("the USB phone was not mirrored");

    Measure loaded;
    {
        CpuBurners burners;
        loaded = measure(preview, *phone, kMeasureSeconds);
    }
    // Unloaded last, next to the bare decodes that follow.
    const Measure unloaded = measure(preview, *phone, kMeasureSeconds);
    coordinator.reset();
    registerUsbPhoneProvider(nullptr);

    const double plainAfter = bareDecodeCpu(streamPath, plainDecode, Pace::StreamRate);
    const double sameAfter = bareDecodeCpu(streamPath, sameDecode, Pace::StreamRate);
    const double sameCpu = (sameBefore + sameAfter) / 2, plainCpu = (plainBefore + plainAfter) / 2;
    // The same stream decoded alone, as fast as it goes.
    const double plainFlatOutCpu = bareDecodeCpu(streamPath, plainDecode, Pace::FlatOut);
    const double sameFlatOutCpu = bareDecodeCpu(streamPath, sameDecode, Pace::FlatOut);
    for (double cpu : {plainStartUp, sameStartUp, sameBefore, sameAfter, plainBefore, plainAfter,
                       plainFlatOutCpu, sameFlatOutCpu}) {
        if (!std::isfinite(cpu))
            return fail("gst-launch-1.0 did not decode the stream");
    }
    const double same = perFrame(sameCpu, sameStartUp);
    const double plain = perFrame(plainCpu, plainStartUp);
    const double sameFlatOut = perFrame(sameFlatOutCpu, sameStartUp);
    const double plainFlatOut = perFrame(plainFlatOutCpu, plainStartUp);

    std::printf("usb_frames_painted_per_second: %.1f frames/s\n", unloaded.paintedPerSecond);
    std::printf("usb_mirroring_cpu_percent: %.1f %%\n", unloaded.cpuPercent);
    std::printf("usb_cpu_vs_plain_decode_ratio: %.2f\n", unloaded.cpuPerFrame / plain);
    std::printf("usb_cpu_vs_same_decoder_ratio: %.2f\n", unloaded.cpuPerFrame / same);
    std::printf("usb_cpu_vs_plain_decode_flat_out_ratio: %.2f\n",
                unloaded.cpuPerFrame / plainFlatOut);
    std::printf("usb_cpu_vs_same_decoder_flat_out_ratio: %.2f\n",
                unloaded.cpuPerFrame / sameFlatOut);
    std::printf("usb_packet_to_paint_ms_p50: %.2f ms\n", unloaded.p50);
    std::printf("usb_packet_to_paint_ms_p95: %.2f ms\n", unloaded.p95);
    std::printf("usb_frames_dropped_percent: %.1f %%\n", unloaded.droppedPercent);
    std::printf("usb_packet_to_paint_ms_p95_loaded: %.2f ms\n", loaded.p95);
    std::printf("usb_frames_dropped_loaded_percent: %.1f %%\n", loaded.droppedPercent);
    std::printf("# decoder %s; loaded: %.1f frames/s painted, p50 %.2f ms\n", qPrintable(decoder),
                loaded.paintedPerSecond, loaded.p50);
    std::printf("# CPU per frame: mirroring %.2f ms; bare decode at 60 frames/s %.2f ms (before "
                "%.2f, after %.2f; plain %.2f ms), flat out %.2f ms (plain %.2f ms); start-up "
                "%.0f ms (plain %.0f ms)\n",
                1e3 * unloaded.cpuPerFrame, 1e3 * same, 1e3 * perFrame(sameBefore, sameStartUp),
                1e3 * perFrame(sameAfter, sameStartUp), 1e3 * plain, 1e3 * sameFlatOut,
                1e3 * plainFlatOut, 1e3 * sameStartUp, 1e3 * plainStartUp);
    return 0;
}
