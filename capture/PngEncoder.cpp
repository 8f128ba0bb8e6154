#include "capture/PngEncoder.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// One BGRA row as a PNG scanline: filter type 0 (none), then R, G, B.
void toScanline(const uchar* source, int width, unsigned char* out)
{
    *out++ = 0;
    for (int x = 0; x < width; ++x, source += 4, out += 3) {
        out[0] = source[2];
        out[1] = source[1];
        out[2] = source[0];
    }
}

// The rows [first, last) as raw deflate data. All but the last band end on a byte boundary
// without the final-block flag (a sync flush), so the bands join into one deflate stream.
struct Band
{
    std::vector<unsigned char> deflated;
    uLong adler = 1;
    std::size_t length = 0;
    bool ok = false;
};

// A deflate stream, ended however the band is left (an allocation may throw midway).
struct Deflater
{
    z_stream stream{};
    bool isOpen = false;

    explicit Deflater(int level)
    {
        isOpen = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater()
    {
        if (isOpen)
            deflateEnd(&stream);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

void deflateBandUnguarded(const VideoFrame& frame, int first, int last, bool isLast, int level,
                          Band& band)
{
    Deflater deflater(level);
    if (!deflater.isOpen)
        return;
    z_stream& stream = deflater.stream;
    const std::size_t rowBytes = 1 + std::size_t(frame.width) * 3;
    std::vector<unsigned char> row(rowBytes);
    band.deflated.resize(deflateBound(&stream, uLong(rowBytes) * uLong(last - first)) + 64);
    stream.next_out = band.deflated.data();
    stream.avail_out = uInt(band.deflated.size());
    bool ok = true;
    for (int y = first; y < last && ok; ++y) {
        toScanline(frame.data + std::ptrdiff_t(y) * frame.stride, frame.width, row.data());
        band.adler = adler32(band.adler, row.data(), uInt(rowBytes));
        band.length += rowBytes;
        stream.next_in = row.data();
        stream.avail_in = uInt(rowBytes);
        const int flush = y + 1 < last ? Z_NO_FLUSH : (isLast ? Z_FINISH : Z_SYNC_FLUSH);
        const int status = deflate(&stream, flush);
        ok = stream.avail_in == 0 && (status == Z_OK || status == Z_STREAM_END);
    }
    band.deflated.resize(band.deflated.size() - stream.avail_out);
    band.ok = ok;
}

// Runs on a thread of its own: nothing may leave it as an exception.
void deflateBand(const VideoFrame& frame, int first, int last, bool isLast, int level,
                 Band& band) noexcept
{
    try {
        deflateBandUnguarded(frame, first, last, isLast, level, band);
    } catch (...) {
        band.ok = false; // memory ran out
    }
}

void appendBigEndian(QByteArray& out, quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray& out, const char type[4], const QByteArray& payload)
{
    appendBigEndian(out, quint32(payload.size()));
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(payload);
    const uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(out.constData() + start), uInt(out.size() - start));
    appendBigEndian(out, quint32(crc));
}

// Unfiltered rows, deflated in bands on every core and joined into one zlib stream: the PNG
// is the same kind of file, written in a fraction of the time.
std::optional<QByteArray> encodeUnfilteredInBands(const VideoFrame& frame, int level)
{
    constexpr int kMinimumRowsPerBand = 128;
    const int cores = int(std::max(1U, std::thread::hardware_concurrency()));
    const int bands = std::clamp(frame.height / kMinimumRowsPerBand, 1, std::min(cores, 8));
    auto results = std::vector<Band>(std::size_t(bands));
    std::vector<std::thread> workers;
    workers.reserve(std::size_t(bands));
    {
        // The workers are joined however this block is left: a joinable thread must not be
        // destroyed, and they write into `results`.
        struct JoinAll
        {
            std::vector<std::thread>& threads;
            ~JoinAll()
            {
                for (std::thread& thread : threads)
                    thread.join();
            }
        } joinAll{workers};
        for (int i = 0; i < bands; ++i) {
            const int first = int(qint64(frame.height) * i / bands);
            const int last = int(qint64(frame.height) * (i + 1) / bands);
            const bool isLast = i + 1 == bands;
            Band& band = results[std::size_t(i)];
            if (isLast) {
                deflateBand(frame, first, last, isLast, level, band);
                continue;
            }
            try {
                workers.emplace_back(deflateBand, std::cref(frame), first, last, isLast, level,
                                     std::ref(band));
            } catch (const std::system_error&) {
                // No thread to be had: this band is deflated here instead.
                deflateBand(frame, first, last, isLast, level, band);
            }
        }
    }

    QByteArray idat;
    // zlib header: deflate with a 32 KiB window, no preset dictionary.
    idat.append(char(0x78));
    idat.append(char(0x5E));
    uLong adler = 1;
    for (const Band& band : results) {
        if (!band.ok)
            return std::nullopt;
        idat.append(reinterpret_cast<const char*>(band.deflated.data()),
                    qsizetype(band.deflated.size()));
        adler = adler32_combine(adler, band.adler, z_off_t(band.length));
    }
    appendBigEndian(idat, quint32(adler));

    QByteArray header;
    appendBigEndian(header, quint32(frame.width));
    appendBigEndian(header, quint32(frame.height));
    header.append(char(8));    // bit depth
    header.append(char(2));    // truecolour
    header.append(3, char(0)); // deflate, adaptive filtering, no interlace

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", QByteArray());
    return png;
}

} // namespace

std::optional<QByteArray> encodePng(const VideoFrame& frame, const PngOptions& options)
{
    if (!frame.data || frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    try {
        // A decoder's YUV frame is converted once, at full size, when a screenshot asks.
        if (!frame.isRgb()) {
            const VideoFramePtr rgb = VideoFrame::fromImage(frame.toImage());
            if (!rgb->data)
                return std::nullopt;
            return encodeUnfilteredInBands(*rgb, options.compressionLevel);
        }
        return encodeUnfilteredInBands(frame, options.compressionLevel);
    } catch (...) {
        // Memory or threads ran out: no PNG, which the caller reports as such.
        return std::nullopt;
    }
}
