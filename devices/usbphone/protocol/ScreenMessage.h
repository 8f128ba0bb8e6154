#pragma once
// The messages of the screen-capture interface: `u32 length (itself included) | u32 kind | …`.
//   PING: 8 bytes of header fields, sent by the phone first and echoed by the host.
//   SYNC: u64 clock ref | u32 subtype | u64 correlation id | payload; needs a RPLY.
//   ASYN: u64 clock ref | u32 subtype | payload; no reply.
//   RPLY: u64 correlation id | u32 status (0) | payload.
#include "devices/usbphone/protocol/MediaValues.h"
#include "devices/usbphone/protocol/SampleBuffer.h"

namespace usbphone {

struct ScreenMessage
{
    std::uint32_t kind = 0;                // magic::kPing, Sync, Asyn or Reply
    std::uint64_t clockRef = 0;            // SYNC, ASYN
    std::uint32_t subtype = 0;             // SYNC, ASYN
    std::uint64_t correlationId = 0;       // SYNC, RPLY
    std::uint32_t status = 0;              // RPLY
    std::span<const std::uint8_t> payload; // a view into the parsed bytes
};

// Messages longer than this are refused: no real one comes near it, and a corrupt length
// must not make us buffer without end.
inline constexpr std::size_t kMaxMessageSize = std::size_t{16} * 1024 * 1024;

// `bytes` must be exactly one message.
Parsed<ScreenMessage> parseScreenMessage(std::span<const std::uint8_t> bytes);

// Payloads of the messages the host acts on.
struct ClockRequest // CWPA, CVRP: the phone's clock, and for CVRP the stream's description
{
    std::uint64_t deviceClockRef = 0;
    std::optional<Dictionary> description;
};
Parsed<ClockRequest> parseClockRequest(const ScreenMessage& message);
// FEED, EAT!: one sample buffer.
Parsed<SampleBuffer> parseSampleMessage(const ScreenMessage& message);
// The "FormatDescription" of a CVRP description.
const FormatDescription* formatOf(const Dictionary& description);

namespace build {
Bytes ping();
Bytes sync(std::uint64_t clockRef, std::uint32_t subtype, std::uint64_t correlationId,
           std::span<const std::uint8_t> payload = {});
Bytes asyn(std::uint64_t clockRef, std::uint32_t subtype,
           std::span<const std::uint8_t> payload = {});
Bytes reply(std::uint64_t correlationId, std::span<const std::uint8_t> payload = {});

Bytes clockReply(std::uint64_t correlationId, std::uint64_t clockRef);
Bytes timeReply(std::uint64_t correlationId, const CmTime& time);
Bytes skewReply(std::uint64_t correlationId, double skew);
Bytes zeroReply(std::uint64_t correlationId); // OG, STOP: 8 zero bytes after the id
Bytes errorReply(std::uint64_t correlationId, std::int32_t error); // AFMT: {"Error": n}

// The host's capabilities (HPD1) and audio set-up (HPA1).
Dictionary displayCapabilities(std::uint32_t width, std::uint32_t height);
Dictionary audioCapabilities();
Bytes hpd1(std::uint32_t width, std::uint32_t height);
Bytes hpa1(std::uint64_t deviceAudioClockRef);
Bytes need(std::uint64_t deviceVideoClockRef);
Bytes hpd0();
Bytes hpa0(std::uint64_t deviceAudioClockRef);

// The 40-byte AudioStreamBasicDescription of 48 kHz 16-bit stereo LPCM.
Bytes lpcmDescription();
// HPA1's "formats": that description followed by its sample-rate range (two float64), 56 bytes.
Bytes audioFormats();
} // namespace build

} // namespace usbphone
