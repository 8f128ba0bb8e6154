/*
 * Feeds the access units, in order, into an in-process GStreamer pipeline and copies each RGB
 * frame that comes out into its own QImage. All input is queued and end of stream signalled before
 * the first picture is pulled, so the decoder can flush frames it holds back. An empty result can
 * mean the pipeline was not built or that nothing decoded.
 */
#pragma once
// Decodes Annex-B H.264 access units to pictures with GStreamer (h264parse ! avdec_h264), so
// tests can look at what a session delivered.
#include <QImage>
#include <QtGlobal>
// GLib after Qt.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <cstring>
#include <memory>
#include <vector>

namespace usbphone::test {

inline std::vector<QImage> decodeH264(const std::vector<std::vector<std::uint8_t>>& accessUnits)
{
    struct Unref
    {
        void operator()(gpointer object) const { gst_object_unref(object); }
    };
    struct SampleUnref
    {
        void operator()(GstSample* sample) const { gst_sample_unref(sample); }
    };
    gst_init(nullptr, nullptr);
    std::unique_ptr<GstElement, Unref> pipeline(gst_parse_launch(
        "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! "
        "h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB ! appsink name=sink "
        "sync=false",
        nullptr));
    if (!pipeline)
        return {};
    // A floating reference has no owner yet; sinking it makes the unique_ptr's unref the matching
    // release.
    if (g_object_is_floating(pipeline.get()))
        gst_object_ref_sink(pipeline.get());
    // Lookup by name returns a new reference, so each element needs its own unref.
    std::unique_ptr<GstElement, Unref> src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    std::unique_ptr<GstElement, Unref> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GstClockTime pts = 0;
    for (const auto& unit : accessUnits) {
        GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
        GST_BUFFER_PTS(buffer) = pts;
        // Integer nanoseconds: the units get 0, 33333333, 66666666 and so on.
        pts += GST_SECOND / 30;
        // The push takes ownership of the buffer, so it is not unreffed here.
        gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));
    std::vector<QImage> pictures;
    while (true) {
        // Null means end of stream or ten seconds without a picture; either ends the loop with the
        // pictures so far.
        std::unique_ptr<GstSample, SampleUnref> sample(
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
        if (!sample)
            break;
        GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample.get()), 0);
        int width = 0, height = 0;
        gst_structure_get_int(caps, "width", &width);
        gst_structure_get_int(caps, "height", &height);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
            continue;
        // Rows are padded to four bytes: width 5 has 15 bytes of pixels and a stride of 16.
        const int stride = ((width * 3) + 3) & ~3;
        QImage picture(width, height, QImage::Format_RGB888);
        for (int y = 0; y < height; ++y)
            std::memcpy(picture.scanLine(y), map.data + std::size_t(stride) * y,
                        std::size_t(width) * 3);
        gst_buffer_unmap(buffer, &map);
        pictures.push_back(picture);
    }
    // Elements must be back in the NULL state before their last reference goes.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return pictures;
}

} // namespace usbphone::test
