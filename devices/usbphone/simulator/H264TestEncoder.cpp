/*
 * Turns a list of pictures into H.264 by running them through a short-lived GStreamer pipeline.
 * The call blocks: it pushes all the pictures, ends the stream, then pulls the encoded units until
 * none is left. Each unit is split into NAL units, with SPS and PPS kept apart and the slices
 * repacked as AVCC. The result is given only if there is one unit per picture and the first is a
 * key frame.
 */
#include "devices/usbphone/simulator/H264TestEncoder.h"

#include "devices/usbphone/protocol/H264.h"

#include <QtGlobal>
// GLib after Qt.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <memory>
#include <mutex>

namespace usbphone {

namespace {

struct ObjectUnref
{
    void operator()(gpointer object) const { gst_object_unref(object); }
};
template <typename T> using GstPtr = std::unique_ptr<T, ObjectUnref>;
struct SampleUnref
{
    void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};

// Sets the pipeline to NULL before it is released, whatever way the encoding ends.
struct PipelineStopper
{
    GstElement* pipeline;
    ~PipelineStopper() { gst_element_set_state(pipeline, GST_STATE_NULL); }
};

void initOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

using Result = Parsed<EncodedVideo>;

} // namespace

std::vector<QImage> H264TestEncoder::solidColours(QSize size, const std::vector<QColor>& colours)
{
    std::vector<QImage> images;
    for (const QColor& colour : colours) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        images.push_back(std::move(image));
    }
    return images;
}

Parsed<EncodedVideo> H264TestEncoder::encode(const std::vector<QImage>& images,
                                             int keyFrameInterval)
{
    if (images.empty() || images.front().isNull())
        return Result::failure("nothing to encode");
    initOnce();
    const QSize size = images.front().size();
    // The 4:2:0 colour of this profile halves both dimensions, so a width of 101 has no whole
    // number of colour samples.
    if (size.width() % 2 || size.height() % 2)
        return Result::failure("odd picture size");

    // Without B-frames the units come out in the order of the pictures, and `sync=false` hands
    // them over without waiting for the clock. An interval of 0 or less becomes 1, making every
    // picture a key frame, because x264enc takes 0 as "choose automatically".
    const QByteArray description =
        QByteArrayLiteral("appsrc name=src format=time ! videoconvert ! "
                          "x264enc tune=zerolatency speed-preset=ultrafast bframes=0 threads=1 "
                          "key-int-max=") +
        QByteArray::number(std::max(1, keyFrameInterval)) +
        " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au ! "
        "appsink name=sink sync=false";
    GError* rawError = nullptr;
    GstPtr<GstElement> pipeline(gst_parse_launch(description.constData(), &rawError));
    std::unique_ptr<GError, ErrorFree> error(rawError);
    // gst_parse_launch can return a pipeline and an error together, so either sign of trouble ends
    // the encoding.
    if (!pipeline || error)
        return Result::failure("cannot build the encoder (x264enc missing?): " +
                               std::string(error ? error->message : "unknown"));
    // A new pipeline's reference is floating. Sinking it makes it a real one, which `pipeline` can
    // then release.
    if (g_object_is_floating(pipeline.get()))
        gst_object_ref_sink(pipeline.get());
    // Declared after `pipeline` and so destroyed before it, while there is still an element to
    // stop.
    PipelineStopper stopper{pipeline.get()};
    GstPtr<GstElement> src(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    GstPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));

    // Format_RGB32 stores blue, green, red and an unused byte in memory on a little-endian
    // machine, which is BGRx.
    GstCaps* caps = gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, size.width(), "height",
        G_TYPE_INT, size.height(), "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
    gst_app_src_set_caps(GST_APP_SRC(src.get()), caps);
    gst_caps_unref(caps);
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return Result::failure("encoder does not start");

    // Times advance by a whole number of nanoseconds, 33333333 per picture: 0, 33333333, 66666666.
    GstClockTime pts = 0;
    for (const QImage& image : images) {
        // Later pictures are stretched to the size of the first, the only one announced in the
        // caps.
        const QImage frame = image.convertToFormat(QImage::Format_RGB32).scaled(size);
        const gsize rowBytes = gsize(size.width()) * 4;
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, rowBytes * size.height(), nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        // Copied row by row into rows without padding: a width of 64 gives 256 bytes each.
        for (int y = 0; y < size.height(); ++y)
            memcpy(map.data + rowBytes * y, frame.constScanLine(y), rowBytes);
        gst_buffer_unmap(buffer, &map);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
        pts += GST_SECOND / 30;
        // The push takes the buffer over even when it fails, so there is nothing to release here.
        if (gst_app_src_push_buffer(GST_APP_SRC(src.get()), buffer) != GST_FLOW_OK)
            return Result::failure("encoder refused a picture");
    }
    // Makes the encoder give out what it still holds, and lets the loop below come to an end.
    gst_app_src_end_of_stream(GST_APP_SRC(src.get()));

    EncodedVideo video;
    video.width = std::uint32_t(size.width());
    video.height = std::uint32_t(size.height());
    while (true) {
        std::unique_ptr<GstSample, SampleUnref> sample(
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
        // Null means the end of the stream or ten seconds without a unit. The final count tells
        // them apart, as a stalled encoder leaves units missing.
        if (!sample)
            break;
        GstBuffer* buffer = gst_sample_get_buffer(sample.get());
        GstMapInfo map;
        if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
            continue;
        EncodedAccessUnit unit;
        for (auto nal : h264::splitAnnexB(std::span<const std::uint8_t>(map.data, map.size))) {
            switch (h264::nalType(nal)) {
            case h264::Sps:
                // The first SPS is kept and repeats are passed over; the same goes for the PPS.
                // Neither enters the access unit.
                if (video.sps.empty())
                    video.sps.assign(nal.begin(), nal.end());
                break;
            case h264::Pps:
                if (video.pps.empty())
                    video.pps.assign(nal.begin(), nal.end());
                break;
            case h264::AccessUnitDelimiter:
                break;
            case h264::Idr:
                unit.isKeyFrame = true;
                h264::appendAvcc(unit.avcc, nal);
                break;
            default:
                h264::appendAvcc(unit.avcc, nal);
                break;
            }
        }
        gst_buffer_unmap(buffer, &map);
        // A buffer holding only parameter sets or a delimiter adds no access unit, so it does not
        // upset the count.
        if (!unit.avcc.empty())
            video.accessUnits.push_back(std::move(unit));
    }
    if (video.accessUnits.size() != images.size() || video.sps.empty() || video.pps.empty() ||
        !video.accessUnits.front().isKeyFrame)
        return Result::failure("encoder gave " + std::to_string(video.accessUnits.size()) +
                               " access units for " + std::to_string(images.size()) + " pictures");
    return video;
}

} // namespace usbphone
