/*
 * Converts frames between their source layout and RGB images, and makes copies that outlive the
 * source's buffers. An RGB frame is only wrapped, while a YUV one goes through GStreamer's
 * converter; detachedCopy builds on both paths and hands the result to fromImage, which ties the
 * pixels' lifetime to the frame.
 */
#include "platform/gstreamer/VideoFrame.h"

#include <gst/video/video.h>

#include <cmath>
#include <thread>

namespace {

GstVideoColorMatrix matrixOf(const YuvColours& colours)
{
    // Compared with a tolerance, as the weights are floating-point values that may be rounded
    // differently. Weights matching no listed matrix fall back to BT.709.
    for (auto matrix :
         {GST_VIDEO_COLOR_MATRIX_BT709, GST_VIDEO_COLOR_MATRIX_BT601, GST_VIDEO_COLOR_MATRIX_BT2020,
          GST_VIDEO_COLOR_MATRIX_SMPTE240M, GST_VIDEO_COLOR_MATRIX_FCC}) {
        gdouble kr = 0, kb = 0;
        if (gst_video_color_matrix_get_Kr_Kb(matrix, &kr, &kb) &&
            std::abs(kr - colours.kr) < 1e-4 && std::abs(kb - colours.kb) < 1e-4)
            return matrix;
    }
    return GST_VIDEO_COLOR_MATRIX_BT709;
}

} // namespace

QImage VideoFrame::toImage() const
{
    if (isRgb())
        return image();
    // GStreamer's converter (vectorised, on every core): what a screenshot of a decoded frame
    // takes. The preview scales with FrameScaler instead, converting only the shown pixels.
    QImage rgb(size(), QImage::Format_RGB32);
    if (rgb.isNull())
        return {};
    GstVideoInfo in, out;
    gst_video_info_set_format(
        &in, layout == PixelLayout::Nv12 ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_I420,
        guint(width), guint(height));
    // Set after the format, which fills in default colorimetry of its own.
    in.colorimetry.matrix = matrixOf(colours);
    in.colorimetry.range =
        colours.fullRange ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGRx, guint(width), guint(height));
    GstVideoFrame source{}, target{};
    // The frames only describe memory: no buffers are involved.
    source.info = in;
    // The frame's own strides replace the computed ones, since source rows may be padded. For NV12
    // the third plane stays null and unused.
    for (int plane = 0; plane < 3; ++plane) {
        source.data[plane] = const_cast<uchar*>(planes[plane]);
        source.info.stride[plane] = strides[plane];
    }
    target.info = out;
    target.data[0] = rgb.bits();
    target.info.stride[0] = int(rgb.bytesPerLine());
    // hardware_concurrency() may return 0 when the count is unknown.
    const guint threads = std::max(1u, std::thread::hardware_concurrency());
    GstVideoConverter* converter =
        gst_video_converter_new(&in, &out,
                                gst_structure_new("options", GST_VIDEO_CONVERTER_OPT_THREADS,
                                                  G_TYPE_UINT, threads, nullptr));
    if (!converter)
        return {};
    gst_video_converter_frame(converter, &source, &target);
    gst_video_converter_free(converter);
    return rgb;
}

std::shared_ptr<const VideoFrame> VideoFrame::fromImage(const QImage& source)
{
    auto image = std::make_shared<QImage>(source.convertToFormat(QImage::Format_RGB32));
    auto frame = std::make_shared<VideoFrame>();
    // constBits() does not detach, so this address stays valid as long as `owner` holds the image.
    frame->data = image->constBits();
    frame->width = image->width();
    frame->height = image->height();
    frame->stride = int(image->bytesPerLine());
    frame->planes[0] = frame->data;
    frame->strides[0] = frame->stride;
    frame->owner = image;
    return frame;
}

std::shared_ptr<const VideoFrame> VideoFrame::detachedCopy() const
{
    // The explicit copy() matters: convertToFormat shares the pixels of an image already in RGB32,
    // which would leave the new frame pointing into the source's memory. toImage() has already
    // allocated its own for YUV.
    auto frame =
        std::const_pointer_cast<VideoFrame>(fromImage(isRgb() ? image().copy() : toImage()));
    // fromImage leaves the time at 0, so it is carried over here.
    frame->sourceTimeNs = sourceTimeNs;
    return frame;
}
