// The USB screen-capture protocol on the host:
//   usbphone_engine_throughput_mb_per_s and usbphone_engine_us_per_frame: FEEDs of a
//     phone-sized picture (60 KB, as a 1170 × 2532 screen at a moderate bit rate gives) read
//     in 16 KiB transfers, parsed, turned into Annex-B frames and answered with a NEED;
//   usbphone_session_frames_per_s: what one session carries when the phone sends as fast as
//     the NEEDs let it (simulated phone, runner thread, engine), so the pacing is not the limit.

#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"
#include "devices/usbphone/protocol/ScreenProtocolEngine.h"
#include "devices/usbphone/protocol/ScreenSessionRunner.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace usbphone;
using Clock = std::chrono::steady_clock;

namespace {

// A baseline SPS of 1184 × 2544 (the engine reads the picture size from it).
const Bytes kSps{0x67, 0x42, 0x00, 0x28, 0xda, 0x01, 0x28, 0x04, 0xfe, 0x40};

Bytes feedOf(std::size_t size, bool key)
{
    SampleBuffer sample;
    sample.outputPresentation = CmTime::fromNanoseconds(1);
    sample.timings.push_back({CmTime{1, 60, CmTime::kValid, 0}, CmTime::fromNanoseconds(1), {}});
    Bytes nal(size, 0x5a);
    nal[0] = key ? 0x65 : 0x41;
    h264::appendAvcc(sample.data, nal);
    sample.sampleCount = 1;
    sample.sampleSizes = {std::uint32_t(sample.data.size())};
    if (key)
        sample.format = FormatDescription::h264(1170, 2532, kSps, {0x68, 0xce});
    ByteWriter payload;
    writeSampleBuffer(payload, sample);
    return build::asyn(0x1234, magic::kFeed, payload.bytes());
}

void engineThroughput()
{
    ScreenProtocolEngine engine;
    std::chrono::nanoseconds now{1};
    engine.start(now);
    engine.receive(build::ping(), now);
    Dictionary description;
    description.add(std::string("FormatDescription"),
                    Value{FormatDescription::h264(1170, 2532, kSps, {0x68, 0xce})});
    ByteWriter cvrp;
    cvrp.u64(0x55);
    writeDictionary(cvrp, description, magic::kDict);
    engine.receive(build::sync(kEmptyClockRef, magic::kCvrp, 1, cvrp.bytes()), now);
    (void)engine.takeOutgoing();
    (void)engine.takeEvents();

    const Bytes key = feedOf(60'000, true);
    const Bytes delta = feedOf(60'000, false);
    constexpr int frames = 3000;
    std::size_t bytes = 0;
    std::size_t delivered = 0;
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        const Bytes& feed = i % 60 == 0 ? key : delta;
        for (std::size_t at = 0; at < feed.size(); at += 16384)
            engine.receive(
                std::span(feed).subspan(at, std::min<std::size_t>(16384, feed.size() - at)), now);
        bytes += feed.size();
        for (const auto& event : engine.takeEvents())
            delivered += std::holds_alternative<ScreenFrame>(event) ? 1 : 0;
        (void)engine.takeOutgoing();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (delivered != std::size_t(frames))
        std::fprintf(stderr, "bench_usbphone: %zu frames out of %d\n", delivered, frames);
    std::printf("usbphone_engine_throughput_mb_per_s: %.0f MB/s\n", double(bytes) / seconds / 1e6);
    std::printf("usbphone_engine_us_per_frame: %.1f us\n", seconds * 1e6 / frames);
}

void sessionRate()
{
    auto video = H264TestEncoder::encode(
        H264TestEncoder::solidColours(QSize(390, 844), {Qt::red, Qt::green, Qt::blue}), 3);
    if (!video) {
        std::fprintf(stderr, "bench_usbphone: %s\n", video.error().c_str());
        return;
    }
    SimulatedPhoneBus bus;
    SimulatedPhoneBus::PhoneSetup setup;
    setup.video = std::make_shared<EncodedVideo>(std::move(*video));
    setup.startsInScreenCaptureMode = true;
    setup.behaviour.framesPerSecond = 1'000'000; // no frame clock: only the NEEDs pace it
    bus.plug(setup);
    UsbError error;
    std::atomic<int> frames{0};
    ScreenSessionRunner::Callbacks callbacks;
    callbacks.onFrame = [&](ScreenFrame&&) { ++frames; };
    ScreenSessionRunner runner(bus.openScreenChannel(setup.udid, error), {}, callbacks);
    runner.start();
    while (frames < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int before = frames;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int after = frames;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    runner.stop();
    runner.wait();
    std::printf("usbphone_session_frames_per_s: %.0f frames/s\n", (after - before) / seconds);
}

} // namespace

int main()
{
    engineThroughput();
    sessionRate();
    return 0;
}
