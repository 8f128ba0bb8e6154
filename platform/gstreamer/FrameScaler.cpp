#include "platform/gstreamer/FrameScaler.h"
#include "platform/gstreamer/CpuFeatures.h"
#include "platform/gstreamer/RgbScaler.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Plain loops over arrays, which the compiler vectorises, cloned for AVX2's wider registers
// (the clone is chosen once, when the program loads). The vertical pass is such a loop: it
// reads whole source rows, contiguous.
#if defined(__x86_64__) && !defined(__clang__)
#define ZV_CLONE_AVX2 __attribute__((target_clones("avx2", "default")))
#else
#define ZV_CLONE_AVX2
#endif

// Blends rows `a` and `b` (`count` samples) into `out`, in 256ths.
ZV_CLONE_AVX2 void blendRows(const uchar* __restrict a, const uchar* __restrict b, int weight,
                             int count, std::uint16_t* __restrict out)
{
    const std::uint16_t wa = std::uint16_t(256 - weight);
    const std::uint16_t wb = std::uint16_t(weight);
    for (int i = 0; i < count; ++i)
        out[i] = std::uint16_t(a[i] * wa + b[i] * wb);
}

// The same for I420's U rows (`au`, `bu`) and V rows, into one row of U, V pairs as NV12's
// blend gives: one load then fetches a pixel's U and V samples on both sides.
ZV_CLONE_AVX2 void blendPlanesToPairs(const uchar* __restrict au, const uchar* __restrict bu,
                                      const uchar* __restrict av, const uchar* __restrict bv,
                                      int weight, int count, std::uint16_t* __restrict out)
{
    const std::uint16_t wa = std::uint16_t(256 - weight);
    const std::uint16_t wb = std::uint16_t(weight);
    for (int i = 0; i < count; ++i) {
        out[2 * std::ptrdiff_t(i)] = std::uint16_t(au[i] * wa + bu[i] * wb);
        out[2 * std::ptrdiff_t(i) + 1] = std::uint16_t(av[i] * wa + bv[i] * wb);
    }
}

struct Coefficients
{
    std::int32_t lumaOffset, lumaScale, redV, greenU, greenV, blueU;
};

// Straight arithmetic over arrays; AVX2 has the 32-bit multiplies and clamps that the x86-64
// baseline lacks.
ZV_CLONE_AVX2 void convertPixels(const std::int32_t* __restrict ys,
                                 const std::int32_t* __restrict us,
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

// What the horizontal pass reads: the blended rows and the column taps.
struct Columns
{
    const std::uint16_t* luma;
    const std::uint16_t* chroma; // U, V pairs
    const std::int32_t* lumaFirst;
    const std::uint32_t* lumaWeights;
    const std::int32_t* chromaFirst;
    const std::uint32_t* chromaWeights;
    const FrameScalerGroup* groups; // one for each eight pixels (the last ending at the row's end)
};

#if defined(__x86_64__)
// Blending across uses the signed 16-bit multiply-add: the samples (up to 255 × 256) are
// moved down by 32768 and, as a pixel's two weights always sum to 256, 256 × 32768 is added
// back after it, exactly; with 32768 more to round to whole levels.
__attribute__((target("avx2"))) inline __m256i signedSamples(__m256i samples)
{
    return _mm256_xor_si256(samples, _mm256_set1_epi16(std::int16_t(0x8000)));
}

__attribute__((target("avx2"))) inline __m256i wholeLevels(__m256i sums)
{
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32((256 << 15) + 32768)), 16);
}

// Eight pixels' luma, blended across. A pixel's two samples are neighbours in the row: one
// 32-bit load fetches both (single loads beat a gather instruction on AMD processors).
__attribute__((target("avx2"))) inline __m256i
lumaAcross(const std::uint16_t* row, const std::int32_t* first, const std::uint32_t* weights)
{
    auto pair = [row, first](int i) {
        std::int32_t samples;
        std::memcpy(&samples, row + first[i], sizeof samples);
        return samples;
    };
    const __m256i pairs =
        _mm256_setr_epi32(pair(0), pair(1), pair(2), pair(3), pair(4), pair(5), pair(6), pair(7));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    return wholeLevels(_mm256_madd_epi16(signedSamples(pairs), w));
}

// Eight pixels' U and V, blended across. One 64-bit load fetches a pixel's U, V pair and the
// next; the two pixels in each 128-bit lane are reordered to both U pairs, then both V pairs,
// so that the multiply-adds give U0 U1 V0 V1 | U4 U5 V4 V5 and U2 U3 V2 V3 | U6 U7 V6 V7,
// which unpack into U0…U7 and V0…V7.
__attribute__((target("avx2"))) inline void chromaAcross(const std::uint16_t* row,
                                                         const std::int32_t* first,
                                                         const std::uint32_t* weights, __m256i& u,
                                                         __m256i& v)
{
    auto pairs = [row, first](int i) {
        long long samples;
        std::memcpy(&samples, row + 2 * std::ptrdiff_t(first[i]), sizeof samples);
        return samples;
    };
    const __m256i byComponent =
        _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, //
                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i low = _mm256_shuffle_epi8(
        _mm256_setr_epi64x(pairs(0), pairs(1), pairs(4), pairs(5)), byComponent);
    const __m256i high = _mm256_shuffle_epi8(
        _mm256_setr_epi64x(pairs(2), pairs(3), pairs(6), pairs(7)), byComponent);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    const __m256i lowSums = _mm256_madd_epi16(signedSamples(low), _mm256_unpacklo_epi64(w, w));
    const __m256i highSums = _mm256_madd_epi16(signedSamples(high), _mm256_unpackhi_epi64(w, w));
    u = wholeLevels(_mm256_unpacklo_epi64(lowSums, highSums));
    v = wholeLevels(_mm256_unpackhi_epi64(lowSums, highSums));
}

// Where the row is shrunk by less than about six (luma) or two (chroma), a pixel's samples
// and its neighbour's lie within sixteen bytes of the blended row, so eight pixels' samples
// come in four 16-byte loads that shuffles put in place (FrameScalerGroup), instead of eight
// loads one by one.
__attribute__((target("avx2"))) inline __m256i loadLanes(const std::uint16_t* row, std::int32_t low,
                                                         std::int32_t high)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + high)), 1);
}

__attribute__((target("avx2"))) inline __m256i shuffled(__m256i bytes, const std::uint8_t* how)
{
    return _mm256_shuffle_epi8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(how)));
}

__attribute__((target("avx2"))) inline __m256i
lumaShuffled(const std::uint16_t* row, const FrameScalerGroup& group, const std::uint32_t* weights)
{
    const std::int32_t* at = group.lumaStart;
    const __m256i pairs =
        _mm256_or_si256(shuffled(loadLanes(row, at[0], at[1]), group.lumaShuffle[0]),
                        shuffled(loadLanes(row, at[2], at[3]), group.lumaShuffle[1]));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    return wholeLevels(_mm256_madd_epi16(signedSamples(pairs), w));
}

__attribute__((target("avx2"))) inline void chromaShuffled(const std::uint16_t* row,
                                                           const FrameScalerGroup& group,
                                                           const std::uint32_t* weights, __m256i& u,
                                                           __m256i& v)
{
    const std::int32_t* at = group.chromaStart;
    const __m256i low = shuffled(loadLanes(row, at[0], at[1]), group.chromaShuffle[0]);
    const __m256i high = shuffled(loadLanes(row, at[2], at[3]), group.chromaShuffle[1]);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    const __m256i lowSums = _mm256_madd_epi16(signedSamples(low), _mm256_unpacklo_epi64(w, w));
    const __m256i highSums = _mm256_madd_epi16(signedSamples(high), _mm256_unpackhi_epi64(w, w));
    u = wholeLevels(_mm256_unpacklo_epi64(lowSums, highSums));
    v = wholeLevels(_mm256_unpackhi_epi64(lowSums, highSums));
}

// Eight pixels from their channels in 65536ths: the saturating packs clamp to 0…255, and
// leave each 128-bit lane's four pixels as B0-3 G0-3 R0-3 A0-3, which one shuffle interleaves.
__attribute__((target("avx2"))) inline __m256i packPixels(__m256i r, __m256i g, __m256i b)
{
    const __m256i blueGreen =
        _mm256_packs_epi32(_mm256_srai_epi32(b, 16), _mm256_srai_epi32(g, 16));
    const __m256i redAlpha = _mm256_packs_epi32(_mm256_srai_epi32(r, 16), _mm256_set1_epi32(255));
    const __m256i planar = _mm256_packus_epi16(blueGreen, redAlpha);
    const __m256i toBgra = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, //
                                            0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(planar, toBgra);
}

// The row's pixels eight at a time, as convertPixels computes them (the same integers, so
// the same output); returns how many it did: the whole row, or none when it is narrower than 8.
template <bool lumaShuffles, bool chromaShuffles>
__attribute__((target("avx2"))) int convertAvx2(Columns c, int width, Coefficients k,
                                                std::uint32_t* pixel)
{
    const __m256i lumaOffset = _mm256_set1_epi32(k.lumaOffset);
    const __m256i lumaScale = _mm256_set1_epi32(k.lumaScale);
    const __m256i redV = _mm256_set1_epi32(k.redV);
    const __m256i greenU = _mm256_set1_epi32(k.greenU);
    const __m256i greenV = _mm256_set1_epi32(k.greenV);
    const __m256i blueU = _mm256_set1_epi32(k.blueU);
    const __m256i half = _mm256_set1_epi32(32768);
    const __m256i centre = _mm256_set1_epi32(128);
    if (width < 8)
        return 0;
    // The last group ends at the row's end, overlapping the one before when the width is not
    // a multiple of eight: those pixels are computed twice, to the same bytes, rather than
    // by the portable loop, which costs several times as much a pixel.
    const int groups = (width + 7) / 8;
    for (int group = 0; group < groups; ++group) {
        const int x = std::min(8 * group, width - 8);
        __m256i y, u, v;
        if constexpr (lumaShuffles)
            y = lumaShuffled(c.luma, c.groups[group], c.lumaWeights + x);
        else
            y = lumaAcross(c.luma, c.lumaFirst + x, c.lumaWeights + x);
        if constexpr (chromaShuffles)
            chromaShuffled(c.chroma, c.groups[group], c.chromaWeights + x, u, v);
        else
            chromaAcross(c.chroma, c.chromaFirst + x, c.chromaWeights + x, u, v);
        const __m256i cu = _mm256_sub_epi32(u, centre);
        const __m256i cv = _mm256_sub_epi32(v, centre);
        const __m256i scaled =
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(y, lumaOffset), lumaScale), half);
        const __m256i r = _mm256_add_epi32(scaled, _mm256_mullo_epi32(redV, cv));
        const __m256i g = _mm256_sub_epi32(_mm256_sub_epi32(scaled, _mm256_mullo_epi32(greenU, cu)),
                                           _mm256_mullo_epi32(greenV, cv));
        const __m256i b = _mm256_add_epi32(scaled, _mm256_mullo_epi32(blueU, cu));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixel + x), packPixels(r, g, b));
    }
    return width;
}
#endif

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
    : width_(frame.width), height_(frame.height), layout_(frame.layout), colours_(frame.colours),
      size_(size), chromaWidth_((frame.width + 1) / 2), chromaHeight_((frame.height + 1) / 2)
{
    Q_ASSERT(!frame.isRgb());
    lumaColumns_ = taps(size.width(), frame.width);
    lumaRows_ = taps(size.height(), frame.height);
    chromaColumns_ = taps(size.width(), chromaWidth_);
    chromaRows_ = taps(size.height(), chromaHeight_);
    for (const Tap& tap : lumaColumns_) {
        lumaFirst_.push_back(tap.first);
        lumaWeights_.push_back(std::uint32_t(256 - tap.weight) | std::uint32_t(tap.weight) << 16);
    }
    for (const Tap& tap : chromaColumns_) {
        chromaFirst_.push_back(tap.first);
        chromaWeights_.push_back(std::uint32_t(256 - tap.weight) | std::uint32_t(tap.weight) << 16);
    }
    // Room after the last samples for whole 16-byte loads.
    luma_.resize(std::size_t(frame.width) + 8);
    chroma_.resize((std::size_t(chromaWidth_) + 1) * 2 + 8);
    setUpGroups();
    shownLuma_.resize(std::size_t(size.width()));
    shownU_.resize(std::size_t(size.width()));
    shownV_.resize(std::size_t(size.width()));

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

void FrameScaler::setUpGroups()
{
    // Bytes of a pair of chroma pixels as chromaAcross orders them: both U pairs, then both V.
    static constexpr std::uint8_t byComponent[16] = {0, 1, 4, 5, 8,  9,  12, 13,
                                                     2, 3, 6, 7, 10, 11, 14, 15};
    // As convertAvx2 walks the row: eight at a time, the last eight ending at the row's end.
    const int width = size_.width();
    const int groups = width >= 8 ? (width + 7) / 8 : 0;
    groups_.assign(std::size_t(groups), FrameScalerGroup{});
    lumaShuffles_ = chromaShuffles_ = groups > 0;
    for (int g = 0; g < groups; ++g) {
        FrameScalerGroup& group = groups_[std::size_t(g)];
        const std::ptrdiff_t x = std::min(8 * g, width - 8);
        const int* luma = lumaFirst_.data() + x;
        const int* chroma = chromaFirst_.data() + x;
        for (int reg = 0; reg < 2; ++reg) {
            for (int lane = 0; lane < 2; ++lane) {
                // This lane's two pixels: 0-1 and 4-5 in the first register, 2-3 and 6-7 in
                // the second.
                const int first = 2 * reg + 4 * lane;
                group.lumaStart[2 * reg + lane] = luma[first];
                group.chromaStart[2 * reg + lane] = 2 * chroma[first];
                std::uint8_t* lumaBytes = group.lumaShuffle[reg] + 16 * std::ptrdiff_t(lane);
                std::fill(lumaBytes, lumaBytes + 16, std::uint8_t(0x80));
                for (int p = first; p < first + 2; ++p) {
                    // The pixel's two samples (4 bytes) land in its place in the lane.
                    const int offset = 2 * (luma[p] - luma[first]);
                    lumaShuffles_ = lumaShuffles_ && offset + 3 < 16;
                    for (int b = 0; b < 4; ++b)
                        lumaBytes[4 * (p % 4) + b] = std::uint8_t(std::min(offset + b, 15));
                }
                // The second pixel's U, V pairs (8 bytes) start this far into the load.
                const int second = 4 * (chroma[first + 1] - chroma[first]);
                chromaShuffles_ = chromaShuffles_ && second + 7 < 16;
                for (int b = 0; b < 16; ++b) {
                    const int from = byComponent[b];
                    group.chromaShuffle[reg][16 * lane + b] =
                        std::uint8_t(std::min(from < 8 ? from : second + from - 8, 15));
                }
            }
        }
    }
}

bool FrameScaler::fits(const VideoFrame& frame, QSize size) const
{
    return frame.width == width_ && frame.height == height_ && frame.layout == layout_ &&
           frame.colours == colours_ && size == size_;
}

void FrameScaler::scale(const VideoFrame& frame, QImage& image)
{
    // A picture still painted elsewhere is left to its holder: writing it would detach, a
    // copy of the old pixels made only to be overwritten.
    if (image.size() != size_ || image.format() != QImage::Format_RGB32 || !image.isDetached())
        image = QImage(size_, QImage::Format_RGB32);
    if (image.isNull())
        return;
    scaleRows(frame, 0, size_.height(), image.bits(), image.bytesPerLine());
}

void FrameScaler::scaleRows(const VideoFrame& frame, int first, int last, uchar* out,
                            qsizetype stride)
{
    Q_ASSERT(fits(frame, size_));
    const bool nv12 = frame.layout == PixelLayout::Nv12;
    for (int y = first; y < last; ++y, out += stride) {
        const Tap& lumaRow = lumaRows_[std::size_t(y)];
        const uchar* luma = frame.planes[0];
        const qsizetype lumaStride = frame.strides[0];
        blendRows(luma + lumaRow.first * lumaStride, luma + lumaRow.second * lumaStride,
                  lumaRow.weight, frame.width, luma_.data());
        const Tap& chromaRow = chromaRows_[std::size_t(y)];
        if (nv12) {
            const uchar* uv = frame.planes[1];
            const qsizetype uvStride = frame.strides[1];
            blendRows(uv + chromaRow.first * uvStride, uv + chromaRow.second * uvStride,
                      chromaRow.weight, chromaWidth_ * 2, chroma_.data());
        } else {
            const uchar* u = frame.planes[1];
            const uchar* v = frame.planes[2];
            const qsizetype uStride = frame.strides[1], vStride = frame.strides[2];
            blendPlanesToPairs(u + chromaRow.first * uStride, u + chromaRow.second * uStride,
                               v + chromaRow.first * vStride, v + chromaRow.second * vStride,
                               chromaRow.weight, chromaWidth_, chroma_.data());
        }
        convertRow(reinterpret_cast<std::uint32_t*>(out));
    }
}

void FrameScaler::convertRow(std::uint32_t* __restrict pixel)
{
    // Locals, so the compiler need not reload them after each store.
    const std::uint16_t* __restrict luma = luma_.data();
    const std::uint16_t* __restrict u = chroma_.data();
    const std::uint16_t* __restrict v = chroma_.data() + 1;
    const Tap* __restrict lumaTaps = lumaColumns_.data();
    const Tap* __restrict chromaTaps = chromaColumns_.data();
    const int width = size_.width();
    const Coefficients k{lumaOffset_, lumaScale_, redV_, greenU_, greenV_, blueU_};
    int done = 0;
#if defined(__x86_64__)
    if (kHasAvx2) {
        const Columns columns{luma,
                              chroma_.data(),
                              lumaFirst_.data(),
                              lumaWeights_.data(),
                              chromaFirst_.data(),
                              chromaWeights_.data(),
                              groups_.data()};
        if (lumaShuffles_)
            done = chromaShuffles_ ? convertAvx2<true, true>(columns, width, k, pixel)
                                   : convertAvx2<true, false>(columns, width, k, pixel);
        else
            done = chromaShuffles_ ? convertAvx2<false, true>(columns, width, k, pixel)
                                   : convertAvx2<false, false>(columns, width, k, pixel);
    }
#endif
    std::int32_t* __restrict ys = shownLuma_.data();
    std::int32_t* __restrict us = shownU_.data();
    std::int32_t* __restrict vs = shownV_.data();
    // The samples across, gathered one by one: the whole row without AVX2, or narrower than 8.
    for (int x = done; x < width; ++x) {
        const Tap lx = lumaTaps[x];
        const Tap cx = chromaTaps[x];
        ys[x] = std::int32_t((blend(luma, lx.first, lx.second, lx.weight) + 32768) >> 16);
        const std::uint32_t wa = std::uint32_t(256 - cx.weight);
        const std::uint32_t wb = std::uint32_t(cx.weight);
        const std::ptrdiff_t c1 = 2 * std::ptrdiff_t(cx.first), c2 = 2 * std::ptrdiff_t(cx.second);
        us[x] = std::int32_t((u[c1] * wa + u[c2] * wb + 32768) >> 16);
        vs[x] = std::int32_t((v[c1] * wa + v[c2] * wb + 32768) >> 16);
    }
    convertPixels(ys + done, us + done, vs + done, width - done, k, pixel + done);
}

QImage scaledFrame(const VideoFrame& frame, QSize size)
{
    if (size.isEmpty() || frame.width <= 0 || frame.height <= 0)
        return {};
    if (frame.isRgb())
        return scaledRgb(frame.image(), size);
    QImage image;
    FrameScaler(frame, size).scale(frame, image);
    return image;
}

void PictureScaler::scale(const VideoFrame& frame, QSize pixels, qreal devicePixelRatio,
                          QImage& picture)
{
    if (frame.isRgb() || pixels.isEmpty() || frame.width <= 0 || frame.height <= 0) {
        picture = scaledFrame(frame, pixels);
    } else {
        if (!scaler_ || !scaler_->fits(frame, pixels))
            scaler_.emplace(frame, pixels);
        scaler_->scale(frame, picture);
    }
    // Before the picture is shared: setting the ratio of a shared picture copies it.
    picture.setDevicePixelRatio(devicePixelRatio);
}
