#include "PngEncoder.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct ContextFree
{
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

} // namespace

std::optional<QByteArray> encodePng(const VideoFrame& frame, const PngOptions& options)
{
    if (!frame.data || frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    std::unique_ptr<spng_ctx, ContextFree> context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context)
        return std::nullopt;
    spng_ctx* ctx = context.get();
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, options.compressionLevel);
    spng_set_option(ctx, SPNG_FILTER_CHOICE,
                    options.filters >= 0 ? options.filters : int(SPNG_FILTER_CHOICE_NONE));

    spng_ihdr header{};
    header.width = std::uint32_t(frame.width);
    header.height = std::uint32_t(frame.height);
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    if (spng_set_ihdr(ctx, &header))
        return std::nullopt;
    if (spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG,
                          SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE))
        return std::nullopt;

    // BGRA rows become RGB rows one at a time, so the frame itself is never copied whole.
    std::vector<unsigned char> row(std::size_t(frame.width) * 3);
    for (int y = 0; y < frame.height; ++y) {
        const uchar* source = frame.data + std::ptrdiff_t(y) * frame.stride;
        unsigned char* out = row.data();
        for (int x = 0; x < frame.width; ++x, source += 4, out += 3) {
            out[0] = source[2];
            out[1] = source[1];
            out[2] = source[0];
        }
        const int status = spng_encode_row(ctx, row.data(), row.size());
        if (status != 0 && status != SPNG_EOI)
            return std::nullopt;
    }

    std::size_t size = 0;
    int error = 0;
    void* png = spng_get_png_buffer(ctx, &size, &error);
    if (!png || error)
        return std::nullopt;
    QByteArray data(static_cast<const char*>(png), qsizetype(size));
    std::free(png);
    return data;
}
