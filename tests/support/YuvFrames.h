#pragma once

// YUV frames for tests, made from a picture by GStreamer's own converter, so the scaler is
// checked against an independent conversion.

#include "platform/gstreamer/VideoFrame.h"

#include <gst/video/video.h>

#include <QImage>

#include <cstdlib>
#include <memory>
#include <vector>

struct YuvFrameSpec
{
    PixelLayout layout = PixelLayout::I420;
    const char* colorimetry = "bt709"; // as caps write it: bt709, bt601, or "1:4:0:0" (full range)
};

inline VideoFramePtr yuvFrameFromImage(const QImage& picture, YuvFrameSpec spec = {})
{
    gst_init(nullptr, nullptr);
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    GstVideoInfo in, out;
    gst_video_info_set_format(&in, GST_VIDEO_FORMAT_BGRx, guint(rgb.width()), guint(rgb.height()));
    gst_video_info_set_format(
        &out, spec.layout == PixelLayout::Nv12 ? GST_VIDEO_FORMAT_NV12 : GST_VIDEO_FORMAT_I420,
        guint(rgb.width()), guint(rgb.height()));
    gst_video_colorimetry_from_string(&out.colorimetry, spec.colorimetry);
    auto storage = std::make_shared<std::vector<guint8>>(GST_VIDEO_INFO_SIZE(&out));

    GstVideoFrame source{}, target{};
    // The frames only describe memory: no buffers are involved.
    source.info = in;
    source.data[0] = const_cast<uchar*>(rgb.constBits());
    source.info.stride[0] = int(rgb.bytesPerLine());
    target.info = out;
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&out); ++plane)
        target.data[plane] = storage->data() + GST_VIDEO_INFO_PLANE_OFFSET(&out, plane);
    GstVideoConverter* converter = gst_video_converter_new(&in, &out, nullptr);
    gst_video_converter_frame(converter, &source, &target);
    gst_video_converter_free(converter);

    auto frame = std::make_shared<VideoFrame>();
    frame->layout = spec.layout;
    frame->width = rgb.width();
    frame->height = rgb.height();
    for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&out); ++plane) {
        frame->planes[plane] = static_cast<const uchar*>(target.data[plane]);
        frame->strides[plane] = GST_VIDEO_INFO_PLANE_STRIDE(&out, plane);
    }
    frame->data = frame->planes[0];
    frame->stride = frame->strides[0];
    gdouble kr = 0, kb = 0;
    gst_video_color_matrix_get_Kr_Kb(out.colorimetry.matrix, &kr, &kb);
    frame->colours = {kr, kb, out.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255};
    frame->owner = storage;
    return frame;
}

// Colours equal within `tolerance` on each channel (YUV keeps less than RGB).
inline bool closeColours(QRgb a, QRgb b, int tolerance = 4)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance &&
           std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}
