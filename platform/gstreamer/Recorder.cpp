#include "platform/gstreamer/Recorder.h"

#include "platform/gstreamer/GstLog.h"
#include "platform/gstreamer/RecordingTimeline.h"
#include "protocol/DeviceProperties.h"

#include <gst/app/gstappsrc.h>

#include <QFile>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr auto kFinishTimeout = std::chrono::seconds(5);
// What the muxer's index is sized for, beyond which a file would have to put it at its end: a
// file rolls over well before.
constexpr GstClockTime kIndexReserveMargin = 30 * 60 * GST_SECOND;

// What the recorder's parser is told of a compressed stream: its form only. The rest (a device's
// placeholder size, its frame rate) the parser reads from the stream's own parameter sets.
GstCaps* compressedFormOf(GstCaps* caps)
{
    const GstStructure* given = gst_caps_get_structure(caps, 0);
    GstStructure* form = gst_structure_new_empty("video/x-h264");
    for (const char* field : {"stream-format", "alignment", "codec_data"})
        if (const GValue* value = gst_structure_get_value(given, field))
            gst_structure_set_value(form, field, value);
    return gst_caps_new_full(form, nullptr);
}

GstCaps* phoneTimeCaps()
{
    static GstCaps* caps = gst_caps_new_empty_simple(kPhoneTimestampCaps);
    return caps;
}

const char* packageOf(const char* factory)
{
    if (qstrcmp(factory, "x264enc") == 0)
        return "gstreamer1.0-plugins-ugly";
    if (qstrcmp(factory, "h264parse") == 0)
        return "gstreamer1.0-plugins-bad";
    if (qstrcmp(factory, "qtmux") == 0 || qstrcmp(factory, "splitmuxsink") == 0)
        return "gstreamer1.0-plugins-good";
    if (qstrcmp(factory, "capsfilter") == 0)
        return "libgstreamer1.0-0";
    return "gstreamer1.0-plugins-base";
}

} // namespace

struct Recorder::State
{
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // the end of the stream reached the sink, or the pipeline failed
    // Only push() touches these.
    RecordingTimeline timeline;
    bool hasKeyFrame = false;
    gst::CapsPtr givenCaps;      // the last compressed caps seen…
    gst::CapsPtr compressedCaps; // …and what the parser is told of them
};

std::unique_ptr<Recorder> Recorder::start(Settings settings, QString* error)
{
    initGStreamer();
    std::unique_ptr<Recorder> recorder(new Recorder());
    recorder->settings_ = std::move(settings);
    recorder->state_ = std::make_unique<State>();
    QString missing = recorder->build();
    if (!missing.isEmpty()) {
        *error = missing;
        return nullptr;
    }
    // Not waited for: the sink completes its start with the first frame, and this runs on the
    // session's streaming thread. What fails later (the file) comes as an error on the bus.
    const GstStateChangeReturn result =
        gst_element_set_state(recorder->pipeline_.get(), GST_STATE_PLAYING);
    if (result == GST_STATE_CHANGE_FAILURE || recorder->hasFailed()) {
        *error = QStringLiteral("L’enregistrement n’a pas pu commencer.");
        return nullptr; // the destructor stops what was started
    }
    return recorder;
}

QString Recorder::build()
{
    QString missing;
    auto make = [&missing](const char* factory) -> GstElement* {
        GstElement* element = gst_element_factory_make(factory, nullptr);
        if (!element && missing.isEmpty()) {
            qCWarning(lcGst) << "GStreamer element" << factory << "is missing";
            missing = QStringLiteral("Le composant GStreamer « %1 » est introuvable : installez "
                                     "le paquet %2.")
                          .arg(QLatin1String(factory), QLatin1String(packageOf(factory)));
        }
        return element;
    };
    pipeline_ = gst::adopt(gst_pipeline_new("recording"));
    // Every message is handled where it is posted and dropped, as in the capture session.
    gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            auto* self = static_cast<Recorder*>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* raw = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &raw, &debug);
                gst::ErrorPtr error(raw);
                gst::CharPtr details(debug);
                qCWarning(lcGst) << "recording failed:" << (raw ? raw->message : "")
                                 << (debug ? debug : "");
                self->fail(raw ? QString::fromUtf8(raw->message) : QString());
            } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
                std::lock_guard lock(self->state_->mutex);
                self->state_->ended = true;
                self->state_->changed.notify_all();
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);

    const bool raw = settings_.input == Input::rawVideo;
    GstElement* source = make("appsrc");
    GstElement* convert = raw ? make("videoconvert") : nullptr;
    GstElement* rawFilter = raw ? make("capsfilter") : nullptr;
    GstElement* encoder = raw ? make("x264enc") : nullptr;
    GstElement* parser = make("h264parse");
    GstElement* filter = make("capsfilter");
    GstElement* muxer = make("qtmux");
    GstElement* split = make("splitmuxsink");
    if (!missing.isEmpty()) {
        for (GstElement* element :
             {source, convert, rawFilter, encoder, parser, filter, muxer, split})
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        return missing;
    }
    source_ = source;
    g_object_set(source, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, "block",
                 FALSE, nullptr);
    if (raw) {
        // Only the newest frame waits while the encoder works: the recording may skip pictures,
        // never slow anything down.
        g_object_set(source, "max-buffers", guint64(2), "leaky-type", 2 /* downstream */, nullptr);
        gst::CapsPtr i420(gst_caps_from_string("video/x-raw,format=I420"));
        g_object_set(rawFilter, "caps", i420.get(), nullptr);
        // The fastest settings: two cores must keep up with the mirroring beside it.
        gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
        g_object_set(encoder, "key-int-max", 120u, nullptr);
    } else {
        g_object_set(source, "max-bytes", guint64(kMaxQueuedBytes), nullptr);
    }
    gst::CapsPtr avc(gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au"));
    g_object_set(filter, "caps", avc.get(), nullptr);
    g_object_set(parser, "config-interval", -1, nullptr);
    g_object_set(muxer, "reserved-max-duration",
                 guint64(settings_.maxFileDuration + kIndexReserveMargin),
                 "reserved-moov-update-period", guint64(settings_.indexUpdatePeriod), nullptr);
    g_object_set(split, "muxer", muxer, "max-size-time", guint64(settings_.maxFileDuration),
                 "send-keyframe-requests", raw ? TRUE : FALSE, nullptr);
    g_signal_connect(split, "format-location",
                     G_CALLBACK(+[](GstElement*, guint fragment, gpointer data) -> gchar* {
                         auto* self = static_cast<Recorder*>(data);
                         ++self->fileCount_;
                         QString path = fragment == 0 ? self->settings_.path : QString();
                         if (fragment > 0 && self->settings_.nextPath)
                             path = self->settings_.nextPath();
                         if (path.isEmpty())
                             return nullptr;
                         qCInfo(lcGst) << "recording into" << path;
                         return g_strdup(QFile::encodeName(path).constData());
                     }),
                     this);
    GstBin* bin = GST_BIN(pipeline_.get());
    bool linked = false;
    if (raw) {
        gst_bin_add_many(bin, source, convert, rawFilter, encoder, parser, filter, split, nullptr);
        linked = gst_element_link_many(source, convert, rawFilter, encoder, parser, filter, split,
                                       nullptr);
    } else {
        gst_bin_add_many(bin, source, parser, filter, split, nullptr);
        linked = gst_element_link_many(source, parser, filter, split, nullptr);
    }
    if (!linked)
        return QStringLiteral("L’enregistrement n’a pas pu être préparé.");
    return {};
}

Recorder::~Recorder()
{
    finish();
    if (pipeline_) {
        gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_bus_set_flushing(bus.get(), TRUE);
    }
}

void Recorder::fail(const QString& message)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
        state_->changed.notify_all();
    }
    if (!failed_.exchange(true) && settings_.onFailure)
        settings_.onFailure(message);
}

void Recorder::push(GstSample* sample)
{
    if (failed_ || finished_ || !source_)
        return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps)
        return;
    const bool raw = settings_.input == Input::rawVideo;
    if (!raw) {
        const bool isKeyFrame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        if (!recordsCompressedFrame(isKeyFrame, state_->hasKeyFrame))
            return;
        state_->hasKeyFrame = true;
        if (gst_app_src_get_current_level_bytes(GST_APP_SRC(source_)) > kMaxQueuedBytes) {
            fail(QStringLiteral("L’enregistrement ne suit plus : le disque est trop lent."));
            return;
        }
    }
    // The phone's own time when it gave one, else the pipeline's.
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (GstReferenceTimestampMeta* meta =
            gst_buffer_get_reference_timestamp_meta(buffer, phoneTimeCaps()))
        time = meta->timestamp;
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return;
    const std::int64_t placed = state_->timeline.place(std::int64_t(time));
    // A copy of the buffer's description around the same memory, or of the pixels themselves.
    GstBuffer* copy = raw ? gst_buffer_copy_deep(buffer) : gst_buffer_copy(buffer);
    if (!copy)
        return;
    GST_BUFFER_PTS(copy) = GstClockTime(placed);
    GST_BUFFER_DTS(copy) = GstClockTime(placed);
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    if (!raw && caps != state_->givenCaps.get()) {
        state_->givenCaps.reset(gst_caps_ref(caps));
        state_->compressedCaps.reset(compressedFormOf(caps));
    }
    GstSample* timed =
        gst_sample_new(copy, raw ? caps : state_->compressedCaps.get(), nullptr, nullptr);
    gst_buffer_unref(copy);
    if (gst_app_src_push_sample(GST_APP_SRC(source_), timed) == GST_FLOW_OK)
        ++framesPushed_;
    gst_sample_unref(timed);
}

void Recorder::finish()
{
    if (finished_.exchange(true) || !pipeline_)
        return;
    if (!failed_ && source_) {
        gst_app_src_end_of_stream(GST_APP_SRC(source_));
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, kFinishTimeout, [this] { return state_->ended; }))
            qCWarning(lcGst) << "the recording did not end in time; its file is cut short";
    }
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}
