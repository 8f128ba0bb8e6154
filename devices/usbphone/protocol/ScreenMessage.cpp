/*
 * Translates between raw messages and structures in both directions. Incoming bytes go through
 * parseScreenMessage, which reads the header by kind and leaves the rest as a payload view;
 * parseClockRequest and parseSampleMessage then decode that payload. Outgoing messages are built
 * in layers: the specific builders prepare a payload where one is needed and hand it to asyn or
 * reply, which write the header and close the length. No state is kept here, so clock references
 * and correlation ids come from the caller.
 */
#include "devices/usbphone/protocol/ScreenMessage.h"

#include "devices/usbphone/protocol/FourCc.h"

#include <bit>

namespace usbphone {

// The returned payload points into `bytes`, so the message must not be used once that buffer is
// gone or changed. Reads are checked in groups: first the eight bytes common to all kinds, then
// the fields of the kind found.
Parsed<ScreenMessage> parseScreenMessage(std::span<const std::uint8_t> bytes)
{
    using Result = Parsed<ScreenMessage>;
    ByteReader in(bytes);
    const std::uint32_t length = in.u32();
    ScreenMessage message;
    message.kind = in.u32();
    if (!in.ok())
        return Result::failure("message shorter than its header");
    // The length counts its own four bytes, so a 16-byte PING says 16. A mismatch in either
    // direction is refused, because splitting a stream into messages has to happen before this
    // call.
    if (length != bytes.size())
        return Result::failure("message length field does not match its size");
    switch (message.kind) {
    case magic::kPing:
        // Consumed only to prove that the eight bytes are there; their values are not kept.
        in.u64();
        break;
    case magic::kSync:
        message.clockRef = in.u64();
        message.subtype = in.u32();
        message.correlationId = in.u64();
        break;
    case magic::kAsyn:
        message.clockRef = in.u64();
        message.subtype = in.u32();
        break;
    case magic::kReply:
        message.correlationId = in.u64();
        message.status = in.u32();
        break;
    default:
        return Result::failure("message of an unknown kind");
    }
    if (!in.ok())
        return Result::failure("message header cut short");
    message.payload = in.rest();
    return message;
}

// A successful CVRP result has its description set, and the engine dereferences it on that
// promise. For other subtypes it stays empty and bytes after the clock are ignored.
Parsed<ClockRequest> parseClockRequest(const ScreenMessage& message)
{
    using Result = Parsed<ClockRequest>;
    ByteReader in(message.payload);
    ClockRequest request;
    request.deviceClockRef = in.u64();
    if (!in.ok())
        return Result::failure("clock request without the phone's clock");
    if (message.subtype == magic::kCvrp) {
        auto description = parseDictionary(in.rest(), magic::kDict);
        if (!description)
            return Result::failure(description.error());
        request.description = std::move(*description);
    }
    return request;
}

// Looks only at the payload; the caller must already know from the subtype that this is a FEED or
// an EAT!.
Parsed<SampleBuffer> parseSampleMessage(const ScreenMessage& message)
{
    return parseSampleBuffer(message.payload);
}

// Null means either that the key is absent or that its value has another type. The result points
// into `description` and must not outlive it.
const FormatDescription* formatOf(const Dictionary& description)
{
    const Value* value = description.find(std::string("FormatDescription"));
    return value ? value->as<FormatDescription>() : nullptr;
}

namespace build {

namespace {
// The length is known only after the last payload byte, so this has to be the final step of a
// message. The atom is the one opened at offset 0.
Bytes finish(ByteWriter& out)
{
    out.closeAtom(0);
    return out.take();
}
} // namespace

Bytes ping()
{
    ByteWriter out;
    out.openAtom(magic::kPing);
    out.u32(0);
    out.u32(1);
    return finish(out);
}

Bytes sync(std::uint64_t clockRef, std::uint32_t subtype, std::uint64_t correlationId,
           std::span<const std::uint8_t> payload)
{
    ByteWriter out;
    out.openAtom(magic::kSync);
    out.u64(clockRef);
    out.u32(subtype);
    out.u64(correlationId);
    out.append(payload);
    return finish(out);
}

Bytes asyn(std::uint64_t clockRef, std::uint32_t subtype, std::span<const std::uint8_t> payload)
{
    ByteWriter out;
    out.openAtom(magic::kAsyn);
    out.u64(clockRef);
    out.u32(subtype);
    out.append(payload);
    return finish(out);
}

// The status is written as 0 for every reply; errorReply carries its number in the payload's
// dictionary instead.
Bytes reply(std::uint64_t correlationId, std::span<const std::uint8_t> payload)
{
    ByteWriter out;
    out.openAtom(magic::kReply);
    out.u64(correlationId);
    out.u32(0);
    out.append(payload);
    return finish(out);
}

// The message comes to 28 bytes: 8 of length and kind, 8 of correlation id, 4 of status and 8 of
// clock.
Bytes clockReply(std::uint64_t correlationId, std::uint64_t clockRef)
{
    ByteWriter payload;
    payload.u64(clockRef);
    return reply(correlationId, payload.bytes());
}

Bytes timeReply(std::uint64_t correlationId, const CmTime& time)
{
    ByteWriter payload;
    writeCmTime(payload, time);
    return reply(correlationId, payload.bytes());
}

Bytes skewReply(std::uint64_t correlationId, double skew)
{
    ByteWriter payload;
    payload.f64(skew);
    return reply(correlationId, payload.bytes());
}

// Four of the zero bytes are the status that reply() writes, so the payload adds just one more
// u32.
Bytes zeroReply(std::uint64_t correlationId)
{
    ByteWriter payload;
    payload.u32(0);
    return reply(correlationId, payload.bytes());
}

Bytes errorReply(std::uint64_t correlationId, std::int32_t error)
{
    Dictionary dictionary;
    dictionary.add(std::string("Error"), Value{Number::int32(error)});
    return reply(correlationId, serializeDictionary(dictionary, magic::kDict));
}

// The sizes go out as float64 although they arrive as integers; a double holds every uint32
// exactly.
Dictionary displayCapabilities(std::uint32_t width, std::uint32_t height)
{
    Dictionary size;
    size.add(std::string("Width"), Value{Number::float64(width)});
    size.add(std::string("Height"), Value{Number::float64(height)});
    Dictionary capabilities;
    capabilities.add(std::string("Valeria"), Value{true});
    capabilities.add(std::string("HEVCDecoderSupports444"), Value{true});
    // Recent phones wait for this one before they describe the stream.
    capabilities.add(std::string("H264DecoderSupports444"), Value{true});
    capabilities.add(std::string("DisplaySize"), Value{std::move(size)});
    return capabilities;
}

// Keep this in step with AudioFormat::isPlayable: the engine assumes this format when the phone
// describes none. The flags 12 are kSignedInteger + kPacked (4 + 8), and 4 bytes per frame are two
// channels of 16 bits.
Bytes lpcmDescription()
{
    ByteWriter out;
    out.f64(48000.0);
    out.u32(magic::kLpcm);
    out.u32(12); // signed integer, packed
    out.u32(4);  // bytes per packet
    out.u32(1);  // frames per packet
    out.u32(4);  // bytes per frame
    out.u32(2);  // channels
    out.u32(16); // bits per channel
    // Brings the description to its full 40 bytes: 8 for the rate and 8 × 4 for the other fields.
    out.u32(0);
    return out.take();
}

Bytes audioFormats()
{
    ByteWriter out;
    out.append(lpcmDescription());
    out.f64(48000.0); // the lowest and highest sample rate
    out.f64(48000.0);
    return out.take();
}

Dictionary audioCapabilities()
{
    // Phones refuse the nearest double to 0.073 (…e3); hosts send the next one up, which
    // prints as 0.07300000000000001.
    const double bufferAhead = std::bit_cast<double>(std::uint64_t{0x3fb2b020c49ba5e4});
    Dictionary capabilities;
    capabilities.add(std::string("BufferAheadInterval"), Value{Number::float64(bufferAhead)});
    capabilities.add(std::string("deviceUID"), Value{std::string("Valeria")});
    capabilities.add(std::string("ScreenLatency"), Value{Number::float64(0.04)});
    capabilities.add(std::string("formats"), Value{audioFormats()});
    capabilities.add(std::string("EDIDAC3Support"), Value{Number::int32(0)});
    capabilities.add(std::string("deviceName"), Value{std::string("Valeria")});
    return capabilities;
}

// The display messages carry kEmptyClockRef, whereas the audio ones name the phone's own clock,
// which the engine learns from CWPA.
Bytes hpd1(std::uint32_t width, std::uint32_t height)
{
    return asyn(kEmptyClockRef, magic::kHpd1,
                serializeDictionary(displayCapabilities(width, height), magic::kDict));
}

Bytes hpa1(std::uint64_t deviceAudioClockRef)
{
    return asyn(deviceAudioClockRef, magic::kHpa1,
                serializeDictionary(audioCapabilities(), magic::kDict));
}

Bytes need(std::uint64_t deviceVideoClockRef)
{
    return asyn(deviceVideoClockRef, magic::kNeed);
}
Bytes hpd0()
{
    return asyn(kEmptyClockRef, magic::kHpd0);
}
Bytes hpa0(std::uint64_t deviceAudioClockRef)
{
    return asyn(deviceAudioClockRef, magic::kHpa0);
}

} // namespace build

} // namespace usbphone
