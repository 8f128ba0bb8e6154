/*
 * Reads and repacks H.264 data without decoding pictures: the coded size from an SPS, the
 * parameter sets from an avcC record, and NAL units in length-prefixed or start-code framing.
 * parseSpsSize() has to consume the fields in order through BitReader, because those before the
 * size vary in length. The split functions return spans into the caller's buffer, which must
 * outlive them, while AvcConfig holds copies.
 */
#include "devices/usbphone/protocol/H264.h"

#include <optional>

namespace usbphone::h264 {

namespace {

// The bits of a NAL unit's payload with the emulation-prevention bytes (00 00 03) taken out;
// reading past the end gives nothing rather than zeros.
class BitReader
{
public:
    explicit BitReader(std::span<const std::uint8_t> nal)
    {
        int zeros = 0;
        for (std::uint8_t byte : nal) {
            // The bytes 00 00 03 01 become 00 00 01. The count restarts at the dropped byte, so
            // zeros on either side of it are not added together.
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            rbsp_.push_back(byte);
        }
    }

    std::optional<std::uint32_t> bits(int count)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= rbsp_.size() * 8)
                return std::nullopt;
            // Bits are taken from the highest of each byte down.
            value = (value << 1) | ((rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1);
            ++at_;
        }
        return value;
    }
    // Exp-Golomb, unsigned; values of more than 32 bits are no valid syntax element.
    std::optional<std::uint64_t> ue()
    {
        int leadingZeros = 0;
        for (;;) {
            auto bit = bits(1);
            if (!bit)
                return std::nullopt;
            if (*bit)
                break;
            // With at most 31 leading zeros the largest value is 2^32 - 2, and the rest fits the
            // 32 bits that bits() returns.
            if (++leadingZeros > 31)
                return std::nullopt;
        }
        auto rest = bits(leadingZeros);
        if (!rest)
            return std::nullopt;
        // The bits 00101 have two leading zeros and a rest of 01, so the value is 4 - 1 + 1 = 4. A
        // lone 1 bit has an empty rest and gives 0.
        return (std::uint64_t(1) << leadingZeros) - 1 + *rest;
    }
    // The signed form; only its length matters here.
    bool skipSe() { return ue().has_value(); }

private:
    Bytes rbsp_;
    std::size_t at_ = 0;
};

// Profiles whose SPS carries the chroma format, bit depths and scaling lists. A wrong answer here
// would shift every later field, the picture size included.
bool hasChromaFormat(std::uint32_t profile)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// Reads a list only to get past it. Once next becomes 0 the remaining entries take no bits, so the
// values must be tracked to know where the list ends.
bool skipScalingList(BitReader& in, int size)
{
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int i = 0; i < size; ++i) {
        if (next != 0) {
            auto code = in.ue();
            if (!code)
                return false;
            // se(v): 1, 2, 3, 4 … map to 1, -1, 2, -2 …
            const std::int64_t delta =
                *code % 2 ? std::int64_t((*code + 1) / 2) : -std::int64_t(*code / 2);
            // The remainder is brought into 0 to 255 even for a negative sum: last 8 and delta -10
            // give -2, then 254.
            next = ((last + delta) % 256 + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

} // namespace

Parsed<PictureSize> parseSpsSize(std::span<const std::uint8_t> sps)
{
    using Result = Parsed<PictureSize>;
    if (nalType(sps) != Sps)
        return Result::failure("not a sequence parameter set");
    BitReader in(sps.subspan(1));
    const auto profile = in.bits(8);
    if (!profile || !in.bits(16) || !in.ue()) // constraints, level; the set's id
        return Result::failure("SPS cut short");
    if (hasChromaFormat(*profile)) {
        const auto chromaFormat = in.ue();
        if (!chromaFormat || *chromaFormat > 3 || (*chromaFormat == 3 && !in.bits(1)))
            return Result::failure("SPS chroma format unreadable");
        // bit depths of luma and chroma, then the transform bypass flag
        if (!in.ue() || !in.ue() || !in.bits(1))
            return Result::failure("SPS cut short");
        const auto hasScalingMatrix = in.bits(1);
        if (!hasScalingMatrix)
            return Result::failure("SPS cut short");
        if (*hasScalingMatrix) {
            // Chroma format 3 (4:4:4) has four more 8x8 lists. The first six are 4x4 lists with 16
            // entries, the others have 64; an absent list is just its flag bit.
            const int lists = *chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                const auto present = in.bits(1);
                if (!present || (*present && !skipScalingList(in, i < 6 ? 16 : 64)))
                    return Result::failure("SPS scaling lists unreadable");
            }
        }
    }
    if (!in.ue()) // log2 of the largest frame number, less 4
        return Result::failure("SPS cut short");
    // Type 2 has no fields of its own, so neither branch below reads anything for it.
    const auto orderType = in.ue();
    if (!orderType || *orderType > 2)
        return Result::failure("SPS picture order type unreadable");
    if (*orderType == 0 && !in.ue())
        return Result::failure("SPS cut short");
    if (*orderType == 1) {
        if (!in.bits(1) || !in.skipSe() || !in.skipSe())
            return Result::failure("SPS cut short");
        const auto cycle = in.ue();
        // The limit also bounds the loop below on damaged input.
        if (!cycle || *cycle > 255)
            return Result::failure("SPS picture order cycle unreadable");
        for (std::uint64_t i = 0; i < *cycle; ++i)
            if (!in.skipSe())
                return Result::failure("SPS cut short");
    }
    // the number of reference frames, gaps allowed
    if (!in.ue() || !in.bits(1))
        return Result::failure("SPS cut short");
    // Both sizes are stored less one: 119 and 67 with frames only give 1920 x 1088, and so do 119
    // and 33 with fields, as 34 * 16 * 2 = 1088.
    const auto widthInMacroblocks = in.ue();
    const auto heightInMapUnits = in.ue();
    const auto framesOnly = in.bits(1);
    if (!widthInMacroblocks || !heightInMapUnits || !framesOnly)
        return Result::failure("SPS picture size unreadable");
    // Fields (not frames only) pair two map units into one macroblock row of each frame.
    return PictureSize{(*widthInMacroblocks + 1) * 16,
                       (*heightInMapUnits + 1) * 16 * (*framesOnly ? 1 : 2)};
}

Parsed<AvcConfig> parseAvcConfig(std::span<const std::uint8_t> record)
{
    // version, profile, compatibility, level, NAL length size, then a counted list of SPS
    // and a counted list of PPS, each with a big-endian 16-bit size.
    if (record.size() < 7 || record[0] != 1)
        return Parsed<AvcConfig>::failure("avcC record too short or of an unknown version");
    // The SPS count is at byte 5; both calls of readList move this same position on.
    std::size_t at = 5;
    // The first entry of one list; the SPS count has 3 reserved bits above it, the PPS count none.
    auto readList = [&](std::uint8_t countMask, Bytes& first) -> bool {
        if (at >= record.size())
            return false;
        const int count = record[at++] & countMask;
        for (int i = 0; i < count; ++i) {
            // The position never passes the end, so this subtraction cannot wrap around.
            if (record.size() - at < 2)
                return false;
            const std::size_t size = (std::size_t(record[at]) << 8) | record[at + 1];
            at += 2;
            if (record.size() - at < size)
                return false;
            // Later entries are not kept but are still stepped over, or the PPS list would be read
            // from the wrong place.
            if (i == 0)
                first.assign(record.begin() + std::ptrdiff_t(at),
                             record.begin() + std::ptrdiff_t(at + size));
            at += size;
        }
        return true;
    };
    AvcConfig config;
    // The order matters: the PPS list starts where the SPS list ended.
    if (!readList(0x1f, config.sps) || !readList(0xff, config.pps))
        return Parsed<AvcConfig>::failure("avcC parameter sets run past the record");
    if (config.sps.empty() || config.pps.empty())
        return Parsed<AvcConfig>::failure("avcC record without SPS or PPS");
    return config;
}

// Writes a record with one SPS and one PPS. Profile, compatibility and level are bytes 1 to 3 of
// the SPS, with fixed values where it is too short. The low two bits of 0xff are the NAL length
// size less one, so 4 bytes as appendAvcc() writes; the low five bits of 0xe1 count one SPS.
Bytes buildAvcConfig(const Bytes& sps, const Bytes& pps)
{
    Bytes record{1,
                 sps.size() > 1 ? sps[1] : std::uint8_t(66),
                 sps.size() > 2 ? sps[2] : std::uint8_t(0),
                 sps.size() > 3 ? sps[3] : std::uint8_t(30),
                 0xff,
                 0xe1};
    // The size field has 16 bits, so each parameter set must be shorter than 65536 bytes.
    record.push_back(std::uint8_t(sps.size() >> 8));
    record.push_back(std::uint8_t(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    record.push_back(std::uint8_t(pps.size() >> 8));
    record.push_back(std::uint8_t(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

Parsed<std::vector<std::span<const std::uint8_t>>> splitAvcc(std::span<const std::uint8_t> data)
{
    std::vector<std::span<const std::uint8_t>> nals;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4)
            return decltype(splitAvcc(data))::failure("NAL length cut short");
        const std::size_t size = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                 (std::size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        // An empty unit is refused too, and one bad length fails the whole sample, since the start
        // of the next unit depends on it. Empty data gives an empty list.
        if (size == 0 || data.size() - at < size)
            return decltype(splitAvcc(data))::failure("NAL unit runs past the sample");
        nals.push_back(data.subspan(at, size));
        at += size;
    }
    return nals;
}

std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> data)
{
    std::vector<std::span<const std::uint8_t>> nals;
    auto startCodeAt = [&](std::size_t i) {
        return i + 3 <= data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1;
    };
    std::size_t i = 0;
    // Marks that no start code has been seen yet; bytes before the first one belong to no unit and
    // are dropped.
    std::size_t nalStart = std::size_t(-1);
    while (i < data.size()) {
        if (startCodeAt(i)) {
            if (nalStart != std::size_t(-1)) {
                std::size_t end = i;
                // In 00 00 00 01 67 AA 00 00 00 01 68 the second code is found at index 7, and the
                // zero at index 6 is cut, leaving 67 AA. A NAL unit does not end in a zero byte,
                // so none of its own data is lost.
                while (end > nalStart && data[end - 1] == 0) // trailing zero of a 4-byte code
                    --end;
                // Two start codes in a row enclose nothing and add no unit.
                if (end > nalStart)
                    nals.push_back(data.subspan(nalStart, end - nalStart));
            }
            i += 3;
            nalStart = i;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end of the data, with any zeros there kept.
    if (nalStart != std::size_t(-1) && nalStart < data.size())
        nals.push_back(data.subspan(nalStart));
    return nals;
}

void appendAnnexB(Bytes& out, std::span<const std::uint8_t> nal)
{
    static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), nal.begin(), nal.end());
}

void appendAvcc(Bytes& out, std::span<const std::uint8_t> nal)
{
    const auto size = std::uint32_t(nal.size());
    // Highest byte first, the order in which splitAvcc() reads the length.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(size >> shift));
    out.insert(out.end(), nal.begin(), nal.end());
}

} // namespace usbphone::h264
