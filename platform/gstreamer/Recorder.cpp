#include "platform/gstreamer/Recorder.h"

#include "platform/gstreamer/GstLog.h"
#include "platform/gstreamer/RecordingTimeline.h"
#include "protocol/DeviceProperties.h"

#include <gst/app/gstappsrc.h>

#include <QFile>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr auto kFinishTimeout = std::chrono::seconds(5);
// The muxer's index is sized for this beyond a file's intended length, so that a file waiting
// for a key frame to give way keeps its index at the start meanwhile.
constexpr GstClockTime kIndexReserveMargin = GstClockTime{10} * 60 * GST_SECOND;
// Index bytes kept per second of video: a sample's size (4), its own duration entry (8: a
// phone's frame times vary) and chunk entries, at 60 frames a second, with room to spare.
constexpr guint kIndexBytesPerSecond = 1000;
// And of sound: its samples share one size and one duration, so only its chunks count (a few a
// second, 20 bytes each).
constexpr guint kSoundIndexBytesPerSecond = 200;

const char* packageOf(const char* factory)
{
    if (qstrcmp(factory, "x264enc") == 0)
        return "gstreamer1.0-plugins-ugly";
    if (qstrcmp(factory, "h264parse") == 0)
        return "gstreamer1.0-plugins-bad";
    if (qstrcmp(factory, "qtmux") == 0 || qstrcmp(factory, "filesink") == 0)
        return "gstreamer1.0-plugins-good";
    if (qstrcmp(factory, "capsfilter") == 0)
        return "libgstreamer1.0-0";
    return "gstreamer1.0-plugins-base";
}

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

GstCaps* arrivalTimeCaps()
{
    static GstCaps* caps = gst_caps_new_empty_simple(kMonotonicTimestampCaps);
    return caps;
}

std::optional<std::int64_t> referenceTime(GstBuffer* buffer, GstCaps* reference)
{
    if (GstReferenceTimestampMeta* meta =
            gst_buffer_get_reference_timestamp_meta(buffer, reference))
        return std::int64_t(meta->timestamp);
    return std::nullopt;
}

// A chunk follows the one before as it is within this of its place: the arrival offsets'
// jitter; further, silence fills the gap or the covered frames are cut.
constexpr std::int64_t kSoundToleranceFrames = kSoundRate / 50;
// A gap longer than this is a bogus time, not a pause: the chunk is dropped.
constexpr std::int64_t kMaxSilenceFrames = kSoundRate * 10;
// How many frames the first file holds at most while it waits for the sound.
constexpr std::size_t kMaxPendingFrames = 120;

} // namespace

// One file and the pipeline that writes it.
struct Recorder::Segment
{
    Recorder* owner = nullptr;
    gst::Ptr<GstElement> pipeline;
    GstElement* source = nullptr;      // the appsrc, in the pipeline
    GstElement* soundSource = nullptr; // the sound's appsrc, if the file has sound
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false; // the end of the stream was written, or the pipeline failed
    // Only the pushing thread touches these.
    RecordingTimeline timeline;
    bool hasKeyFrame = false;
    gst::CapsPtr givenCaps;      // the last compressed caps seen…
    gst::CapsPtr compressedCaps; // …and what the parser is told of them
    // The newest frame waits for the next one, which gives its duration: the muxer then writes
    // every frame's own length, the last one's included, and the file lasts as long as its
    // frames did.
    GstSample* waiting = nullptr;
    GstClockTime lastDuration = GST_SECOND / 60;
    std::int64_t soundWritten = 0; // frames of sound in the file
    bool soundDropReported = false;

    // Sends the waiting frame on, lasting until `nextTime` (none: as long as the one before).
    void sendWaiting(GstClockTime nextTime)
    {
        if (!waiting)
            return;
        GstBuffer* buffer = gst_sample_get_buffer(waiting);
        if (GST_CLOCK_TIME_IS_VALID(nextTime) && nextTime > GST_BUFFER_PTS(buffer))
            lastDuration = nextTime - GST_BUFFER_PTS(buffer);
        GST_BUFFER_DURATION(buffer) = lastDuration;
        gst_app_src_push_sample(GST_APP_SRC(source), waiting);
        gst_sample_unref(waiting);
        waiting = nullptr;
    }

    ~Segment()
    {
        if (waiting)
            gst_sample_unref(waiting);
        if (!pipeline)
            return;
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline.get()));
        gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
        gst_bus_set_flushing(bus.get(), TRUE);
    }

    void markEnded()
    {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }

    // The muxer writes its final index, unless the recording has failed.
    void finish(bool hasFailed)
    {
        if (!hasFailed && source) {
            sendWaiting(GST_CLOCK_TIME_NONE);
            gst_app_src_end_of_stream(GST_APP_SRC(source));
            if (soundSource)
                gst_app_src_end_of_stream(GST_APP_SRC(soundSource));
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, kFinishTimeout, [this] { return ended; }))
                qCWarning(lcGst) << "a recording did not end in time; its file is cut short";
        }
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
};

std::unique_ptr<Recorder> Recorder::start(Settings settings, QString* error)
{
    initGStreamer();
    std::unique_ptr<Recorder> recorder(new Recorder());
    recorder->settings_ = std::move(settings);
    recorder->heardSound_ = recorder->settings_.sound == Sound::heard;
    if (recorder->settings_.sound == Sound::expected) {
        // The file's pipeline is made when the sound comes or is given up on.
        recorder->pendingPath_ = recorder->settings_.path;
        return recorder;
    }
    recorder->current_ =
        recorder->startSegment(recorder->settings_.path, recorder->heardSound_, error);
    if (!recorder->current_)
        return nullptr;
    return recorder;
}

std::unique_ptr<Recorder::Segment> Recorder::startSegment(const QString& path, bool withSound,
                                                          QString* error)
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
    auto segment = std::make_unique<Segment>();
    segment->owner = this;
    segment->pipeline = gst::adopt(gst_pipeline_new("recording"));
    // Every message is handled where it is posted and dropped, as in the capture session.
    gst::Ptr<GstBus> bus(gst_element_get_bus(segment->pipeline.get()));
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            auto* segment = static_cast<Segment*>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* raw = nullptr;
                gchar* debug = nullptr;
                gst_message_parse_error(message, &raw, &debug);
                gst::ErrorPtr error(raw);
                gst::CharPtr details(debug);
                qCWarning(lcGst) << "recording failed:" << (raw ? raw->message : "")
                                 << (debug ? debug : "");
                segment->markEnded();
                segment->owner->fail(raw ? QString::fromUtf8(raw->message) : QString());
            } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
                segment->markEnded();
            }
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        segment.get(), nullptr);

    const bool raw = settings_.input == Input::rawVideo;
    GstElement* source = make("appsrc");
    GstElement* convert = raw ? make("videoconvert") : nullptr;
    GstElement* rawFilter = raw ? make("capsfilter") : nullptr;
    GstElement* encoder = raw ? make("x264enc") : nullptr;
    GstElement* parser = make("h264parse");
    GstElement* filter = make("capsfilter");
    GstElement* muxer = make("qtmux");
    GstElement* sink = make("filesink");
    GstElement* soundSource = withSound ? make("appsrc") : nullptr;
    if (!missing.isEmpty()) {
        for (GstElement* element :
             {source, convert, rawFilter, encoder, parser, filter, muxer, sink, soundSource})
            if (element)
                gst_object_unref(gst_object_ref_sink(element));
        *error = missing;
        return nullptr;
    }
    segment->source = source;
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
    // The muxer reserves so much per track: the two tracks' needs, shared between them.
    const guint indexBytesPerSecond =
        withSound ? (kIndexBytesPerSecond + kSoundIndexBytesPerSecond) / 2 : kIndexBytesPerSecond;
    g_object_set(muxer, "reserved-max-duration",
                 guint64(settings_.maxFileDuration + kIndexReserveMargin), "reserved-bytes-per-sec",
                 indexBytesPerSecond, "reserved-moov-update-period",
                 guint64(settings_.indexUpdatePeriod), nullptr);
    const QByteArray location = QFile::encodeName(path);
    // Unbuffered: what the muxer has written is in the file, not in this process, if it dies.
    g_object_set(sink, "location", location.constData(), "buffer-mode", 2 /* unbuffered */, "async",
                 FALSE, "sync", FALSE, nullptr);
    GstBin* bin = GST_BIN(segment->pipeline.get());
    bool linked = false;
    if (raw) {
        gst_bin_add_many(bin, source, convert, rawFilter, encoder, parser, filter, muxer, sink,
                         nullptr);
        linked = gst_element_link_many(source, convert, rawFilter, encoder, parser, filter, muxer,
                                       sink, nullptr);
    } else {
        gst_bin_add_many(bin, source, parser, filter, muxer, sink, nullptr);
        linked = gst_element_link_many(source, parser, filter, muxer, sink, nullptr);
    }
    if (soundSource)
        gst_bin_add(bin, soundSource); // the pipeline's, linked or not
    if (linked && soundSource) {
        segment->soundSource = soundSource;
        gst::CapsPtr pcm(gst_caps_from_string(
            "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"));
        // Never blocks: the level is watched at each push instead.
        g_object_set(soundSource, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE,
                     "block", FALSE, "caps", pcm.get(), nullptr);
        gst::Ptr<GstPad> from(gst_element_get_static_pad(soundSource, "src"));
        gst::Ptr<GstPad> into(gst_element_request_pad_simple(muxer, "audio_%u"));
        linked = into && gst_pad_link(from.get(), into.get()) == GST_PAD_LINK_OK;
    }
    if (!linked) {
        *error = QStringLiteral("L’enregistrement n’a pas pu être préparé.");
        return nullptr;
    }
    // The file opens here; what fails later comes as an error on the bus. Not waited for
    // further: this may run on the session's streaming thread.
    if (gst_element_set_state(segment->pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        *error = QStringLiteral("L’enregistrement n’a pas pu commencer.");
        return nullptr;
    }
    qCInfo(lcGst) << "recording into" << path << (withSound ? "with sound" : "without sound");
    return segment;
}

Recorder::~Recorder()
{
    finish();
}

void Recorder::fail(const QString& message)
{
    if (!failed_.exchange(true) && settings_.onFailure)
        settings_.onFailure(message);
}

void Recorder::push(GstSample* sample)
{
    std::lock_guard lock(mutex_);
    if (failed_ || finished_)
        return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return;
    const std::optional<std::int64_t> phoneTime = referenceTime(buffer, phoneTimeCaps());
    const std::optional<std::int64_t> arrival = referenceTime(buffer, arrivalTimeCaps());
    if (phoneTime && arrival)
        videoOffset_.add(*arrival, *arrival - *phoneTime);
    if (!current_ && !pendingPath_.isEmpty()) {
        pending_.emplace_back(gst_sample_ref(sample));
        // The wait is measured on the frames' arrival (else their own) times.
        auto arrivedAt = [](GstSample* held) {
            GstBuffer* heldBuffer = gst_sample_get_buffer(held);
            return referenceTime(heldBuffer, arrivalTimeCaps())
                .value_or(std::int64_t(GST_BUFFER_PTS(heldBuffer)));
        };
        const std::int64_t waited = arrivedAt(sample) - arrivedAt(pending_.front().get());
        if (waited >= std::int64_t(settings_.soundWait) || pending_.size() >= kMaxPendingFrames)
            decideSound(false);
        return;
    }
    pushVideo(sample);
}

void Recorder::decideSound(bool withSound)
{
    QString error;
    const QString path = std::exchange(pendingPath_, QString());
    current_ = startSegment(path, withSound, &error);
    if (!current_) {
        pending_.clear();
        fail(error);
        return;
    }
    if (!withSound)
        qCInfo(lcGst) << "no sound from the phone yet: its recording has none";
    for (auto& held : std::exchange(pending_, {}))
        pushVideo(held.get());
}

void Recorder::pushVideo(GstSample* sample)
{
    if (failed_ || finished_ || !current_)
        return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps)
        return;
    const bool raw = settings_.input == Input::rawVideo;
    const bool isKeyFrame = raw || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    if (!raw && !recordsCompressedFrame(isKeyFrame, current_->hasKeyFrame))
        return;
    if (rollsOver(current_->timeline.last(), std::int64_t(settings_.maxFileDuration), isKeyFrame) &&
        settings_.nextPath) {
        const QString path = settings_.nextPath();
        QString error;
        std::unique_ptr<Segment> next =
            path.isEmpty() ? nullptr : startSegment(path, heardSound_, &error);
        if (next) {
            // The full file is closed beside the recording, which goes on at once.
            finishing_.emplace_back([full = std::move(current_), this] { full->finish(failed_); });
            current_ = std::move(next);
        }
    }
    Segment& segment = *current_;
    segment.hasKeyFrame = true;
    // The encoder is still busy with an earlier picture: this one is skipped before it is
    // copied (a phone's picture is megabytes, copied on the mirroring's own thread).
    if (raw && gst_app_src_get_current_level_buffers(GST_APP_SRC(segment.source)) > 0)
        return;
    if (!raw &&
        gst_app_src_get_current_level_bytes(GST_APP_SRC(segment.source)) > kMaxQueuedBytes) {
        fail(QStringLiteral("L’enregistrement ne suit plus : le disque est trop lent."));
        return;
    }
    // The phone's own time when it gave one, else the pipeline's.
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (GstReferenceTimestampMeta* meta =
            gst_buffer_get_reference_timestamp_meta(buffer, phoneTimeCaps()))
        time = meta->timestamp;
    if (!GST_CLOCK_TIME_IS_VALID(time))
        return;
    const std::int64_t placed = segment.timeline.place(std::int64_t(time));
    // A copy of the buffer's description around the same memory, or of the pixels themselves.
    GstBuffer* copy = raw ? gst_buffer_copy_deep(buffer) : gst_buffer_copy(buffer);
    if (!copy)
        return;
    GST_BUFFER_PTS(copy) = GstClockTime(placed);
    GST_BUFFER_DTS(copy) = GstClockTime(placed);
    GST_BUFFER_DURATION(copy) = GST_CLOCK_TIME_NONE;
    if (!raw && caps != segment.givenCaps.get()) {
        segment.givenCaps.reset(gst_caps_ref(caps));
        segment.compressedCaps.reset(compressedFormOf(caps));
    }
    GstSample* timed =
        gst_sample_new(copy, raw ? caps : segment.compressedCaps.get(), nullptr, nullptr);
    gst_buffer_unref(copy);
    segment.sendWaiting(GstClockTime(placed));
    segment.waiting = timed; // the sample is only ever read by this thread, then sent
}

void Recorder::pushSound(GstSample* sample)
{
    std::lock_guard lock(mutex_);
    if (failed_ || finished_)
        return;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer)
        return;
    const std::optional<std::int64_t> phoneTime = referenceTime(buffer, phoneTimeCaps());
    const std::optional<std::int64_t> arrival = referenceTime(buffer, arrivalTimeCaps());
    if (!phoneTime || !arrival)
        return;
    const std::int64_t frames = std::int64_t(gst_buffer_get_size(buffer) / 4);
    // A chunk leaves the phone once its last frame is taken: its end is what arrives undelayed
    // (its start would place the sound a chunk late, 21 ms for 1024 frames).
    soundOffset_.add(*arrival, *arrival - *phoneTime - frames * 1'000'000'000 / kSoundRate);
    heardSound_ = true;
    if (!current_ && !pendingPath_.isEmpty())
        decideSound(true);
    if (!current_ || !current_->soundSource)
        return; // a file without sound: it joins the next one
    Segment& segment = *current_;
    const std::optional<std::int64_t> origin = segment.timeline.origin();
    const std::optional<std::int64_t> videoOffset = videoOffset_.minimum();
    if (!origin || !videoOffset)
        return; // no picture in the file yet: this sound comes before it
    const std::int64_t target =
        soundFrameAt(*phoneTime, *soundOffset_.minimum(), *videoOffset, *origin);
    const SoundPlacement placement =
        placeSound(target, frames, segment.soundWritten, kSoundToleranceFrames, kMaxSilenceFrames);
    if (placement.skipFrames >= frames) {
        if (target - segment.soundWritten > kMaxSilenceFrames && !segment.soundDropReported) {
            segment.soundDropReported = true;
            qCWarning(lcGst) << "the phone's sound jumped" << (target - segment.soundWritten) / 48
                             << "ms ahead of the file's; dropped";
        }
        return;
    }
    if (gst_app_src_get_current_level_bytes(GST_APP_SRC(segment.soundSource)) >
        kMaxQueuedSoundBytes) {
        fail(QStringLiteral("L’enregistrement ne suit plus : le disque est trop lent."));
        return;
    }
    const std::int64_t kept = frames - placement.skipFrames;
    const std::int64_t written = placement.silenceFrames + kept;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, gsize(written * 4), nullptr);
    GstMapInfo map;
    if (!out || !gst_buffer_map(out, &map, GST_MAP_WRITE)) {
        if (out)
            gst_buffer_unref(out);
        return;
    }
    std::memset(map.data, 0, gsize(placement.silenceFrames * 4));
    gst_buffer_extract(buffer, gsize(placement.skipFrames * 4),
                       map.data + placement.silenceFrames * 4, gsize(kept * 4));
    gst_buffer_unmap(out, &map);
    GST_BUFFER_PTS(out) =
        gst_util_uint64_scale(guint64(segment.soundWritten), GST_SECOND, guint64(kSoundRate));
    GST_BUFFER_DURATION(out) =
        gst_util_uint64_scale(guint64(written), GST_SECOND, guint64(kSoundRate));
    segment.soundWritten += written;
    gst_app_src_push_buffer(GST_APP_SRC(segment.soundSource), out);
}

void Recorder::finish()
{
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    // Frames still waiting for sound are written without it.
    if (!pendingPath_.isEmpty() && !failed_)
        decideSound(false);
    finished_ = true;
    if (current_)
        current_->finish(failed_);
    for (std::thread& thread : finishing_)
        thread.join();
    finishing_.clear();
    current_.reset();
}
