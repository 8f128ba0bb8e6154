#include "platform/gstreamer/RgbScaler.h"

#include "platform/gstreamer/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
    const std::uint32_t redBlue =
        (((a & 0xff00ffu) * keep + (b & 0xff00ffu) * weight) >> 8) & 0xff00ffu;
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

#if defined(__x86_64__)
// Eight shown pixels of a row at a time: each pixel's two source pixels are side by side, so
// one 64-bit load fetches both; the channels are blended as 16-bit lanes, a pixel's weight
// repeated over its four (`weights`, four 16-bit copies per pixel), with the same floor of
// 256ths as mix(), so the bytes are the portable loop's. Returns how many pixels it did: it
// stops where a pixel's pair would run past the row (the right edge, where both are the last).
__attribute__((target("avx2"))) int mixAcrossAvx2(const std::uint32_t* line, int lineWidth,
                                                  const Tap* columns, const std::uint64_t* weights,
                                                  int width, std::uint32_t* out)
{
    const __m256i whole = _mm256_set1_epi16(256);
    const __m256i opaque = _mm256_set1_epi32(int(0xff000000u));
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= width && columns[x + 7].first + 1 < lineWidth; x += 8) {
        auto pair = [&](int i) {
            long long both = 0;
            std::memcpy(&both, line + columns[x + i].first, sizeof both);
            return both;
        };
        __m256i result[2];
        for (int half = 0; half < 2; ++half) {
            const int at = 4 * half;
            // Lanes of two pixels: [a0 a1 b0 b1] and [a2 a3 b2 b3].
            const __m256i loaded =
                _mm256_set_epi64x(pair(at + 3), pair(at + 2), pair(at + 1), pair(at));
            const __m256i sorted = _mm256_shuffle_epi32(loaded, _MM_SHUFFLE(3, 1, 2, 0));
            const __m256i a = _mm256_unpacklo_epi8(sorted, zero);
            const __m256i b = _mm256_unpackhi_epi8(sorted, zero);
            const __m256i weight =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + x + at));
            const __m256i sum =
                _mm256_add_epi16(_mm256_mullo_epi16(a, _mm256_sub_epi16(whole, weight)),
                                 _mm256_mullo_epi16(b, weight));
            result[half] = _mm256_srli_epi16(sum, 8);
        }
        // Packed as pixels 0 1 4 5 | 2 3 6 7, then put in order.
        const __m256i packed = _mm256_packus_epi16(result[0], result[1]);
        const __m256i ordered = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_or_si256(ordered, opaque));
    }
    return x;
}
#endif

} // namespace

QImage scaledRgb(const QImage& source, QSize size)
{
    if (size.isEmpty() || source.isNull())
        return {};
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
#if defined(__x86_64__)
    std::vector<std::uint64_t> weights;
    if (kHasAvx2) {
        weights.reserve(columns.size());
        for (const Tap& column : columns)
            weights.push_back(column.weight * 0x0001000100010001u);
    }
#endif
    for (int y = 0; y < size.height(); ++y) {
        const Tap& row = rows[std::size_t(y)];
        const auto* line = reinterpret_cast<const std::uint32_t*>(input.constScanLine(row.first));
        if (row.weight != 0) {
            mixRows(line, reinterpret_cast<const std::uint32_t*>(input.constScanLine(row.second)),
                    row.weight, input.width(), mixed.data());
            line = mixed.data();
        }
        auto* out = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
        int x = 0;
#if defined(__x86_64__)
        if (kHasAvx2)
            x = mixAcrossAvx2(line, input.width(), columns.data(), weights.data(), size.width(),
                              out);
#endif
        for (; x < size.width(); ++x) {
            const Tap& column = columns[std::size_t(x)];
            out[x] = mix(line[column.first], line[column.second], column.weight) | 0xff000000u;
        }
    }
    return image;
}
