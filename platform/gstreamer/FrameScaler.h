#pragma once

#include "platform/gstreamer/VideoFrame.h"

#include <QImage>
#include <QSize>

#include <cstdint>
#include <optional>
#include <vector>

// How the vector path across a row fetches the samples of one group of eight shown pixels,
// worked out once by FrameScaler: four 16-byte loads of the blended row, put in place by
// byte shuffles.
struct FrameScalerGroup
{
    // Each load's start in the blended row, in 16-bit samples: the loads for pixels 0-1, 4-5
    // (the first register's two lanes), then 2-3, 6-7 (the second's).
    std::int32_t lumaStart[4];
    std::int32_t chromaStart[4];
    // What each register's bytes become (0x80: zero): each pixel's two luma samples side by
    // side, in pixel order once both registers are joined; and U, V pairs ordered for the
    // multiply-adds (both U pairs of a lane, then both V pairs).
    std::uint8_t lumaShuffle[2][32];
    std::uint8_t chromaShuffle[2][32];
};

// A YUV frame (I420, NV12) as RGB32 at any size, in one pass: each shown pixel blends the four
// nearest luma and chroma samples (bilinear, as QPainter's smooth scaling does) and is
// converted once. Only the shown pixels are converted, so showing a 1170 × 2532 frame in a
// window a ninth of its area costs a ninth of a full conversion. At the frame's own size it is
// the plain conversion (chroma interpolated), which screenshots use.
//
// A scaler is set up for frames of one shape (size, layout, colours) shown at one size, and
// then serves every frame of that shape: the preview keeps one while the phone streams.
class FrameScaler
{
public:
    FrameScaler(const VideoFrame& shape, QSize size);

    // Whether `frame` shown at `size` is what this scaler was set up for.
    bool fits(const VideoFrame& frame, QSize size) const;

    // Rows [first, last) of `frame` scaled, 32 bits a pixel (0xffRRGGBB), `stride` bytes
    // apart. `frame` must fit. Not thread-safe: one scaler per thread.
    void scaleRows(const VideoFrame& frame, int first, int last, uchar* out, qsizetype stride);

    // The whole of `frame` scaled into `image`, which is remade only when it is not an RGB32
    // image of the scaler's size that it alone holds.
    void scale(const VideoFrame& frame, QImage& image);

private:
    struct Tap
    {
        int first = 0;  // the sample before the pixel's centre
        int second = 0; // the one after it (the same at an edge)
        int weight = 0; // of `second`, in 256ths
    };
    static std::vector<Tap> taps(int shown, int source);
    void setUpGroups();
    // The blended rows, scaled horizontally and converted into one row of the picture.
    void convertRow(std::uint32_t* pixel);

    int width_ = 0;
    int height_ = 0;
    PixelLayout layout_;
    YuvColours colours_;
    QSize size_;
    int chromaWidth_ = 0;
    int chromaHeight_ = 0;
    std::vector<Tap> lumaColumns_, lumaRows_, chromaColumns_, chromaRows_;
    // The column taps as the vector path loads them: each pixel's first sample, and both
    // weights in one word (the first's in the low half), matching the two samples that lie
    // side by side in a blended row.
    std::vector<std::int32_t> lumaFirst_, chromaFirst_;
    std::vector<std::uint32_t> lumaWeights_, chromaWeights_;
    // For the vector path: the shuffles of each group of eight, and whether every group's luma
    // (chroma) samples can be fetched by them.
    std::vector<FrameScalerGroup> groups_;
    bool lumaShuffles_ = false;
    bool chromaShuffles_ = false;
    // Rows blended vertically, in 256ths: luma, and U, V pairs (I420's planes interleaved).
    // Eight samples longer than the rows, so that loads of the last samples stay whole.
    std::vector<std::uint16_t> luma_, chroma_;
    // One shown row's luma and chroma, before conversion.
    std::vector<std::int32_t> shownLuma_, shownU_, shownV_;
    // YUV → RGB in 16.16 fixed point.
    std::int32_t lumaOffset_ = 0, lumaScale_ = 0, redV_ = 0, greenU_ = 0, greenV_ = 0, blueU_ = 0;
};

// The frame at `size` as an RGB32 image (RGB frames through scaledRgb).
QImage scaledFrame(const VideoFrame& frame, QSize size);

// Frame after frame as pictures of one size: RGB frames through scaledRgb, YUV ones through one
// FrameScaler, kept while they keep their shape. Not thread-safe.
class PictureScaler
{
public:
    // `frame` at `pixels`, with that device pixel ratio, into `picture`, which is written over
    // when it already has that size and nobody else holds it.
    void scale(const VideoFrame& frame, QSize pixels, qreal devicePixelRatio, QImage& picture);
    void reset() { scaler_.reset(); }

private:
    std::optional<FrameScaler> scaler_;
};
