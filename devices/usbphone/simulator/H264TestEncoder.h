#pragma once
// Encodes pictures into the H.264 a simulated phone sends: constrained baseline, no B-frames,
// one access unit per picture, converted to what the phone's FEED messages carry (AVCC access
// units, SPS and PPS apart). Tests may also build an EncodedVideo by hand.
#include "devices/usbphone/protocol/ByteIo.h"
#include "devices/usbphone/protocol/Parsed.h"

#include <QColor>
#include <QImage>
#include <QSize>

#include <optional>
#include <vector>

namespace usbphone {

struct EncodedAccessUnit
{
    Bytes avcc; // 4-byte big-endian NAL lengths
    bool isKeyFrame = false;
};

struct EncodedVideo
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes sps;
    Bytes pps;
    std::vector<EncodedAccessUnit> accessUnits; // the first one is a key frame
    // A key frame showing a white flash, sent at the timing marks of a phone that has them;
    // the stream then goes on from the next key frame.
    std::optional<std::size_t> flashUnit;
};

class H264TestEncoder
{
public:
    // One access unit per image (all of the first image's size); a key frame every
    // `keyFrameInterval` pictures. Needs GStreamer's x264enc.
    static Parsed<EncodedVideo> encode(const std::vector<QImage>& images,
                                       int keyFrameInterval = 30);
    // Pictures filled with one colour each, a simple pattern whose decoded colours are known.
    static std::vector<QImage> solidColours(QSize size, const std::vector<QColor>& colours);
};

} // namespace usbphone
