#pragma once
// Sequence parameter sets written bit by bit for any picture size, so that tests can give the
// readers of SPS what a phone could send without an encoder that goes that far.
#include "devices/usbphone/protocol/ByteIo.h"

namespace usbphone::test {

struct SpsFields
{
    std::uint32_t profile = 66; // 66 baseline; 100 high (with chroma format and scaling lists)
    std::uint64_t widthInMacroblocks = 74; // 1184 pixels
    std::uint64_t heightInMapUnits = 159;  // 2544 pixels
    bool framesOnly = true;
    int orderType = 2;
};

inline Bytes writeSps(const SpsFields& fields)
{
    std::vector<bool> bits;
    auto put = [&](std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i)
            bits.push_back((value >> i) & 1);
    };
    auto ue = [&](std::uint64_t value) {
        int length = 0;
        while ((value + 1) >> (length + 1))
            ++length;
        put(0, length);
        put(value + 1, length + 1);
    };
    put(fields.profile, 8);
    put(0, 8);  // constraints
    put(40, 8); // level 4.0
    ue(0);      // id
    if (fields.profile == 100) {
        ue(1); // 4:2:0
        ue(0); // 8-bit luma
        ue(0); // 8-bit chroma
        put(0, 1);
        put(1, 1); // scaling matrix: each list present, ended at once by a delta of -8
        for (int i = 0; i < 8; ++i) {
            put(1, 1);
            ue(16);
        }
    }
    ue(0); // largest frame number
    ue(std::uint64_t(fields.orderType));
    if (fields.orderType == 0)
        ue(0);
    if (fields.orderType == 1) {
        put(0, 1);
        ue(1); // offsets, as se(v)
        ue(2);
        ue(2); // a cycle of two
        ue(3);
        ue(4);
    }
    ue(1);     // reference frames
    put(0, 1); // no gaps
    ue(fields.widthInMacroblocks - 1);
    ue(fields.heightInMapUnits - 1);
    put(fields.framesOnly, 1);
    if (!fields.framesOnly)
        put(0, 1);
    put(1, 1); // direct 8x8 inference
    put(0, 1); // no cropping
    put(0, 1); // no VUI
    put(1, 1); // stop bit
    while (bits.size() % 8)
        bits.push_back(false);

    Bytes nal{0x67};
    int zeros = 0;
    for (std::size_t at = 0; at < bits.size(); at += 8) {
        std::uint8_t byte = 0;
        for (int i = 0; i < 8; ++i)
            byte = std::uint8_t(byte << 1 | bits[at + std::size_t(i)]);
        if (zeros >= 2 && byte <= 3) {
            nal.push_back(3); // emulation prevention
            zeros = 0;
        }
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

} // namespace usbphone::test
