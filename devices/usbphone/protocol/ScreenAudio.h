#pragma once
// The phone's sound as the screen-capture protocol carries it: the AudioStreamBasicDescription
// of AFMT and of the first EAT!'s format description, the samples of each EAT!, and the SKEW
// answer measured from their arrival.
#include "devices/usbphone/protocol/MediaValues.h"

#include <cstdint>

namespace usbphone {

// An AudioStreamBasicDescription (40 bytes, little-endian).
struct AudioFormat
{
    static constexpr std::uint32_t kSignedInteger = 0x4;
    static constexpr std::uint32_t kPacked = 0x8;
    double sampleRate = 0;
    std::uint32_t formatId = 0;
    std::uint32_t flags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitsPerChannel = 0;

    // 48 kHz signed 16-bit packed interleaved stereo LPCM: what the host asks for and plays.
    bool isPlayable() const;
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};
Parsed<AudioFormat> parseAudioFormat(std::span<const std::uint8_t> description);

inline constexpr std::uint32_t kAudioRate = 48000;
inline constexpr std::uint32_t kAudioBytesPerFrame = 4; // S16LE, two channels

// One EAT!: interleaved S16LE stereo frames at 48 kHz.
struct ScreenAudio
{
    CmTime presentation;       // the phone's time of the first frame
    Bytes samples;             // whole frames only
    std::int64_t arrivalNs{0}; // monotonic time the message was read
    std::uint32_t frames() const { return std::uint32_t(samples.size() / kAudioBytesPerFrame); }
};

// SKEW's answer: ticks of the host's 48 kHz audio clock per second of the phone's clock, from
// `hostElapsedNs` of arrival time against `phoneFrames` received over it. 48000 until a
// second has been measured (arrival jitter would dominate), and bounded to ±2 %, beyond which
// it is a measuring fault rather than a clock.
double audioSkew(std::int64_t hostElapsedNs, std::int64_t phoneFrames);

} // namespace usbphone
