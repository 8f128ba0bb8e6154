#include "devices/usbphone/protocol/H264.h"

namespace usbphone::h264 {

Parsed<AvcConfig> parseAvcConfig(std::span<const std::uint8_t> record)
{
    // version, profile, compatibility, level, NAL length size, then a counted list of SPS
    // and a counted list of PPS, each with a big-endian 16-bit size.
    if (record.size() < 7 || record[0] != 1)
        return Parsed<AvcConfig>::failure("avcC record too short or of an unknown version");
    std::size_t at = 5;
    // The first entry of one list; the SPS count has 3 reserved bits above it, the PPS count none.
    auto readList = [&](std::uint8_t countMask, Bytes& first) -> bool {
        if (at >= record.size())
            return false;
        const int count = record[at++] & countMask;
        for (int i = 0; i < count; ++i) {
            if (record.size() - at < 2)
                return false;
            const std::size_t size = (std::size_t(record[at]) << 8) | record[at + 1];
            at += 2;
            if (record.size() - at < size)
                return false;
            if (i == 0)
                first.assign(record.begin() + std::ptrdiff_t(at),
                             record.begin() + std::ptrdiff_t(at + size));
            at += size;
        }
        return true;
    };
    AvcConfig config;
    if (!readList(0x1f, config.sps) || !readList(0xff, config.pps))
        return Parsed<AvcConfig>::failure("avcC parameter sets run past the record");
    if (config.sps.empty() || config.pps.empty())
        return Parsed<AvcConfig>::failure("avcC record without SPS or PPS");
    return config;
}

Bytes buildAvcConfig(const Bytes& sps, const Bytes& pps)
{
    Bytes record{1,
                 sps.size() > 1 ? sps[1] : std::uint8_t(66),
                 sps.size() > 2 ? sps[2] : std::uint8_t(0),
                 sps.size() > 3 ? sps[3] : std::uint8_t(30),
                 0xff,
                 0xe1};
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
    std::size_t nalStart = std::size_t(-1);
    while (i < data.size()) {
        if (startCodeAt(i)) {
            if (nalStart != std::size_t(-1)) {
                std::size_t end = i;
                while (end > nalStart && data[end - 1] == 0) // trailing zero of a 4-byte code
                    --end;
                if (end > nalStart)
                    nals.push_back(data.subspan(nalStart, end - nalStart));
            }
            i += 3;
            nalStart = i;
        } else {
            ++i;
        }
    }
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
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(size >> shift));
    out.insert(out.end(), nal.begin(), nal.end());
}

} // namespace usbphone::h264
