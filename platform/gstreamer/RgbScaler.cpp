/*
 * Resizes a picture in two passes per output row: two source rows are blended into a scratch row,
 * then pairs of its pixels are blended across. The positions and weights of both axes are worked
 * out once beforehand, so the pixel loops need only integer arithmetic.
 */
#include "platform/gstreamer/RgbScaler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct Tap
{
    int first = 0;            // the pixel before the shown pixel's centre
    int second = 0;           // the one after it (the same at an edge)
    std::uint32_t weight = 0; // of `second`, in 256ths
};

std::vector<Tap> taps(int shown, int source)
{
    std::vector<Tap> result(std::size_t(std::max(shown, 0)));
    const double step = double(source) / double(shown);
    for (int i = 0; i < shown; ++i) {
        // Works in source coordinates where whole numbers are pixel centres. Going from 4 pixels
        // to 2, pixel 0 lands at 0.5 * 2 - 0.5 = 0.5, an even blend of 0 and 1. The clamp keeps
        // enlarged edges inside the source.
        const double centre = std::clamp((i + 0.5) * step - 0.5, 0.0, double(source - 1));
        const int first = int(centre);
        const auto weight = std::uint32_t(std::lround((centre - first) * 256.0));
        Tap& tap = result[std::size_t(i)];
        tap.first = first;
        tap.second = std::min(first + 1, source - 1);
        // A fraction just under 1 can round to 256; the cap leaves `first` at least 1/256.
        tap.weight = std::min<std::uint32_t>(weight, 255);
    }
    return result;
}

// Two pixels blended channel by channel, two channels at a time in one 32-bit word.
inline std::uint32_t mix(std::uint32_t a, std::uint32_t b, std::uint32_t weight)
{
    const std::uint32_t keep = 256 - weight;
    // The two weights add up to 256, so a channel reaches at most 255 * 256 = 65280 and never
    // carries into its neighbour's 16 bits.
    const std::uint32_t redBlue =
        (((a & 0xff00ffu) * keep + (b & 0xff00ffu) * weight) >> 8) & 0xff00ffu;
    // These channels were shifted down first, so the product already leaves them in their final
    // place.
    const std::uint32_t alphaGreen =
        (((a >> 8) & 0xff00ffu) * keep + ((b >> 8) & 0xff00ffu) * weight) & 0xff00ff00u;
    return redBlue | alphaGreen;
}

// The vertical blend runs over whole source rows, contiguous, vectorised by the compiler;
// cloned for AVX2, whose 32-bit multiplies the x86-64 baseline lacks.
#if defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void mixRows(const std::uint32_t* __restrict a, const std::uint32_t* __restrict b,
             std::uint32_t weight, int count, std::uint32_t* __restrict out)
{
    for (int x = 0; x < count; ++x)
        out[x] = mix(a[x], b[x], weight);
}

} // namespace

QImage scaledRgb(const QImage& source, QSize size)
{
    if (size.isEmpty() || source.isNull())
        return {};
    // Both accepted formats hold 32-bit pixels of the same channel order, so they are read without
    // a conversion.
    const QImage input = source.format() == QImage::Format_RGB32 ||
                                 source.format() == QImage::Format_ARGB32_Premultiplied
                             ? source
                             : source.convertToFormat(QImage::Format_RGB32);
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    const std::vector<Tap> columns = taps(size.width(), input.width());
    const std::vector<Tap> rows = taps(size.height(), input.height());
    std::vector<std::uint32_t> mixed(std::size_t(input.width()));
    for (int y = 0; y < size.height(); ++y) {
        const Tap& row = rows[std::size_t(y)];
        const auto* line = reinterpret_cast<const std::uint32_t*>(input.constScanLine(row.first));
        // A row that falls exactly on a source row is read in place, without the vertical blend.
        if (row.weight != 0) {
            mixRows(line, reinterpret_cast<const std::uint32_t*>(input.constScanLine(row.second)),
                    row.weight, input.width(), mixed.data());
            line = mixed.data();
        }
        auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const Tap& column = columns[std::size_t(x)];
            // Blending can leave any alpha, but RGB32 expects 0xff there.
            out[x] = mix(line[column.first], line[column.second], column.weight) | 0xff000000u;
        }
    }
    return image;
}
