#pragma once
// A CMSampleBuffer as FEED (video) and EAT! (audio) messages carry it.
#include "devices/usbphone/protocol/MediaValues.h"

namespace usbphone {

struct SampleTiming
{
    CmTime duration;
    CmTime presentation;
    CmTime decode;
    friend bool operator==(const SampleTiming&, const SampleTiming&) = default;
};

struct SampleBuffer
{
    CmTime outputPresentation;
    std::vector<SampleTiming> timings;
    Bytes data; // video: AVCC access unit (4-byte big-endian NAL lengths); audio: LPCM
    std::uint32_t sampleCount = 0;
    std::vector<std::uint32_t> sampleSizes;
    std::optional<FormatDescription> format; // sent with key frames and format changes
    std::optional<Dictionary> attachments;
    std::optional<Dictionary> sampleArray;

    // The presentation time of the first sample, else the output presentation time.
    CmTime presentationTime() const;
    friend bool operator==(const SampleBuffer&, const SampleBuffer&) = default;
};

// `atom` is the whole "sbuf" atom. Parts in an unexpected order are accepted; unknown parts are
// skipped; any part running past its parent is a failure.
Parsed<SampleBuffer> parseSampleBuffer(std::span<const std::uint8_t> atom);
void writeSampleBuffer(ByteWriter& out, const SampleBuffer& buffer);

} // namespace usbphone
