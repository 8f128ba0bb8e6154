/*
 * Decodes the phone's sound descriptions, decides whether that sound can be played, and turns
 * arrival time against a frame count into the rate SKEW asks for. The functions share no state:
 * the caller picks the description that applies and does the counting.
 */
#include "devices/usbphone/protocol/ScreenAudio.h"

#include "devices/usbphone/protocol/FourCc.h"

#include <algorithm>

namespace usbphone {

namespace {
constexpr std::size_t kDescriptionSize = 40;
constexpr std::int64_t kMinimumMeasureNs = 1'000'000'000;
constexpr double kMaxSkewRatio = 0.02;
} // namespace

bool AudioFormat::isPlayable() const
{
    return sampleRate == double(kAudioRate) && formatId == magic::kLpcm &&
           (flags & kSignedInteger) && (flags & kPacked) && channels == 2 && bitsPerChannel == 16 &&
           bytesPerFrame == kAudioBytesPerFrame && framesPerPacket == 1;
}

Parsed<AudioFormat> parseAudioFormat(std::span<const std::uint8_t> description)
{
    // The exact size check covers all the reads below: they take 8 + 7 × 4 = 36 bytes and leave
    // the last four unread.
    if (description.size() != kDescriptionSize)
        return Parsed<AudioFormat>::failure("sound description of " +
                                            std::to_string(description.size()) + " bytes");
    ByteReader in(description);
    AudioFormat format;
    format.sampleRate = in.f64();
    format.formatId = in.u32();
    format.flags = in.u32();
    format.bytesPerPacket = in.u32();
    format.framesPerPacket = in.u32();
    format.bytesPerFrame = in.u32();
    format.channels = in.u32();
    format.bitsPerChannel = in.u32();
    return format;
}

double audioSkew(std::int64_t hostElapsedNs, std::int64_t phoneFrames)
{
    constexpr double rate = kAudioRate;
    if (hostElapsedNs < kMinimumMeasureNs || phoneFrames <= 0)
        return rate;
    // Host ticks elapsed, per second of phone time elapsed.
    const double hostTicks = double(hostElapsedNs) * rate / 1e9;
    const double phoneSeconds = double(phoneFrames) / rate;
    // Example: 480480 frames over 10 s of host time are 10.01 phone seconds, so the answer is
    // 480000 / 10.01 ≈ 47952. Results stay within 47040 to 48960.
    return std::clamp(hostTicks / phoneSeconds, rate * (1 - kMaxSkewRatio),
                      rate * (1 + kMaxSkewRatio));
}

} // namespace usbphone
