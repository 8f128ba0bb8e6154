#include "devices/usbphone/provider/PhoneSound.h"

#include "platform/MonotonicClock.h"
#include "platform/gstreamer/GStreamer.h"

#include <gst/app/gstappsrc.h>
#include <gst/audio/gstaudiobasesink.h>

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace usbphone {

namespace {
Q_LOGGING_CATEGORY(lcPhoneSound, "zaderoviva.sound")

constexpr const char* kStreamName = "ZaderoviVA";
// Sound waiting for the output thread beyond this (about half a second) means the output is
// stuck; the oldest is dropped rather than held.
constexpr std::size_t kMaxQueuedChunks = 24;
constexpr std::size_t kMaxQueuedItems = 256;
// Pictures queued for the worker before one wakes it, when no sound does (half a second).
constexpr int kVideoPerWake = 30;
// What our own work adds between deciding a chunk's place and the sink taking it.
constexpr std::int64_t kProcessingMarginNs = 5'000'000;
// Where the server plays is read from its latency, which jitters by a few milliseconds and
// now and then reads far off: the median of a few readings is followed, and only beyond the
// jitter.
constexpr std::size_t kMeasurementsPerCorrection = 15;
constexpr std::int64_t kMeasuredToleranceNs = 10'000'000;

void configureSink(GstElement* sink, const PhoneSoundOptions& options)
{
    if (GST_IS_AUDIO_BASE_SINK(sink)) {
        // The sink plays what it is given, one frame after the other, as soon as it can: the
        // timeline is ours (silence where it waits, resampling for drift), measured against
        // what the server plays. Left to place frames by their times, a sink that started or
        // ran dry maps them a second or more ahead of the server, and waits or cuts there.
        g_object_set(sink, "sync", FALSE, "buffer-time", gint64(options.bufferUs), "latency-time",
                     gint64(options.segmentUs), nullptr);
    }
    GstElementFactory* factory = gst_element_get_factory(sink);
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), "pulsesink")) {
        // The name the desktop's volume mixer shows.
        gst::StructurePtr properties(gst_structure_new(
            "props", "media.name", G_TYPE_STRING, kStreamName, "application.name", G_TYPE_STRING,
            kStreamName, "media.role", G_TYPE_STRING, "video", nullptr));
        g_object_set(sink, "client-name", kStreamName, "stream-properties", properties.get(),
                     nullptr);
    }
}
struct SoundPipeline
{
    gst::Ptr<GstElement> pipeline;
    gst::Ptr<GstElement> source;
    gst::Ptr<GstElement> sink;
    gst::Ptr<GstBus> bus;
    std::int64_t latencyNs = -1; // the pipeline's, once known
    bool isDiscont = true;
    bool isNamed = false;

    // Where the server plays the timeline, measured on the streaming thread as each chunk
    // reaches the sink (everything before it has been handed to the server): how much later
    // than planned the chunk planned for `plannedNs` will be heard.
    std::mutex measureMutex;
    std::int64_t measuredPlannedNs = -1;
    std::int64_t measuredLateByNs = 0;
    // The worker's: measurements of chunks planned before the last correction are stale.
    std::int64_t correctedThroughNs = -1;
    std::int64_t takenThroughNs = -1;
    std::int64_t lastPlannedNs = -1;
    std::vector<std::int64_t> readings;

    static GstPadProbeReturn measure(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* self = static_cast<SoundPipeline*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstAudioRingBuffer* ring = GST_AUDIO_BASE_SINK(self->sink.get())->ringbuffer;
        if (!buffer || !GST_BUFFER_PTS_IS_VALID(buffer) || !ring ||
            !gst_audio_ring_buffer_is_acquired(ring))
            return GST_PAD_PROBE_OK;
        const guint rate = GST_AUDIO_INFO_RATE(&ring->spec.info);
        if (rate == 0)
            return GST_PAD_PROBE_OK;
        const std::int64_t delayNs =
            std::int64_t(gst_audio_ring_buffer_delay(ring)) * 1'000'000'000 / rate;
        const auto plannedNs = std::int64_t(GST_BUFFER_PTS(buffer));
        std::lock_guard lock(self->measureMutex);
        self->measuredPlannedNs = plannedNs;
        self->measuredLateByNs = monotonicNowNs() + delayNs - plannedNs;
        return GST_PAD_PROBE_OK;
    }

    // How much later than planned the server plays, when enough fresh readings agree; once
    // for what was planned before it.
    std::optional<std::int64_t> takeCorrection()
    {
        {
            std::lock_guard lock(measureMutex);
            if (measuredPlannedNs <= std::max(correctedThroughNs, takenThroughNs))
                return std::nullopt;
            takenThroughNs = measuredPlannedNs;
            readings.push_back(measuredLateByNs);
        }
        if (readings.size() < kMeasurementsPerCorrection)
            return std::nullopt;
        const auto middle = readings.begin() + std::ptrdiff_t(readings.size() / 2);
        std::nth_element(readings.begin(), middle, readings.end());
        const std::int64_t median = *middle;
        readings.clear();
        if (std::abs(median) <= kMeasuredToleranceNs)
            return std::nullopt;
        correctedThroughNs = lastPlannedNs;
        return median;
    }

    ~SoundPipeline()
    {
        if (pipeline)
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
};

// How long ending the sound waits for its worker: a sound server that stopped answering holds
// it in the sink's connection, which has no deadline of its own.
constexpr auto kWorkerStopWait = std::chrono::seconds(2);

} // namespace

struct PhoneSoundOutput::Core
{
    struct Item
    {
        bool isVideo = false;
        std::int64_t ptsNs = 0;
        std::int64_t arrivalNs = 0;
        Bytes samples;
    };

    Core(std::string name, PhoneSoundOptions options)
        : name_(std::move(name)), options_(std::move(options)), sync_(options_.sync)
    {
    }

    void run();
    bool startPipeline();
    // `mayFail`: a sink that does not start is not reported (another one is tried).
    bool buildPipeline(const char* sinkFactory, bool mayFail);
    void play(Item& item);
    void failOnce(const std::string& why);
    bool isStopping()
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    std::string name_;
    PhoneSoundOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::size_t queuedAudio_ = 0;
    int videoUntold_ = 0;
    bool stopping_ = false;
    bool isFinished_ = false;
    Stats stats_;
    std::thread::id workerId_;
    std::unique_ptr<SoundPipeline> pipeline_; // the worker's only
    AvSync sync_;                             // the worker's only
    DriftResampler resampler_;                // the worker's only
};

PhoneSoundOutput::PhoneSoundOutput(std::string name, PhoneSoundOptions options)
    : core_(std::make_shared<Core>(std::move(name), std::move(options)))
{
    worker_ = std::thread([core = core_] {
        {
            std::lock_guard lock(core->mutex_);
            core->workerId_ = std::this_thread::get_id();
        }
        core->run();
        std::lock_guard lock(core->mutex_);
        core->isFinished_ = true;
        core->changed_.notify_all();
    });
}

PhoneSoundOutput::~PhoneSoundOutput()
{
    std::unique_lock lock(core_->mutex_);
    core_->stopping_ = true;
    core_->changed_.notify_all();
    if (core_->changed_.wait_for(lock, kWorkerStopWait, [this] { return core_->isFinished_; })) {
        lock.unlock();
        worker_.join();
        return;
    }
    lock.unlock();
    qCWarning(lcPhoneSound, "%s: the sound server does not answer; its output is left behind",
              core_->name_.c_str());
    worker_.detach();
}

void PhoneSoundOutput::videoArrived(std::int64_t ptsNs, std::int64_t arrivalNs)
{
    Core& core = *core_;
    std::lock_guard lock(core.mutex_);
    // A worker held up (by a sound server starting) misses a picture's time rather than
    // gathering them without bound.
    if (core.stats_.hasFailed || core.queue_.size() >= kMaxQueuedItems)
        return;
    core.queue_.push_back(Core::Item{true, ptsNs, arrivalNs, {}});
    // Pictures only tell the worker their times: they wait for the next sound, which wakes it,
    // rather than wake it sixty times a second; a phone sending no sound wakes it now and then.
    if (++core.videoUntold_ >= kVideoPerWake) {
        core.videoUntold_ = 0;
        core.changed_.notify_all();
    }
}

void PhoneSoundOutput::audioArrived(ScreenAudio&& audio)
{
    const std::int64_t ptsNs = audio.presentation.nanoseconds().value_or(0);
    Core& core = *core_;
    std::lock_guard lock(core.mutex_);
    if (core.stats_.hasFailed)
        return;
    if (core.queuedAudio_ >= kMaxQueuedChunks) {
        const auto oldest = std::find_if(core.queue_.begin(), core.queue_.end(),
                                         [](const Core::Item& item) { return !item.isVideo; });
        core.queue_.erase(oldest);
        --core.queuedAudio_;
        ++core.stats_.chunksQueueFull;
    }
    core.queue_.push_back(Core::Item{false, ptsNs, audio.arrivalNs, std::move(audio.samples)});
    ++core.queuedAudio_;
    core.videoUntold_ = 0;
    core.changed_.notify_all();
}

PhoneSoundOutput::Stats PhoneSoundOutput::stats() const
{
    std::lock_guard lock(core_->mutex_);
    return core_->stats_;
}

void PhoneSoundOutput::Core::failOnce(const std::string& why)
{
    bool isTold = true;
    {
        std::lock_guard lock(mutex_);
        if (stats_.hasFailed)
            return;
        stats_.hasFailed = true;
        stats_.isPlaying = false;
        queue_.clear();
        queuedAudio_ = 0;
        // An output ended already (left behind by a hung server) has nobody to tell.
        isTold = !stopping_;
    }
    if (isTold)
        qCWarning(lcPhoneSound, "%s: no sound, the picture goes on: %s", name_.c_str(),
                  why.c_str());
    pipeline_.reset();
}

void PhoneSoundOutput::Core::run()
{
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                break;
            item = std::move(queue_.front());
            queue_.pop_front();
            if (!item.isVideo)
                --queuedAudio_;
        }
        if (item.isVideo) {
            sync_.videoArrived(item.ptsNs, item.arrivalNs);
            continue;
        }
        if (!pipeline_ && !startPipeline())
            continue;
        // Starting may have waited long for the server: what was stopped meanwhile ends here.
        if (pipeline_ && !isStopping())
            play(item);
    }
    pipeline_.reset(); // on this thread, as everything else of the pipeline
}

bool PhoneSoundOutput::Core::startPipeline()
{
    Q_ASSERT(std::this_thread::get_id() == workerId_);
    {
        std::lock_guard lock(mutex_);
        if (stats_.hasFailed)
            return false;
    }
    initGStreamer();
    if (!options_.pulseServer.empty())
        return buildPipeline("pulsesink", /*mayFail=*/false);
    // The desktop's sound server (PulseAudio, or PipeWire serving its protocol), else ALSA.
    // Chosen by name rather than by autoaudiosink, whose next candidate after a missing server
    // is JACK: its client library leaves a registry in /dev/shm even when no JACK server runs.
    if (buildPipeline("pulsesink", /*mayFail=*/true) || buildPipeline("alsasink", /*mayFail=*/true))
        return true;
    failOnce("no sound server answers (PulseAudio, PipeWire) and ALSA gives no output");
    return false;
}

bool PhoneSoundOutput::Core::buildPipeline(const char* sinkFactory, bool mayFail)
{
    Q_ASSERT(std::this_thread::get_id() == workerId_);
    auto pipeline = std::make_unique<SoundPipeline>();
    pipeline->pipeline = gst::adopt(gst_pipeline_new("phone-sound"));
    pipeline->source = gst::adopt(gst_element_factory_make("appsrc", nullptr));
    gst::Ptr<GstElement> convert = gst::adopt(gst_element_factory_make("audioconvert", nullptr));
    gst::Ptr<GstElement> resample = gst::adopt(gst_element_factory_make("audioresample", nullptr));
    gst::Ptr<GstElement> sink = gst::adopt(gst_element_factory_make(sinkFactory, nullptr));
    if (!pipeline->pipeline || !pipeline->source || !convert || !resample || !sink) {
        if (!mayFail)
            failOnce("a GStreamer sound element is missing");
        return false;
    }
    if (!options_.pulseServer.empty())
        g_object_set(sink.get(), "server", options_.pulseServer.c_str(), nullptr);
    configureSink(sink.get(), options_);
    if (GST_IS_AUDIO_BASE_SINK(sink.get())) {
        pipeline->sink.reset(GST_ELEMENT(gst_object_ref(sink.get())));
        gst::Ptr<GstPad> pad(gst_element_get_static_pad(sink.get(), "sink"));
        gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &SoundPipeline::measure,
                          pipeline.get(), nullptr);
    }
    g_signal_connect(pipeline->pipeline.get(), "deep-element-added",
                     G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                         configureSink(element, *static_cast<PhoneSoundOptions*>(data));
                     }),
                     &options_);
    gst::CapsPtr caps(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate",
                                          G_TYPE_INT, int(kAudioRate), "channels", G_TYPE_INT, 2,
                                          "layout", G_TYPE_STRING, "interleaved", nullptr));
    g_object_set(pipeline->source.get(), "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live",
                 TRUE, "do-timestamp", FALSE, "block", FALSE, "max-bytes",
                 guint64(kAudioRate * kAudioBytesPerFrame / 2), nullptr);
    GstBin* bin = GST_BIN(pipeline->pipeline.get());
    gst_bin_add_many(bin, GST_ELEMENT(gst_object_ref(pipeline->source.get())),
                     GST_ELEMENT(gst_object_ref(convert.get())),
                     GST_ELEMENT(gst_object_ref(resample.get())),
                     GST_ELEMENT(gst_object_ref(sink.get())), nullptr);
    if (!gst_element_link_many(pipeline->source.get(), convert.get(), resample.get(), sink.get(),
                               nullptr)) {
        failOnce("the sound pipeline cannot be linked");
        return false;
    }
    // Running time is CLOCK_MONOTONIC itself, the clock every arrival is stamped with: a
    // sample stamped t is heard at t + the pipeline's latency.
    gst::Ptr<GstClock> clock(gst_system_clock_obtain());
    g_object_set(clock.get(), "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
    gst_pipeline_use_clock(GST_PIPELINE(pipeline->pipeline.get()), clock.get());
    gst_element_set_start_time(pipeline->pipeline.get(), GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(pipeline->pipeline.get(), 0);
    pipeline->bus = gst::Ptr<GstBus>(gst_element_get_bus(pipeline->pipeline.get()));
    if (gst_element_set_state(pipeline->pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        if (mayFail)
            return false; // another sink is tried; this pipeline goes to NULL with its handle
        gst::MessagePtr error(gst_bus_pop_filtered(pipeline->bus.get(), GST_MESSAGE_ERROR));
        std::string why = "the sound output does not start";
        if (error) {
            GError* gerror = nullptr;
            gst_message_parse_error(error.get(), &gerror, nullptr);
            gst::ErrorPtr owned(gerror);
            if (owned)
                why += std::string(": ") + owned->message;
        }
        pipeline_ = std::move(pipeline);
        failOnce(why);
        return false;
    }
    // Not waited for: the sink completes its start with the first chunk, which must come
    // soon, as it was planned to be heard soon.
    pipeline_ = std::move(pipeline);
    qCInfo(lcPhoneSound, "%s: sound output started", name_.c_str());
    std::lock_guard lock(mutex_);
    stats_.isPlaying = true;
    return true;
}

void PhoneSoundOutput::Core::play(Item& item)
{
    Q_ASSERT(std::this_thread::get_id() == workerId_);
    SoundPipeline& output = *pipeline_;
    // Errors of the sink come on its bus; the first one ends the sound.
    while (gst::MessagePtr message{gst_bus_pop_filtered(output.bus.get(), GST_MESSAGE_ERROR)}) {
        GError* gerror = nullptr;
        gst_message_parse_error(message.get(), &gerror, nullptr);
        gst::ErrorPtr owned(gerror);
        failOnce(std::string("the sound output failed: ") + (owned ? owned->message : "?"));
        return;
    }
    if (output.latencyNs < 0) {
        gst::QueryPtr query(gst_query_new_latency());
        if (gst_element_query(output.pipeline.get(), query.get())) {
            gboolean isLive = FALSE;
            GstClockTime minimum = 0;
            gst_query_parse_latency(query.get(), &isLive, &minimum, nullptr);
            output.latencyNs = std::int64_t(minimum);
            qCDebug(lcPhoneSound, "%s: the output reports %.1f ms of latency", name_.c_str(),
                    double(output.latencyNs) / 1e6);
            sync_.setOutputLatency(output.latencyNs + kProcessingMarginNs);
        }
    }
    // The timeline follows where the server was found to play it.
    if (const auto lateBy = output.takeCorrection()) {
        qCDebug(lcPhoneSound, "%s: the output plays %.1f ms %s than planned", name_.c_str(),
                double(std::abs(*lateBy)) / 1e6, *lateBy > 0 ? "later" : "earlier");
        sync_.outputMeasured(*lateBy);
    }
    const std::int64_t latencyNs = std::max<std::int64_t>(output.latencyNs, 0);
    const auto frames = std::int64_t(item.samples.size() / kAudioBytesPerFrame);
    const std::int64_t nowNs = monotonicNowNs();
    const AudioChunkPlan plan = sync_.audioArrived(item.ptsNs, frames, item.arrivalNs, nowNs);
    {
        std::lock_guard lock(mutex_);
        stats_.underruns += plan.ranDry ? 1 : 0;
        if (!plan.play) {
            ++stats_.chunksLate;
            return;
        }
        stats_.restarts += plan.restartsTimeline ? 1 : 0;
        stats_.silenceFrames += std::uint64_t(plan.silenceFrames);
    }
    const std::int64_t silenceNs = plan.silenceFrames * 1'000'000'000 / kAudioRate;
    std::int64_t leadFrames = 0;
    if (plan.restartsTimeline) {
        resampler_.reset();
        output.readings.clear();
        output.isDiscont = true;
        // The server plays at once what reaches an empty stream: silence first, for the
        // chunk to be heard when planned.
        leadFrames = std::max<std::int64_t>(
            (plan.heardAtNs - silenceNs - nowNs - latencyNs) * kAudioRate / 1'000'000'000, 0);
    }
    std::vector<std::int16_t> samples(std::size_t(leadFrames + plan.silenceFrames) * 2, 0);
    const std::span<const std::int16_t> input(
        reinterpret_cast<const std::int16_t*>(item.samples.data()), std::size_t(frames) * 2);
    resampler_.process(input, plan.ratio, samples);
    const std::size_t outFrames = samples.size() / 2;
    if (outFrames == 0)
        return;
    const std::int64_t startNs =
        plan.heardAtNs - silenceNs - leadFrames * 1'000'000'000 / kAudioRate;
    if (options_.onWritten)
        options_.onWritten(
            std::span(samples).subspan(std::size_t(leadFrames + plan.silenceFrames) * 2),
            plan.heardAtNs, item.arrivalNs);

    const std::size_t bytes = samples.size() * sizeof(std::int16_t);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, samples.data(), bytes);
    GST_BUFFER_PTS(buffer) = GstClockTime(std::max<std::int64_t>(startNs, 0));
    GST_BUFFER_DURATION(buffer) =
        GstClockTime(std::int64_t(outFrames) * 1'000'000'000 / kAudioRate);
    if (output.isDiscont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        output.isDiscont = false;
    }
    // A sink that stopped taking sound: the chunk goes rather than our memory. (appsrc's own
    // leaky queue would do it, but in 1.22 it also drops while the sink keeps up.)
    GstAppSrc* source = GST_APP_SRC(output.source.get());
    if (gst_app_src_get_current_level_bytes(source) >= gst_app_src_get_max_bytes(source)) {
        gst_buffer_unref(buffer);
        std::lock_guard lock(mutex_);
        ++stats_.chunksQueueFull;
        return;
    }
    const GstFlowReturn flow = gst_app_src_push_buffer(source, buffer);
    output.lastPlannedNs = startNs;
    const std::int64_t addedNs = monotonicNowNs() - item.arrivalNs;
    if (flow == GST_FLOW_OK && !output.isNamed) {
        // pulsesink names its stream after the title tag, whatever its properties say.
        GstTagList* tags = gst_tag_list_new(GST_TAG_TITLE, kStreamName, nullptr);
        gst_element_send_event(output.source.get(), gst_event_new_tag(tags));
        output.isNamed = true;
    }
    std::lock_guard lock(mutex_);
    if (flow == GST_FLOW_OK) {
        ++stats_.chunksPlayed;
        stats_.lastAddedLatencyNs = addedNs;
    }
}

} // namespace usbphone
