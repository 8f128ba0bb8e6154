// The USB phone's sound against its picture, through a PulseAudio of this benchmark's own (a
// null sink on a private socket): a simulated phone clicks and flashes white at the same phone
// time every half second; its source, h264parse and the chosen decoder show the picture, and the
// session's PhoneSoundOutput plays the sound.
//
//   usb_av_offset_ms_p95             |click heard − flash decoded| (the picture is shown as soon
//                                    as decoded), over the run
//   usb_audio_added_latency_ms       EAT! read → written to the sound pipeline, p95
//   usb_audio_heard_latency_ms       EAT! read → heard (the sink's latency included), p95
//   usb_audio_underruns_per_hour     with a phone at 48100 Hz, extrapolated from the run
//   usb_av_offset_ms_p95_drift       the offset with that phone
//   usb_mirroring_cpu_percent_sound_on / _sound_off
//                                    this process while mirroring, percent of one core
//   usb_sound_cpu_percent_added      the difference
//
// ZV_BENCH_SOUND_SECONDS sets each run's length (default 60; the drift run twice that).
#include "bench/BenchSupport.h"
#include "devices/usbphone/provider/DecoderChoice.h"
#include "devices/usbphone/provider/PhoneSound.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/provider/UsbPhoneRegistry.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "platform/gstreamer/GStreamer.h"
#include "tests/support/PulseServer.h"

#include <gst/app/gstappsink.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace usbphone;
using namespace std::chrono_literals;

namespace {

constexpr auto kMarkPeriod = 500ms;

struct Marks
{
    std::mutex mutex;
    std::vector<std::int64_t> flashes;
    std::vector<std::int64_t> clicks;
    std::vector<double> addedMs;
    std::vector<double> heardMs;
    bool wasWhite = false;
    int quietFrames = 100000;
};

struct Run
{
    std::vector<double> offsetsMs;
    std::vector<double> addedMs;
    std::vector<double> heardMs;
    PhoneSoundOutput::Stats stats;
    double cpuPercent = 0;
    double seconds = 0;
};

GstFlowReturn onVideo(GstAppSink* sink, gpointer data)
{
    auto* marks = static_cast<Marks*>(data);
    const std::unique_ptr<GstSample, decltype(&gst_sample_unref)> sample(
        gst_app_sink_pull_sample(sink), &gst_sample_unref);
    if (!sample)
        return GST_FLOW_OK;
    const std::int64_t now = monotonicNowNs();
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_FLOW_OK;
    // Planar or semi-planar YUV: the first bytes are luma; white is bright.
    const bool white = map.size > 0 && map.data[0] > 180;
    gst_buffer_unmap(buffer, &map);
    std::lock_guard lock(marks->mutex);
    if (white && !marks->wasWhite)
        marks->flashes.push_back(now);
    marks->wasWhite = white;
    return GST_FLOW_OK;
}

std::int64_t secondsFromEnvironment()
{
    const char* text = std::getenv("ZV_BENCH_SOUND_SECONDS");
    const long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : 60;
}

Run mirror(std::shared_ptr<const EncodedVideo> video, double phoneRate, const QString& server,
           bool withSound, std::int64_t seconds)
{
    auto bus = std::make_shared<SimulatedPhoneBus>();
    SimulatedPhoneBus::PhoneSetup setup;
    setup.video = std::move(video);
    setup.behaviour.audioRate = phoneRate;
    setup.behaviour.markPeriod = kMarkPeriod;
    bus->plug(setup);
    registerUsbPhoneProvider(bus);

    Marks marks;
    std::mutex outputMutex;
    PhoneSoundOutput* output = nullptr;
    PhoneSoundOptions options;
    options.pulseServer = server.toStdString();
    options.onWritten = [&marks](std::span<const std::int16_t> frames, std::int64_t heardAtNs,
                                 std::int64_t arrivalNs) {
        const std::int64_t now = monotonicNowNs();
        std::lock_guard lock(marks.mutex);
        marks.addedMs.push_back(double(now - arrivalNs) / 1e6);
        marks.heardMs.push_back(double(heardAtNs - arrivalNs) / 1e6);
        for (std::size_t i = 0; i < frames.size() / 2; ++i) {
            if (std::abs(int(frames[2 * i])) > 4000) {
                if (marks.quietFrames > 4800)
                    marks.clicks.push_back(heardAtNs + std::int64_t(i) * 1'000'000'000 / 48000);
                marks.quietFrames = 0;
            } else {
                ++marks.quietFrames;
            }
        }
    };
    if (withSound)
        usbPhoneRegistry().setSoundFactory([&](const std::string& udid) {
            auto made = std::make_unique<PhoneSoundOutput>("iPhone " + udid, options);
            std::lock_guard lock(outputMutex);
            output = made.get();
            return made;
        });

    gst::Ptr<GstElement> pipeline = gst::adopt(gst_pipeline_new(nullptr));
    GstElement* source = gst_element_factory_make("zvusbscreensrc", nullptr);
    GstElement* parser = gst_element_factory_make("h264parse", nullptr);
    GstElement* decoder = makeH264Decoder();
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(source, "udid", setup.udid.c_str(), nullptr);
    g_object_set(sink, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline.get()), source, parser, decoder, sink, nullptr);
    gst_element_link_many(source, parser, decoder, sink, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = onVideo;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, &marks, nullptr);

    Run run;
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // Five seconds to settle, then the measured run: the test server's null sink, idle until
    // then, sleeps on a timer of up to two seconds before it plays a new stream, and the sound
    // output then catches up with the picture.
    bench::runEventsFor(5000);
    const std::int64_t startNs = monotonicNowNs();
    const double cpuStart = bench::cpuSeconds();
    {
        std::lock_guard lock(marks.mutex);
        marks.flashes.clear();
        marks.clicks.clear();
        marks.addedMs.clear();
        marks.heardMs.clear();
    }
    PhoneSoundOutput::Stats before;
    {
        std::lock_guard lock(outputMutex);
        if (output)
            before = output->stats();
    }
    bench::runEventsFor(int(seconds * 1000));
    run.cpuPercent =
        (bench::cpuSeconds() - cpuStart) / (double(monotonicNowNs() - startNs) / 1e9) * 100;
    run.seconds = double(monotonicNowNs() - startNs) / 1e9;
    {
        std::lock_guard lock(outputMutex);
        if (output) {
            run.stats = output->stats();
            run.stats.underruns -= before.underruns;
            run.stats.chunksLate -= before.chunksLate;
        }
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    usbPhoneRegistry().setSoundFactory({});
    registerUsbPhoneProvider(nullptr);

    std::lock_guard lock(marks.mutex);
    // Each click against the flash nearest to it.
    for (std::int64_t click : marks.clicks) {
        std::int64_t best = INT64_MAX;
        for (std::int64_t flash : marks.flashes)
            if (std::abs(click - flash) < std::abs(best))
                best = click - flash;
        if (best != INT64_MAX && std::abs(best) < 250'000'000)
            run.offsetsMs.push_back(std::abs(double(best)) / 1e6);
    }
    run.addedMs = marks.addedMs;
    run.heardMs = marks.heardMs;
    return run;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    initGStreamer();
    if (!test::PulseServer::isInstalled()) {
        std::fprintf(stderr, "bench_usbsound: pulseaudio and parec are needed (scripts/setup)\n");
        return 1;
    }
    auto encoded = H264TestEncoder::encode(
        H264TestEncoder::solidColours(QSize(360, 640), {Qt::black, Qt::white}), 1);
    if (!encoded) {
        std::fprintf(stderr, "bench_usbsound: %s\n", encoded.error().c_str());
        return 1;
    }
    encoded->flashUnit = 1;
    auto video = std::make_shared<const EncodedVideo>(std::move(*encoded));
    test::PulseServer pulse;
    if (!bench::waitFor([&] { return pulse.isReady(); }, 10000)) {
        std::fprintf(stderr, "bench_usbsound: the sound server did not start\n");
        return 1;
    }
    const std::int64_t seconds = secondsFromEnvironment();

    const Run steady = mirror(video, 48000, pulse.address(), true, seconds);
    const Run drift = mirror(video, 48100, pulse.address(), true, 2 * seconds);
    const Run silent = mirror(video, 48000, pulse.address(), false, seconds);

    std::printf("usb_av_offset_ms_p95: %.1f ms\n", bench::percentile(steady.offsetsMs, 95));
    std::printf("usb_av_offset_pairs: %zu count\n", steady.offsetsMs.size());
    std::printf("usb_audio_added_latency_ms: %.1f ms\n", bench::percentile(steady.addedMs, 95));
    std::printf("usb_audio_heard_latency_ms: %.1f ms\n", bench::percentile(steady.heardMs, 95));
    std::printf("usb_audio_late_chunks: %llu count\n",
                static_cast<unsigned long long>(steady.stats.chunksLate));
    std::printf("usb_audio_underruns_per_hour: %.1f count\n",
                double(drift.stats.underruns) * 3600 / drift.seconds);
    std::printf("usb_av_offset_ms_p95_drift: %.1f ms\n", bench::percentile(drift.offsetsMs, 95));
    std::printf("usb_mirroring_cpu_percent_sound_on: %.1f %%\n", steady.cpuPercent);
    std::printf("usb_mirroring_cpu_percent_sound_off: %.1f %%\n", silent.cpuPercent);
    std::printf("usb_sound_cpu_percent_added: %.1f %%\n", steady.cpuPercent - silent.cpuPercent);
    return 0;
}
