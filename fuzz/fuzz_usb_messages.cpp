// Feeds arbitrary bytes to the USB screen-capture message parsers: as one message (its length
// field made to agree, so the payload parsers are reached), through the payload parsers on their
// own, and as a stream cut into chunks into the host engine after a well-formed PING, its
// pictures' and sounds' times on to the sound's timeline. Anything
// that parses must serialise into something that parses again; the sanitizers catch the rest.

#include "devices/usbphone/protocol/AvSync.h"
#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"
#include "devices/usbphone/protocol/MessageFramer.h"
#include "devices/usbphone/protocol/ScreenMessage.h"
#include "devices/usbphone/protocol/ScreenProtocolEngine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace usbphone;

namespace {

void checkDictionary(std::span<const std::uint8_t> bytes, std::uint32_t atomMagic)
{
    auto parsed = parseDictionary(bytes, atomMagic);
    if (!parsed)
        return;
    const Bytes again = serializeDictionary(*parsed, atomMagic);
    if (!parseDictionary(again, atomMagic))
        std::abort();
}

void checkMessage(std::span<const std::uint8_t> bytes)
{
    auto message = parseScreenMessage(bytes);
    if (!message)
        return;
    if (message->kind == magic::kSync &&
        (message->subtype == magic::kCwpa || message->subtype == magic::kCvrp))
        (void)parseClockRequest(*message);
    if (auto sample = parseSampleMessage(*message)) {
        ByteWriter out;
        writeSampleBuffer(out, *sample);
        if (!parseSampleBuffer(out.bytes()))
            std::abort();
    }
    checkDictionary(message->payload, magic::kDict);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const std::uint8_t> input(data, size);

    // As one message whose length field agrees with its size.
    if (size >= 8) {
        Bytes message(input.begin(), input.end());
        for (int i = 0; i < 4; ++i)
            message[i] = std::uint8_t(size >> (8 * i));
        checkMessage(message);
    }
    checkDictionary(input, magic::kDict);
    if (auto format = parseFormatDescription(input)) {
        if (auto record = format->avcConfigRecord())
            (void)h264::parseAvcConfig(*record);
    }
    if (auto sound = parseAudioFormat(input))
        (void)sound->isPlayable();
    (void)h264::splitAvcc(input);
    (void)h264::splitAnnexB(input);

    // As a stream into the engine, in chunks whose sizes the first byte chooses; at most 64 of
    // them, so that a whole session (its seeds are one) costs no more than a short input.
    ScreenProtocolEngine engine;
    AvSync sync; // sound and picture times as the phone wrote them, however wild
    DriftResampler resampler;
    std::vector<std::int16_t> resampled;
    std::chrono::nanoseconds now{1'000'000'000};
    engine.start(now);
    engine.receive(build::ping(), now);
    const std::size_t chunk = std::max<std::size_t>(size ? 1 + data[0] % 64 : 1, size / 64);
    for (std::size_t at = 0; at < size && !engine.isFinished(); at += chunk) {
        now += std::chrono::milliseconds(1);
        engine.receive(input.subspan(at, std::min(chunk, size - at)), now);
        for (const auto& out : engine.takeOutgoing())
            if (!parseScreenMessage(out))
                std::abort(); // what we send must always be well-formed
        for (auto& event : engine.takeEvents()) {
            if (auto* frame = std::get_if<ScreenFrame>(&event)) {
                sync.videoArrived(frame->presentationNs, now.count());
            } else if (auto* audio = std::get_if<ScreenAudio>(&event)) {
                if (audio->samples.size() % kAudioBytesPerFrame != 0 || audio->frames() == 0)
                    std::abort(); // whole frames only
                const AudioChunkPlan plan =
                    sync.audioArrived(audio->presentation.nanoseconds().value_or(0),
                                      audio->frames(), audio->arrivalNs, now.count());
                if (plan.play) {
                    std::vector<std::int16_t> frames(audio->samples.size() / 2);
                    std::memcpy(frames.data(), audio->samples.data(), audio->samples.size());
                    resampled.clear();
                    resampler.process(frames, plan.ratio, resampled);
                }
            }
        }
    }
    engine.requestStop(now);
    engine.tick(now + std::chrono::seconds(10));
    if (!engine.isFinished())
        std::abort(); // a stop always ends within its bound
    return 0;
}
