#pragma once
// H.264 framing helpers: the avcC configuration record, length-prefixed (AVCC) access units
// as the phone sends them and Annex-B start-code streams as decoders and encoders use them.
#include "devices/usbphone/protocol/ByteIo.h"
#include "devices/usbphone/protocol/Parsed.h"

#include <span>
#include <vector>

namespace usbphone::h264 {

enum NalType : int
{
    Slice = 1,
    Idr = 5,
    Sei = 6,
    Sps = 7,
    Pps = 8,
    AccessUnitDelimiter = 9
};
inline int nalType(std::span<const std::uint8_t> nal)
{
    return nal.empty() ? -1 : nal[0] & 0x1f;
}

struct AvcConfig
{
    Bytes sps; // the first sequence parameter set
    Bytes pps; // the first picture parameter set
};
Parsed<AvcConfig> parseAvcConfig(std::span<const std::uint8_t> record);
Bytes buildAvcConfig(const Bytes& sps, const Bytes& pps);

// The size of the pictures a sequence parameter set (a whole NAL unit, header included)
// describes, as a decoder allocates them: whole macroblocks, before cropping.
struct PictureSize
{
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};
Parsed<PictureSize> parseSpsSize(std::span<const std::uint8_t> sps);

// The NAL units of an access unit made of 4-byte big-endian lengths, each followed by its NAL.
Parsed<std::vector<std::span<const std::uint8_t>>> splitAvcc(std::span<const std::uint8_t> data);
// The NAL units between start codes (00 00 01 or 00 00 00 01).
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> data);

void appendAnnexB(Bytes& out, std::span<const std::uint8_t> nal);
void appendAvcc(Bytes& out, std::span<const std::uint8_t> nal);

} // namespace usbphone::h264
