#include "platform/gstreamer/FrameScaler.h"
#include "platform/gstreamer/RgbScaler.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace {

std::int32_t fixed(double value)
{
    return std::int32_t(std::lround(value * 65536.0));
}

inline std::uint32_t blend(const std::uint16_t* row, int first, int second, int weight)
{
    // Two vertical blends in 256ths, blended again: 65536ths.
    return std::uint32_t(row[first]) * std::uint32_t(256 - weight) +
           std::uint32_t(row[second]) * std::uint32_t(weight);
}

inline std::uint32_t clampByte(std::int32_t value)
{
    return std::uint32_t(std::clamp(value, 0, 255));
}

// Blends rows `a` and `b` (`count` samples, `step` bytes apart in them) into `out`, in 256ths.
void blendRows(const uchar* a, const uchar* b, int weight, int count, std::uint16_t* out)
{
    const std::uint16_t wa = std::uint16_t(256 - weight);
    const std::uint16_t wb = std::uint16_t(weight);
    for (int i = 0; i < count; ++i)
        out[i] = std::uint16_t(a[i] * wa + b[i] * wb);
}

struct Coefficients
{
    std::int32_t lumaOffset, lumaScale, redV, greenU, greenV, blueU;
};

// Straight arithmetic over arrays, vectorised by the compiler; cloned for AVX2, whose 32-bit
// multiplies and clamps the x86-64 baseline lacks (chosen once, when the program loads).
#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void convertPixels(const std::int32_t* __restrict ys, const std::int32_t* __restrict us,
                   const std::int32_t* __restrict vs, int width, Coefficients k,
                   std::uint32_t* __restrict pixel)
{
    for (int x = 0; x < width; ++x) {
        const std::int32_t scaled = (ys[x] - k.lumaOffset) * k.lumaScale + 32768;
        const std::int32_t cu = us[x] - 128;
        const std::int32_t cv = vs[x] - 128;
        const std::uint32_t r = clampByte((scaled + k.redV * cv) >> 16);
        const std::uint32_t g = clampByte((scaled - k.greenU * cu - k.greenV * cv) >> 16);
        const std::uint32_t b = clampByte((scaled + k.blueU * cu) >> 16);
        pixel[x] = 0xff000000u | (r << 16) | (g << 8) | b;
    }
}

} // namespace

std::vector<FrameScaler::Tap> FrameScaler::taps(int shown, int source)
{
    std::vector<Tap> result(std::size_t(std::max(shown, 0)));
    for (int n = 0; n < shown; ++n) {
        // The shown pixel's centre in source samples, in 256ths, minus half a sample.
        const std::int64_t position =
            (std::int64_t(2 * n + 1) * source * 256) / (std::int64_t(2) * shown) - 128;
        Tap& tap = result[std::size_t(n)];
        if (position <= 0) {
            tap = {0, 0, 0};
        } else {
            tap.first = int(position >> 8);
            tap.weight = int(position & 255);
            tap.second = std::min(tap.first + 1, source - 1);
            if (tap.first >= source - 1)
                tap = {source - 1, source - 1, 0};
        }
    }
    return result;
}

FrameScaler::FrameScaler(const VideoFrame& frame, QSize size)
    : frame_(frame), size_(size), chromaWidth_((frame.width + 1) / 2),
      chromaHeight_((frame.height + 1) / 2)
{
    Q_ASSERT(!frame.isRgb());
    lumaColumns_ = taps(size.width(), frame.width);
    lumaRows_ = taps(size.height(), frame.height);
    chromaColumns_ = taps(size.width(), chromaWidth_);
    chromaRows_ = taps(size.height(), chromaHeight_);
    luma_.resize(std::size_t(frame.width));
    shownLuma_.resize(std::size_t(size.width()));
    shownU_.resize(std::size_t(size.width()));
    shownV_.resize(std::size_t(size.width()));
    if (frame.layout == PixelLayout::Nv12) {
        chromaU_.resize(std::size_t(chromaWidth_) * 2);
    } else {
        chromaU_.resize(std::size_t(chromaWidth_));
        chromaV_.resize(std::size_t(chromaWidth_));
    }

    const YuvColours& c = frame.colours;
    const double kg = 1.0 - c.kr - c.kb;
    const double lumaScale = c.fullRange ? 1.0 : 255.0 / 219.0;
    const double chromaScale = c.fullRange ? 1.0 : 255.0 / 224.0;
    lumaOffset_ = c.fullRange ? 0 : 16;
    lumaScale_ = fixed(lumaScale);
    redV_ = fixed(2.0 * (1.0 - c.kr) * chromaScale);
    greenU_ = fixed(2.0 * c.kb * (1.0 - c.kb) / kg * chromaScale);
    greenV_ = fixed(2.0 * c.kr * (1.0 - c.kr) / kg * chromaScale);
    blueU_ = fixed(2.0 * (1.0 - c.kb) * chromaScale);
}

void FrameScaler::scaleRows(int first, int last, uchar* out, qsizetype stride)
{
    const bool nv12 = frame_.layout == PixelLayout::Nv12;
    for (int y = first; y < last; ++y, out += stride) {
        const Tap& lumaRow = lumaRows_[std::size_t(y)];
        const uchar* luma = frame_.planes[0];
        const qsizetype lumaStride = frame_.strides[0];
        blendRows(luma + lumaRow.first * lumaStride, luma + lumaRow.second * lumaStride,
                  lumaRow.weight, frame_.width, luma_.data());
        const Tap& chromaRow = chromaRows_[std::size_t(y)];
        if (nv12) {
            const uchar* uv = frame_.planes[1];
            const qsizetype uvStride = frame_.strides[1];
            blendRows(uv + chromaRow.first * uvStride, uv + chromaRow.second * uvStride,
                      chromaRow.weight, chromaWidth_ * 2, chromaU_.data());
            convertRow<true>(reinterpret_cast<std::uint32_t*>(out));
        } else {
            for (int plane = 1; plane <= 2; ++plane) {
                const uchar* c = frame_.planes[plane];
                const qsizetype cStride = frame_.strides[plane];
                blendRows(c + chromaRow.first * cStride, c + chromaRow.second * cStride,
                          chromaRow.weight, chromaWidth_,
                          plane == 1 ? chromaU_.data() : chromaV_.data());
            }
            convertRow<false>(reinterpret_cast<std::uint32_t*>(out));
        }
    }
}

template <bool Interleaved> void FrameScaler::convertRow(std::uint32_t* __restrict pixel)
{
    // Locals, so the compiler need not reload them after each store.
    const std::uint16_t* __restrict luma = luma_.data();
    const std::uint16_t* __restrict u = chromaU_.data();
    const std::uint16_t* __restrict v = Interleaved ? chromaU_.data() + 1 : chromaV_.data();
    constexpr int step = Interleaved ? 2 : 1;
    const Tap* __restrict lumaTaps = lumaColumns_.data();
    const Tap* __restrict chromaTaps = chromaColumns_.data();
    const int width = size_.width();
    std::int32_t* __restrict ys = shownLuma_.data();
    std::int32_t* __restrict us = shownU_.data();
    std::int32_t* __restrict vs = shownV_.data();
    // The samples across: gathered one by one.
    for (int x = 0; x < width; ++x) {
        const Tap lx = lumaTaps[x];
        const Tap cx = chromaTaps[x];
        ys[x] = std::int32_t((blend(luma, lx.first, lx.second, lx.weight) + 32768) >> 16);
        const std::uint32_t wa = std::uint32_t(256 - cx.weight);
        const std::uint32_t wb = std::uint32_t(cx.weight);
        us[x] = std::int32_t((u[step * cx.first] * wa + u[step * cx.second] * wb + 32768) >> 16);
        vs[x] = std::int32_t((v[step * cx.first] * wa + v[step * cx.second] * wb + 32768) >> 16);
    }
    convertPixels(ys, us, vs, width, {lumaOffset_, lumaScale_, redV_, greenU_, greenV_, blueU_},
                  pixel);
}

QImage scaledFrame(const VideoFrame& frame, QSize size)
{
    if (size.isEmpty() || frame.width <= 0 || frame.height <= 0)
        return {};
    if (frame.isRgb())
        return scaledRgb(frame.image(), size);
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    FrameScaler scaler(frame, size);
    scaler.scaleRows(0, size.height(), image.bits(), image.bytesPerLine());
    return image;
}
