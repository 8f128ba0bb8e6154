#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// How a virtual phone lays out one frame in shared memory: the pixels (32-bit BGRA, rows of
// width × 4 bytes, no padding), then a trailer with the time the phone drew the frame. The
// shared-memory link carries bytes only, no buffer metadata; the trailer travels in the very
// block that holds the pixels, so it can never be paired with the wrong frame and costs no copy.
namespace VirtualPhoneFrame {

constexpr std::uint32_t kTrailerMagic = 0x31465a56; // "VZF1" in memory order
constexpr std::size_t kTrailerSize = 16;

struct Trailer
{
    std::uint32_t magic = kTrailerMagic;
    std::uint32_t sequence = 0;
    std::int64_t drawnTimeNs = 0; // CLOCK_MONOTONIC
};
static_assert(sizeof(Trailer) == kTrailerSize);

constexpr std::size_t pixelBytes(int width, int height)
{
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}
constexpr std::size_t blockBytes(int width, int height)
{
    return pixelBytes(width, height) + kTrailerSize;
}

inline void writeTrailer(std::uint8_t* block, int width, int height, const Trailer& trailer)
{
    std::memcpy(block + pixelBytes(width, height), &trailer, sizeof trailer);
}

// False when the block is not a frame of that size.
inline bool readTrailer(const std::uint8_t* block, std::size_t size, int width, int height,
                        Trailer& trailer)
{
    if (size != blockBytes(width, height))
        return false;
    std::memcpy(&trailer, block + pixelBytes(width, height), sizeof trailer);
    return trailer.magic == kTrailerMagic;
}

} // namespace VirtualPhoneFrame
