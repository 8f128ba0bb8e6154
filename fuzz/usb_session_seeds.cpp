// Writes a seed corpus for fuzz_usb_messages into the folder given: the messages a simulated
// phone sends in a real session (PING left out, as the fuzz target says it first; audio left
// out, see below), from the stream's description through a few frames to the end of the stop.
// Without them the fuzzer spends its time on framing and rarely builds a valid FEED.

#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/MessageFramer.h"
#include "devices/usbphone/protocol/ScreenMessage.h"
#include "devices/usbphone/protocol/ScreenSessionRunner.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"

#include <QColor>
#include <QImage>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace usbphone;

namespace {

// The phone's channel, keeping a copy of everything read from it.
class RecordingChannel final : public UsbScreenChannel
{
public:
    RecordingChannel(std::unique_ptr<UsbScreenChannel> channel, std::shared_ptr<Bytes> record,
                     std::shared_ptr<std::mutex> mutex)
        : channel_(std::move(channel)), record_(std::move(record)), mutex_(std::move(mutex))
    {
    }
    UsbError read(std::span<std::uint8_t> buffer, std::size_t& received,
                  std::chrono::milliseconds timeout) override
    {
        const UsbError error = channel_->read(buffer, received, timeout);
        if (error == UsbError::None) {
            std::lock_guard lock(*mutex_);
            record_->insert(record_->end(), buffer.begin(),
                            buffer.begin() + std::ptrdiff_t(received));
        }
        return error;
    }
    UsbError write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override
    {
        return channel_->write(data, timeout);
    }

private:
    std::unique_ptr<UsbScreenChannel> channel_;
    std::shared_ptr<Bytes> record_;
    std::shared_ptr<std::mutex> mutex_;
};

void writeSeed(const std::filesystem::path& path, std::uint8_t chunkChoice, const Bytes& messages)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.put(char(chunkChoice)); // the fuzz target's first byte: how the stream is cut
    file.write(reinterpret_cast<const char*>(messages.data()), std::streamsize(messages.size()));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    auto video = H264TestEncoder::encode(
        H264TestEncoder::solidColours(QSize(32, 64), {Qt::red, Qt::green, Qt::blue}), 2);
    if (!video) {
        std::fprintf(stderr, "no test video: %s\n", video.error().c_str());
        return 1;
    }
    SimulatedPhoneBus bus;
    SimulatedPhoneBus::PhoneSetup setup;
    setup.startsInScreenCaptureMode = true;
    setup.video = std::make_shared<EncodedVideo>(std::move(*video));
    bus.plug(setup);
    UsbError error = UsbError::None;
    auto channel = bus.openScreenChannel(setup.udid, error);
    if (!channel) {
        std::fprintf(stderr, "the simulated phone did not open\n");
        return 1;
    }

    auto record = std::make_shared<Bytes>();
    auto mutex = std::make_shared<std::mutex>();
    std::atomic<int> frames{0};
    ScreenSessionRunner::Callbacks callbacks;
    callbacks.onFrame = [&frames](ScreenFrame&&) { ++frames; };
    ScreenSessionRunner runner(
        std::make_unique<RecordingChannel>(std::move(channel), record, mutex), {}, callbacks);
    runner.start();
    for (int waited = 0; frames < 4 && waited < 10000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runner.stop();
    runner.wait();
    if (frames < 4) {
        std::fprintf(stderr, "the session showed %d frames\n", frames.load());
        return 1;
    }

    MessageFramer framer;
    {
        std::lock_guard lock(*mutex);
        framer.append(*record);
    }
    std::vector<Bytes> messages;
    while (auto message = framer.next())
        messages.push_back(std::move(*message));
    if (messages.size() < 2)
        return 1;

    // The whole session, cut at the largest and at the smallest chunks, and its first half.
    // Audio (EAT!) is left out: each is ~10 KB, which would make every input the fuzzer tries
    // that large and slow it tenfold; FEEDs carry the same sample buffers.
    std::vector<Bytes> kept;
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const auto message = parseScreenMessage(messages[i]);
        if (!message || message->kind != magic::kAsyn || message->subtype != magic::kEat)
            kept.push_back(messages[i]);
    }
    Bytes session, firstHalf;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        session.insert(session.end(), kept[i].begin(), kept[i].end());
        if (i < kept.size() / 2)
            firstHalf.insert(firstHalf.end(), kept[i].begin(), kept[i].end());
    }
    const std::filesystem::path folder(argv[1]);
    std::filesystem::create_directories(folder);
    writeSeed(folder / "session", 63, session);
    writeSeed(folder / "session-small-chunks", 0, session);
    writeSeed(folder / "session-first-half", 17, firstHalf);

    // The sound on its own, short: AFMT, then an EAT! of 16 frames with its format and one
    // without, both stamped as phones stamp them.
    Bytes sound = build::sync(0x1, magic::kAfmt, 0x10, build::lpcmDescription());
    for (int i = 0; i < 2; ++i) {
        SampleBuffer sample;
        sample.outputPresentation = CmTime{std::int64_t{1024} * (i + 1), 48000, CmTime::kValid, 0};
        sample.data.assign(64, std::uint8_t(0x40 + i));
        sample.sampleCount = 16;
        sample.sampleSizes.push_back(4);
        if (i == 0) {
            FormatDescription format;
            format.mediaType = magic::kSound;
            format.audioDescription = build::lpcmDescription();
            sample.format = format;
        }
        ByteWriter payload;
        writeSampleBuffer(payload, sample);
        const Bytes eat = build::asyn(0x1, magic::kEat, payload.bytes());
        sound.insert(sound.end(), eat.begin(), eat.end());
    }
    writeSeed(folder / "sound", 7, sound);
    return 0;
}
