// Feeds arbitrary bytes to the USB screen-capture message parsers: as one message (its length
// field made to agree, so the payload parsers are reached), through the payload parsers on their
// own, and as a stream cut into chunks into the host engine after a well-formed PING. Anything
// that parses must serialise into something that parses again; the sanitizers catch the rest.

#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"
#include "devices/usbphone/protocol/MessageFramer.h"
#include "devices/usbphone/protocol/ScreenMessage.h"
#include "devices/usbphone/protocol/ScreenProtocolEngine.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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
    (void)h264::splitAvcc(input);
    (void)h264::splitAnnexB(input);

    // As a stream into the engine, in chunks whose sizes the first byte chooses; at most 64 of
    // them, so that a whole session (its seeds are one) costs no more than a short input.
    ScreenProtocolEngine engine;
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
        (void)engine.takeEvents();
    }
    engine.requestStop(now);
    engine.tick(now + std::chrono::seconds(10));
    if (!engine.isFinished())
        std::abort(); // a stop always ends within its bound
    return 0;
}
