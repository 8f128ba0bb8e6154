#pragma once

#include <QImage>

#include <cstdint>
#include <memory>

// One decoded video frame, 32-bit BGRA (B, G, R, A in memory), shared without copying.
// `owner` keeps the pixels alive: a mapped GStreamer buffer, or a QImage in tests.
struct VideoFrame
{
    const uchar* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    // When the source drew the frame, CLOCK_MONOTONIC nanoseconds; 0 when unknown.
    std::int64_t sourceTimeNs = 0;
    std::shared_ptr<const void> owner;

    // A view on the pixels, valid while this frame lives. No copy.
    QImage image() const { return QImage(data, width, height, stride, QImage::Format_RGB32); }
    QSize size() const { return QSize(width, height); }

    // A frame that owns a copy of `image`, for tests and benchmarks.
    static std::shared_ptr<const VideoFrame> fromImage(const QImage& image);
    // The same picture and time in memory of its own: no reference to the source's buffers
    // (a phone's shared memory) is kept.
    std::shared_ptr<const VideoFrame> detachedCopy() const;
};

using VideoFramePtr = std::shared_ptr<const VideoFrame>;
