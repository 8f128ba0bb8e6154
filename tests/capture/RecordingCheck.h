/*
 * Opens a recorded file with GStreamer and reports its streams, pictures and sound as plain values
 * for tests to compare. discover() only identifies the streams; decodeAll() and decodeSound() run
 * the whole file through playFile(), whose callback fills their result sample by sample.
 * clickTimes() then works on the decoded sound, and its times, like whiteTimes, derive from buffer
 * timestamps, so the two can be compared. GStreamer must be initialised before any of the
 * functions that open a file.
 */
#pragma once
// What a stock player makes of a recording: GStreamer's discoverer, then a full decode.

#include "platform/gstreamer/GStreamer.h"

#include <gst/app/gstappsink.h>
#include <gst/pbutils/pbutils.h>

#include <QColor>
#include <QFile>
#include <QSize>
#include <QString>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// When error is set, the other fields keep their defaults.
struct Discovered
{
    QString error; // empty when the file was understood
    GstClockTime duration = 0;
    QString container; // e.g. "video/quicktime"
    QString video;     // the video stream's caps
    QString audio;     // the sound stream's caps, empty when there is none
};

inline Discovered discover(const QString& path)
{
    Discovered result;
    GError* raw = nullptr;
    // A plain GObject, not a GstObject.
    std::unique_ptr<GstDiscoverer, decltype(&g_object_unref)> discoverer(
        gst_discoverer_new(10 * GST_SECOND, &raw), &g_object_unref);
    gst::ErrorPtr creation(raw);
    if (!discoverer) {
        result.error = QStringLiteral("no discoverer");
        return result;
    }
    gst::CharPtr uri(gst_filename_to_uri(QFile::encodeName(path).constData(), nullptr));
    // GLib wants an error pointer to be null on entry, and the first error already has its owner.
    raw = nullptr;
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer.get(), uri.get(), &raw);
    gst::ErrorPtr error(raw);
    // An info can come back with a failed result, so having one is not enough; it must still be
    // released.
    if (!info || gst_discoverer_info_get_result(info) != GST_DISCOVERER_OK) {
        result.error = error ? QString::fromUtf8(error->message) : QStringLiteral("not understood");
        if (info)
            g_object_unref(info);
        return result;
    }
    result.duration = gst_discoverer_info_get_duration(info);
    // The topmost stream is the container. Only the media type of its caps is kept, without the
    // fields.
    if (GstDiscovererStreamInfo* stream = gst_discoverer_info_get_stream_info(info)) {
        gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(stream));
        if (caps)
            result.container =
                QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)));
        gst_discoverer_stream_info_unref(stream);
    }
    // Only the first stream of each kind is described. An empty list is null, which the freeing
    // call below accepts.
    GList* videos = gst_discoverer_info_get_video_streams(info);
    if (videos) {
        gst::CapsPtr caps(
            gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(videos->data)));
        gst::CharPtr text(gst_caps_to_string(caps.get()));
        result.video = QString::fromUtf8(text.get());
    }
    gst_discoverer_stream_info_list_free(videos);
    GList* audios = gst_discoverer_info_get_audio_streams(info);
    if (audios) {
        gst::CapsPtr caps(
            gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(audios->data)));
        gst::CharPtr text(gst_caps_to_string(caps.get()));
        result.audio = QString::fromUtf8(text.get());
    }
    gst_discoverer_stream_info_list_free(audios);
    g_object_unref(info);
    return result;
}

// Sizes are distinct pairs, so a single entry means that the picture size never changed.
struct Decoded
{
    QString error; // the decoder's or demuxer's, if any
    int frames = 0;
    QColor firstCentre;
    QColor lastCentre;
    std::set<std::pair<int, int>> sizes;
    GstClockTime firstTime = GST_CLOCK_TIME_NONE;
    GstClockTime lastTime = GST_CLOCK_TIME_NONE;
    std::vector<GstClockTime> whiteTimes; // of the frames whose centre is white
};

// Plays `path` through `decoding` (a launch line after "filesrc name=file", ending in an
// appsink named "sink") as fast as it decodes, handing each sample to `take`. Returns the
// pipeline's error, if any.
inline QString playFile(const QString& path, const char* decoding,
                        const std::function<void(GstSample*)>& take)
{
    GError* raw = nullptr;
    gst::Ptr<GstElement> pipeline = gst::adopt(
        gst_parse_launch((std::string("filesrc name=file ! ") + decoding).c_str(), &raw));
    gst::ErrorPtr parseError(raw);
    if (!pipeline)
        return QStringLiteral("no pipeline");
    gst::Ptr<GstElement> file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
    gst::Ptr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_object_set(file.get(), "location", QFile::encodeName(path).constData(), nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    // Null ends the loop, at the end of the stream or after 10 s without a sample, which bounds
    // the wait when the pipeline fails.
    while (GstSample* sample =
               gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND)) {
        take(sample);
        // The sample is released as soon as take returns, so a callback must copy what it wants to
        // keep.
        gst_sample_unref(sample);
    }
    QString error;
    gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // Does not wait: it takes an error already posted, or gives null.
    gst::MessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (message) {
        GError* raw = nullptr;
        gst_message_parse_error(message.get(), &raw, nullptr);
        gst::ErrorPtr owned(raw);
        error = raw ? QString::fromUtf8(raw->message) : QStringLiteral("error");
    }
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return error;
}

// Decodes every picture of `path` as a player would (decodebin), to BGRA.
inline Decoded decodeAll(const QString& path)
{
    Decoded result;
    result.error = playFile(
        path, "decodebin ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false",
        [&result](GstSample* sample) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            // The caps are read for every sample, because the size may change in the middle of a
            // file.
            GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
            int width = 0, height = 0;
            gst_structure_get_int(structure, "width", &width);
            gst_structure_get_int(structure, "height", &height);
            result.sizes.insert({width, height});
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // Four bytes a pixel, in rows without padding: at 160x288 the centre is at (144 *
                // 160 + 80) * 4 = 92480. The bytes run blue, green, red, so red is at offset + 2.
                const std::size_t offset =
                    (std::size_t(height / 2) * std::size_t(width) + std::size_t(width / 2)) * 4;
                const QColor colour(map.data[offset + 2], map.data[offset + 1], map.data[offset]);
                if (result.frames == 0)
                    result.firstCentre = colour;
                // Lossy coding shifts colours slightly, so white means every channel above 200,
                // not exactly 255.
                if (colour.red() > 200 && colour.green() > 200 && colour.blue() > 200)
                    result.whiteTimes.push_back(GST_BUFFER_PTS(buffer));
                result.lastCentre = colour;
                gst_buffer_unmap(buffer, &map);
            }
            if (result.frames == 0)
                result.firstTime = GST_BUFFER_PTS(buffer);
            result.lastTime = GST_BUFFER_PTS(buffer);
            // Counted last, as both checks for the first frame above need it to be still 0.
            ++result.frames;
        });
    return result;
}

struct DecodedSound
{
    QString error;
    GstClockTime firstTime = GST_CLOCK_TIME_NONE;
    std::vector<std::int16_t> samples; // interleaved stereo, 48 kHz, from firstTime on
    // Two values make one frame: 96000 values are 48000 frames, so the end is firstTime plus 1 s.
    // Call it only when there are samples, since firstTime is unset without them.
    GstClockTime end() const
    {
        return firstTime + gst_util_uint64_scale(samples.size() / 2, GST_SECOND, 48000);
    }
};

// The file's sound as a player would play it, as S16 stereo 48 kHz.
inline DecodedSound decodeSound(const QString& path)
{
    DecodedSound result;
    result.error =
        playFile(path,
                 "decodebin ! audioconvert ! audioresample ! "
                 "audio/x-raw,format=S16LE,rate=48000,channels=2 ! "
                 "appsink name=sink sync=false",
                 [&result](GstSample* sample) {
                     GstBuffer* buffer = gst_sample_get_buffer(sample);
                     // Only the first buffer's time is kept; later times follow from the position
                     // in samples, as if the sound had no gaps.
                     if (result.samples.empty())
                         result.firstTime = GST_BUFFER_PTS(buffer);
                     GstMapInfo map;
                     if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                         const auto* values = reinterpret_cast<const std::int16_t*>(map.data);
                         // The size is in bytes, two for each value.
                         result.samples.insert(result.samples.end(), values, values + map.size / 2);
                         gst_buffer_unmap(buffer, &map);
                     }
                 });
    return result;
}

// When each click of the sound begins: a loud sample after at least 100 ms of quiet.
inline std::vector<GstClockTime> clickTimes(const DecodedSound& sound)
{
    std::vector<GstClockTime> clicks;
    std::size_t lastLoud = 0;
    bool heardAny = false;
    for (std::size_t frame = 0; frame < sound.samples.size() / 2; ++frame) {
        // Looks at the first channel only, where values under 4000 either way count as quiet.
        if (std::abs(int(sound.samples[frame * 2])) < 4000)
            continue;
        // 4800 frames are 100 ms at 48 kHz. Loud frames 1000, 1020 and 9000 give two clicks: 1020
        // is 20 after the last loud one, 9000 is 7980 after it. The first loud frame counts
        // however early it comes.
        if (!heardAny || frame - lastLoud > 4800)
            clicks.push_back(sound.firstTime + gst_util_uint64_scale(frame, GST_SECOND, 48000));
        heardAny = true;
        lastLoud = frame;
    }
    return clicks;
}
