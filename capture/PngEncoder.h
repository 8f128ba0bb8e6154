#pragma once

#include "platform/gstreamer/VideoFrame.h"

#include <QByteArray>

#include <optional>

// How the PNG is compressed. The default was chosen with `bench_capture --sweep` on a
// phone-like screen: level 3 without row filters is 4× faster than QImage's PNG for a file
// about 1.2× its size; filtered rows (compared there through libspng) cost more time than they
// save in size. Rows are deflated in bands on every core.
struct PngOptions
{
    int compressionLevel = 3; // zlib level
};

// The whole frame as an 8-bit RGB PNG (the frames are opaque). Empty on failure.
std::optional<QByteArray> encodePng(const VideoFrame& frame, const PngOptions& options = {});
