#pragma once

#include <QImage>

#include <cstdint>
#include <memory>

// How a frame's pixels lie in memory: as its source gave them, so that RGB is made only where
// it is needed, at the size it is needed at.
enum class PixelLayout : std::uint8_t
{
    Bgrx, // one plane, 32 bits a pixel: B, G, R, then alpha or padding
    I420, // Y plane, then U and V planes at half width and height
    Nv12, // Y plane, then one plane of interleaved U, V at half width and height
};

// How YUV becomes RGB: the luma weights of red and blue (BT.709: 0.2126, 0.0722; BT.601:
// 0.299, 0.114) and whether the samples use the whole 0–255 range or video's 16–235.
struct YuvColours
{
    double kr = 0.2126;
    double kb = 0.0722;
    bool fullRange = false;

    bool operator==(const YuvColours&) const = default;
};

// One decoded video frame, shared without copying. `owner` keeps the pixels alive: a mapped
// GStreamer buffer, or an image or plane copies of our own.
struct VideoFrame
{
    PixelLayout layout = PixelLayout::Bgrx;
    // Plane 0; `planes`/`strides` hold every plane (1 for Bgrx, 3 for I420, 2 for Nv12).
    const uchar* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    const uchar* planes[3] = {};
    int strides[3] = {};
    YuvColours colours;
    // When the source drew the frame, CLOCK_MONOTONIC nanoseconds; 0 when unknown.
    std::int64_t sourceTimeNs = 0;
    std::shared_ptr<const void> owner;

    bool isRgb() const { return layout == PixelLayout::Bgrx; }
    // A view on the pixels of an RGB frame, valid while this frame lives. No copy.
    QImage image() const { return QImage(data, width, height, stride, QImage::Format_RGB32); }
    // The whole frame as RGB: a view when it already is, a conversion otherwise.
    QImage toImage() const;
    QSize size() const { return QSize(width, height); }

    // A frame that owns a copy of `image`, for tests and benchmarks.
    static std::shared_ptr<const VideoFrame> fromImage(const QImage& image);
    // The same picture and time in memory of its own: no reference to the source's buffers
    // (a phone's shared memory) is kept. Held in RGB: it is kept only for screenshots.
    std::shared_ptr<const VideoFrame> detachedCopy() const;
};

using VideoFramePtr = std::shared_ptr<const VideoFrame>;
