// Mirroring an iPhone over USB with the application's own parts in this process: a simulated
// phone that speaks the USB screen protocol (its H.264 made beforehand from the virtual phone's
// screen, 1170 × 2532, sent at 60 frames a second), the USB device provider and its source
// element, h264parse and the chosen decoder, the capture coordinator and the preview view.
//
//   usb_mirroring_cpu_percent          this process while mirroring (protocol, decoding,
//                                      conversion, painting; the simulated phone's side too),
//                                      in percent of one core
//   usb_cpu_vs_plain_decode_ratio      CPU per frame of the above against `filesrc ! h264parse !
//                                      avdec_h264 ! videoconvert ! fakesink sync=true` on the
//                                      same stream
//   usb_cpu_vs_same_decoder_ratio      the same against a bare decode with the application's
//                                      own decoder and settings (`h264parse ! <decoder> !
//                                      fakesink sync=true`)
//   usb_cpu_vs_same_decoder_hidden_ratio
//                                      the same with the window hidden: the phone decoded and
//                                      handed to the preview's feed, no picture scaled or
//                                      painted; its difference from the shown window's is what
//                                      showing the picture costs
//   …_flat_out_ratio                   the first two against the bare decodes run as fast as
//                                      they go (fakesink sync=false)
//
// The bare decodes run in this process, paced by the stream's own timestamps (60 frames a
// second) because the phone is: a decoder run flat out never sleeps and keeps its caches hot,
// and on the machine this was written on it costs two thirds of what the same decoder costs
// per frame at 60. On a shared machine the speed drifts by a quarter, sometimes a half, from
// one minute to the next, so the windows are short and interleaved: four rounds of the window
// shown, the window hidden, then (the phone's screen held still, the sound going on) each bare
// decode, the order reversed at every other round. What the still application costs meanwhile
// is measured beside them and taken off the bare decodes. The bare decodes in this process
// start once, outside the windows: no plugin registry or start-up is counted.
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
#include "platform/gstreamer/GStreamer.h"
#include "window/PreviewView.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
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
// The interleaved rounds: frames in each window, and the still application's measure.
constexpr int kRounds = 4;
constexpr int kWindowFrames = 150;
constexpr int kStillMs = 1500;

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

// CPU seconds of this whole process, wall seconds and frames, of one window or summed over several.
struct Tally
{
    double cpu = 0;
    double wall = 0;
    int frames = 0;

    Tally& operator+=(const Tally& other)
    {
        cpu += other.cpu;
        wall += other.wall;
        frames += other.frames;
        return *this;
    }
    double perFrame() const { return frames > 0 ? cpu / frames : NAN; }
};

// `filesrc location=<stream> ! <elements…> ! fakesink` in this process, run a window of frames
// at a time and paused between windows; its sink's buffers are counted.
class BareDecode
{
public:
    BareDecode(const QString& streamPath, const QString& elements, Pace pace)
    {
        const QString description =
            QStringLiteral("filesrc location=%1 ! %2 ! fakesink name=sink sync=%3")
                .arg(streamPath, elements,
                     pace == Pace::StreamRate ? QStringLiteral("true") : QStringLiteral("false"));
        GError* error = nullptr;
        pipeline_ = gst::adopt(gst_parse_launch(description.toUtf8().constData(), &error));
        gst::ErrorPtr owned(error);
        if (!pipeline_)
            return;
        gst::Ptr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
        gst::Ptr<GstPad> pad(gst_element_get_static_pad(sink.get(), "sink"));
        gst_pad_add_probe(
            pad.get(),
            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            [](GstPad*, GstPadProbeInfo* info, gpointer self) {
                static_cast<BareDecode*>(self)->arrived(info);
                return GST_PAD_PROBE_OK;
            },
            this, nullptr);
        // Started and prerolled outside any window.
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        isReady_ = gst_element_get_state(pipeline_.get(), nullptr, nullptr, 30 * GST_SECOND) ==
                   GST_STATE_CHANGE_SUCCESS;
    }
    ~BareDecode()
    {
        if (pipeline_)
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }
    BareDecode(const BareDecode&) = delete;
    BareDecode& operator=(const BareDecode&) = delete;

    bool isReady() const { return isReady_; }

    // Plays until `frames` more have reached the sink, or the stream's end, then pauses. The
    // wait is the event loop's, woken by the sink's thread: a wait that looked every
    // millisecond would cost a quarter of what it measures.
    Tally run(int frames)
    {
        const int before = frames_.load();
        target_ = before + frames;
        QEventLoop loop;
        {
            std::lock_guard lock(loopMutex_);
            loop_ = &loop;
        }
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer wall;
        wall.start();
        gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
        loop.exec();
        const Tally window{cpuSeconds(RUSAGE_SELF) - cpuBefore, double(wall.elapsed()) / 1000.0,
                           frames_.load() - before};
        gst_element_set_state(pipeline_.get(), GST_STATE_PAUSED);
        {
            std::lock_guard lock(loopMutex_);
            loop_ = nullptr;
        }
        if (ended_)
            isReady_ = false;
        return window;
    }

private:
    // The sink's thread.
    void arrived(GstPadProbeInfo* info)
    {
        bool done = false;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
            done = frames_.fetch_add(1) + 1 == target_.load();
        } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
            ended_ = true;
            done = true;
        }
        std::lock_guard lock(loopMutex_);
        if (done && loop_)
            QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
    }

    gst::Ptr<GstElement> pipeline_;
    std::atomic<int> frames_{0};
    std::atomic<int> target_{-1};
    std::atomic<bool> ended_{false};
    std::mutex loopMutex_;
    QEventLoop* loop_ = nullptr; // under loopMutex_
    bool isReady_ = false;
};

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

    // The same stream as a file for the bare decodes, long enough for every window of theirs.
    QTemporaryDir folder;
    const QString streamPath = folder.filePath(QStringLiteral("stream.h264"));
    {
        constexpr int loops = (kRounds * kWindowFrames) / kEncodedFrames + 2;
        const Bytes stream = annexB(*video, loops);
        QFile file(streamPath);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(stream.data()), qint64(stream.size())) !=
                qint64(stream.size()))
            return fail("cannot write the stream");
    }
    const QString plainDecode = QStringLiteral("h264parse ! avdec_h264 ! videoconvert");
    // The application's decoder as makeH264Decoder sets it up.
    QString decoder = QString::fromStdString(chooseDecoder(h264Decoders()).value_or("avdec_h264"));
    if (decoder == QLatin1String("avdec_h264"))
        decoder += QStringLiteral(" max-threads=1");
    const QString sameDecode = QStringLiteral("h264parse ! ") + decoder;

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
    const Measure unloaded = measure(preview, *phone, kMeasureSeconds);

    // The interleaved rounds: the window shown, hidden, and each bare decode with the phone's
    // screen still.
    BareDecode sameBare(streamPath, sameDecode, Pace::StreamRate);
    BareDecode plainBare(streamPath, plainDecode, Pace::StreamRate);
    if (!sameBare.isReady() || !plainBare.isReady())
        return fail("the bare decodes did not start");
    Tally shown, hidden, same, plain;
    Tally still; // the application alone, the phone's screen still (no frames)
    auto mirrorWindow = [&](bool visible) {
        preview.setVisible(visible);
        phone->holdFrames(false);
        runEventsFor(300); // the feed told, the first frames through
        const int paintedBefore = preview.paintedFrames;
        const int sentBefore = phone->stats().feedsSent;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        runEventsFor(kWindowFrames * 1000 / kFramesPerSecond);
        // Shown: per frame painted, as the unloaded measure; hidden: per frame decoded.
        (visible ? shown : hidden) +=
            {cpuSeconds(RUSAGE_SELF) - cpuBefore, double(kWindowFrames) / kFramesPerSecond,
             visible ? preview.paintedFrames - paintedBefore
                     : phone->stats().feedsSent - sentBefore};
    };
    bool wasHeld = true;
    auto bareWindows = [&](bool sameFirst) {
        phone->holdFrames(true);
        runEventsFor(300); // the last frame through
        const int sentBefore = phone->stats().feedsSent;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        runEventsFor(kStillMs);
        still += {cpuSeconds(RUSAGE_SELF) - cpuBefore, kStillMs / 1000.0, 0};
        for (bool first : {true, false}) {
            const bool isSame = first == sameFirst;
            (isSame ? same : plain) += (isSame ? sameBare : plainBare).run(kWindowFrames);
        }
        wasHeld = wasHeld && phone->stats().feedsSent == sentBefore;
    };
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
            mirrorWindow(true);
            mirrorWindow(false);
            bareWindows(true);
        } else {
            bareWindows(false);
            mirrorWindow(false);
            mirrorWindow(true);
        }
    }
    // The same stream decoded as fast as it goes, the phone's screen still.
    phone->holdFrames(true);
    runEventsFor(300);
    Tally sameFlat, plainFlat;
    for (auto [elements, tally] : {std::pair{&sameDecode, &sameFlat}, {&plainDecode, &plainFlat}}) {
        BareDecode flatOut(streamPath, *elements, Pace::FlatOut);
        if (flatOut.isReady())
            *tally = flatOut.run(1 << 30);
    }
    phone->holdFrames(false);
    preview.show();
    coordinator.reset();
    registerUsbPhoneProvider(nullptr);
    if (!wasHeld)
        return fail("the phone sent frames while its screen was held");
    const double stillPerSecond = still.cpu / still.wall;
    // CPU seconds per frame of a bare decode, what the still application cost meanwhile taken off.
    auto bare = [stillPerSecond](const Tally& tally) {
        return tally.frames > 0 ? (tally.cpu - stillPerSecond * tally.wall) / tally.frames : NAN;
    };
    const double samePerFrame = bare(same), plainPerFrame = bare(plain);
    const double sameFlatOut = bare(sameFlat), plainFlatOut = bare(plainFlat);
    for (double perFrame : {shown.perFrame(), hidden.perFrame(), samePerFrame, plainPerFrame,
                            sameFlatOut, plainFlatOut}) {
        if (!std::isfinite(perFrame) || perFrame <= 0)
            return fail("a bare decode or a window of mirroring decoded nothing");
    }

    std::printf("usb_frames_painted_per_second: %.1f frames/s\n", unloaded.paintedPerSecond);
    std::printf("usb_mirroring_cpu_percent: %.1f %%\n", unloaded.cpuPercent);
    std::printf("usb_cpu_vs_plain_decode_ratio: %.2f\n", shown.perFrame() / plainPerFrame);
    std::printf("usb_cpu_vs_same_decoder_ratio: %.2f\n", shown.perFrame() / samePerFrame);
    std::printf("usb_cpu_vs_same_decoder_hidden_ratio: %.2f\n", hidden.perFrame() / samePerFrame);
    std::printf("usb_cpu_vs_plain_decode_flat_out_ratio: %.2f\n", shown.perFrame() / plainFlatOut);
    std::printf("usb_cpu_vs_same_decoder_flat_out_ratio: %.2f\n", shown.perFrame() / sameFlatOut);
    std::printf("usb_packet_to_paint_ms_p50: %.2f ms\n", unloaded.p50);
    std::printf("usb_packet_to_paint_ms_p95: %.2f ms\n", unloaded.p95);
    std::printf("usb_frames_dropped_percent: %.1f %%\n", unloaded.droppedPercent);
    std::printf("usb_packet_to_paint_ms_p95_loaded: %.2f ms\n", loaded.p95);
    std::printf("usb_frames_dropped_loaded_percent: %.1f %%\n", loaded.droppedPercent);
    std::printf("# decoder %s; loaded: %.1f frames/s painted, p50 %.2f ms\n", qPrintable(decoder),
                loaded.paintedPerSecond, loaded.p50);
    std::printf("# CPU per frame: mirroring %.2f ms (the window hidden %.2f ms, so showing the "
                "picture costs %.2f ms); bare decode at 60 frames/s %.2f ms (plain %.2f ms), flat "
                "out %.2f ms (plain %.2f ms); the still application %.2f %% of a core, taken off\n",
                1e3 * shown.perFrame(), 1e3 * hidden.perFrame(),
                1e3 * (shown.perFrame() - hidden.perFrame()), 1e3 * samePerFrame,
                1e3 * plainPerFrame, 1e3 * sameFlatOut, 1e3 * plainFlatOut, 100 * stillPerSecond);
    return 0;
}
