#pragma once

#include "platform/VideoFrame.h"

#include <QByteArray>

#include <optional>

// How the PNG is compressed; the defaults were chosen by bench_capture.
struct PngOptions
{
    int compressionLevel = 3; // zlib level
    int filters = -1;         // libspng filter choice mask; -1 for the default below
};

// The whole frame as an 8-bit RGB PNG (the frames are opaque). Empty on failure.
std::optional<QByteArray> encodePng(const VideoFrame& frame, const PngOptions& options = {});
