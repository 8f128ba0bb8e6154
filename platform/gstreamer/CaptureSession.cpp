#include "platform/gstreamer/CaptureSession.h"

#include "platform/MainQueue.h"
#include "platform/gstreamer/CaptureDeviceInput.h"
#include "platform/gstreamer/GStreamer.h"
#include "platform/gstreamer/GstLog.h"
#include "protocol/DeviceProperties.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

namespace {

constexpr GstClockTime kStartTimeout = 10 * GST_SECOND;

} // namespace

void CaptureVideoDataOutput::setSampleBufferDelegate(Delegate delegate, const QString& queueLabel)
{
    delegate_ = std::move(delegate);
    queueLabel_ = queueLabel;
}

// What one appsink's callback needs; lives as long as the session, beyond any pipeline.
struct CaptureSession::Sink
{
    FrameFeed* feed = nullptr;
    std::vector<CaptureVideoDataOutput::Delegate> delegates; // each gets the frame the feed gets
    CaptureSession::RecordingTap recordingTap;
    CaptureSession::RecordingSoundTap recordingSoundTap;
    bool isCompressed = false;
    GstCaps* referenceCaps = nullptr; // not owned
};

struct CaptureSession::Pipeline
{
    gst::Ptr<GstElement> pipeline;
    GstElement* input = nullptr; // lent by the input, removed again at tear-down
};

namespace {

struct MappedFrame
{
    GstVideoFrame frame{};
    ~MappedFrame() { gst_video_frame_unmap(&frame); }
};

GstCaps* monotonicReferenceCaps()
{
    static GstCaps* caps = gst_caps_new_empty_simple(kMonotonicTimestampCaps);
    return caps;
}

VideoFramePtr frameFromSample(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
        return nullptr;
    auto mapped = std::make_shared<MappedFrame>();
    // The map holds its own reference to the buffer: the pixels stay where they are.
    if (!gst_video_frame_map(&mapped->frame, &info, buffer, GST_MAP_READ))
        return nullptr;
    auto frame = std::make_shared<VideoFrame>();
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
    case GST_VIDEO_FORMAT_I420:
        frame->layout = PixelLayout::I420;
        break;
    case GST_VIDEO_FORMAT_NV12:
        frame->layout = PixelLayout::Nv12;
        break;
    default: // the session's caps let only BGRA and BGRx through besides
        frame->layout = PixelLayout::Bgrx;
        break;
    }
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&mapped->frame) && plane < 3; ++plane) {
        frame->planes[plane] =
            static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, plane));
        frame->strides[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, plane);
    }
    frame->data = frame->planes[0];
    frame->stride = frame->strides[0];
    frame->width = GST_VIDEO_FRAME_WIDTH(&mapped->frame);
    frame->height = GST_VIDEO_FRAME_HEIGHT(&mapped->frame);
    if (!frame->isRgb()) {
        gdouble kr = 0, kb = 0;
        if (gst_video_color_matrix_get_Kr_Kb(info.colorimetry.matrix, &kr, &kb)) {
            frame->colours.kr = kr;
            frame->colours.kb = kb;
        }
        frame->colours.fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
    }
    if (GstReferenceTimestampMeta* meta =
            gst_buffer_get_reference_timestamp_meta(buffer, monotonicReferenceCaps()))
        frame->sourceTimeNs = std::int64_t(meta->timestamp);
    frame->owner = std::move(mapped);
    return frame;
}

// The plugin package that holds each element we build the pipeline from.
const char* packageOf(const char* factory)
{
    if (qstrcmp(factory, "capsfilter") == 0 || qstrcmp(factory, "tee") == 0)
        return "libgstreamer1.0-0";
    return "gstreamer1.0-plugins-base";
}

// Empty, with the French reason in `error`, when the plugin is not installed.
gst::Ptr<GstElement> makeElement(const char* factory, const char* name, QString* error)
{
    gst::Ptr<GstElement> element = gst::adopt(gst_element_factory_make(factory, name));
    if (!element) {
        qCWarning(lcGst) << "GStreamer element" << factory << "is missing";
        *error = QStringLiteral("Le composant GStreamer « %1 » est introuvable : installez le "
                                "paquet %2.")
                     .arg(QLatin1String(factory), QLatin1String(packageOf(factory)));
    }
    return element;
}

} // namespace

void CaptureSession::FeedDeleter::operator()(FrameFeed* feed) const
{
    if (MainQueue::isMainThread())
        delete feed;
    else
        feed->deleteLater();
}

std::shared_ptr<CaptureSession> CaptureSession::create()
{
    initGStreamer();
    return std::shared_ptr<CaptureSession>(new CaptureSession());
}

CaptureSession::CaptureSession() : previewFeed_(new FrameFeed) {}

CaptureSession::~CaptureSession()
{
    tearDownPipeline();
}

void CaptureSession::setOnRuntimeError(std::function<void(const QString&)> callback)
{
    {
        std::lock_guard lock(stateMutex_);
        std::swap(onRuntimeError_, callback);
    }
    // The old callback's captures are released outside the lock.
}

void CaptureSession::beginConfiguration()
{
    ++configurationDepth_;
}

void CaptureSession::commitConfiguration()
{
    if (configurationDepth_ > 0)
        --configurationDepth_;
    if (configurationDepth_ > 0 || !configurationChanged_)
        return;
    configurationChanged_ = false;
    const bool wasRunning = isRunning();
    if (wasRunning)
        stopRunning();
    tearDownPipeline();
    configurationError_ = buildPipeline();
    if (wasRunning)
        startRunning();
}

bool CaptureSession::canAddInput(const CaptureDeviceInput& input) const
{
    if (input_)
        return false;
    // The input must be able to give raw video for videoconvert, on one of its source pads.
    gst::CapsPtr raw(gst_caps_from_string("video/x-raw(ANY)"));
    bool compatible = false;
    GstIterator* pads = gst_element_iterate_src_pads(input.element());
    GValue item = G_VALUE_INIT;
    while (!compatible && gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
        auto* pad = static_cast<GstPad*>(g_value_get_object(&item));
        gst::CapsPtr caps(gst_pad_query_caps(pad, nullptr));
        compatible = caps && gst_caps_can_intersect(caps.get(), raw.get());
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    return compatible;
}

void CaptureSession::addInput(std::shared_ptr<CaptureDeviceInput> input)
{
    input_ = std::move(input);
    configurationChanged_ = true;
}

void CaptureSession::removeInput(const std::shared_ptr<CaptureDeviceInput>& input)
{
    if (input_ != input)
        return;
    input_.reset();
    configurationChanged_ = true;
}

bool CaptureSession::canAddOutput(const CaptureVideoDataOutput& output) const
{
    for (const auto& existing : outputs_)
        if (existing.get() == &output)
            return false;
    return true;
}

void CaptureSession::addOutput(std::shared_ptr<CaptureVideoDataOutput> output)
{
    outputs_.push_back(std::move(output));
    configurationChanged_ = true;
}

void CaptureSession::setRecordingTap(RecordingTap tap)
{
    recordingTap_ = std::move(tap);
    configurationChanged_ = true;
}

void CaptureSession::setRecordingSoundTap(RecordingSoundTap tap)
{
    recordingSoundTap_ = std::move(tap);
    configurationChanged_ = true;
}

void CaptureSession::stopPipeline()
{
    // Joins the streaming threads: after this no callback runs.
    gst_element_set_state(pipeline_->pipeline.get(), GST_STATE_NULL);
    // The preview must not keep the device's buffers: a source such as shmsrc keeps its
    // connection to the device while one of them lives, and the device then waits on it.
    previewFeed_->keepCopies();
}

void CaptureSession::tearDownPipeline()
{
    if (!pipeline_)
        return;
    stopPipeline();
    gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_->pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    // From here on nothing is kept on the bus, not even what removing the input posts.
    gst_bus_set_flushing(bus.get(), TRUE);
    if (pipeline_->input)
        gst_bin_remove(GST_BIN(pipeline_->pipeline.get()), pipeline_->input);
    pipeline_.reset();
    sinks_.clear();
}

QString CaptureSession::buildPipeline()
{
    if (!input_)
        return {};
    QString error;
    auto built = std::make_unique<Pipeline>();
    built->pipeline = gst::adopt(gst_pipeline_new("capture-session"));
    gst::Ptr<GstBus> bus(gst_element_get_bus(built->pipeline.get()));
    // Every message is handled on the thread that posts it and then dropped, so none piles up
    // on the bus (a message kept alive holds its element: the whole pipeline, with the last
    // buffers its sinks keep, would never go); failures reach the main thread through
    // onStreamFailure. Installed first, before adding and linking post any.
    gst_bus_set_sync_handler(
        bus.get(),
        [](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
            auto* session = static_cast<CaptureSession*>(data);
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
                GError* error = nullptr;
                gst_message_parse_error(message, &error, nullptr);
                gst::ErrorPtr owned(error);
                session->onStreamFailure(error ? QString::fromUtf8(error->message) : QString());
            } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
                session->onStreamFailure({});
            }
            // Dropping is the handler's to do: a message left alive holds its element.
            gst_message_unref(message);
            return GST_BUS_DROP;
        },
        this, nullptr);
    GstBin* bin = GST_BIN(built->pipeline.get());
    gst::Ptr<GstElement> convert = makeElement("videoconvert", nullptr, &error);
    gst::Ptr<GstElement> filter = makeElement("capsfilter", nullptr, &error);
    gst::Ptr<GstElement> tee = makeElement("tee", nullptr, &error);
    if (!convert || !filter || !tee)
        return error;
    // Frames keep the layout their source gives (a decoder's I420 or NV12, the virtual phone's
    // BGRA): videoconvert passes them through and converts only what else a source may give.
    // RGB is made where it is needed, at the size it is needed at.
    gst::CapsPtr native(
        gst_caps_from_string("video/x-raw,format={ (string)I420, (string)NV12, (string)BGRA, "
                             "(string)BGRx }"));
    g_object_set(filter.get(), "caps", native.get(), nullptr);
    gst_bin_add_many(bin, input_->element(), convert.get(), filter.get(), tee.get(), nullptr);
    built->input = input_->element();
    if (!gst_element_link_many(input_->element(), convert.get(), filter.get(), tee.get(), nullptr))
        qCInfo(lcGst) << "the input does not link to videoconvert";

    std::vector<std::unique_ptr<Sink>> sinks;
    auto addSink = [&](const char* name, bool dropLate, std::unique_ptr<Sink> sink) {
        gst::Ptr<GstElement> appsink = makeElement("appsink", name, &error);
        if (!appsink)
            return false;
        // Without preroll (async off) the sinks of the tee never wait for one another, and the
        // session runs once its source has started, frames or not.
        g_object_set(appsink.get(), "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
                     "max-buffers", dropLate ? 1u : 0u, "drop", dropLate ? TRUE : FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
            auto* sink = static_cast<Sink*>(data);
            GstSample* sample = gst_app_sink_pull_sample(appsink);
            if (!sample)
                return GST_FLOW_OK;
            VideoFramePtr frame = frameFromSample(sample);
            gst_sample_unref(sample);
            if (frame) {
                for (const auto& delegate : sink->delegates)
                    delegate(frame);
                if (sink->feed)
                    sink->feed->push(std::move(frame));
            }
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(appsink.get()), &callbacks, sink.get(), nullptr);
        gst_bin_add(bin, appsink.get());
        gst_element_link(tee.get(), appsink.get());
        sinks.push_back(std::move(sink));
        return true;
    };
    // The preview and every output that wants only the newest frame share one sink: each frame
    // is mapped once and the same reference goes to all of them. An output that wants every
    // frame has a queue of its own.
    auto preview = std::make_unique<Sink>();
    preview->feed = previewFeed_.get();
    for (const auto& output : outputs_)
        if (output->discardsLateFrames_ && output->delegate_)
            preview->delegates.push_back(output->delegate_);
    bool complete = addSink("preview", true, std::move(preview));
    for (const auto& output : outputs_) {
        if (!complete)
            break;
        if (output->discardsLateFrames_ || !output->delegate_)
            continue;
        auto sink = std::make_unique<Sink>();
        sink->delegates.push_back(output->delegate_);
        const QByteArray label = output->queueLabel_.toUtf8();
        complete = addSink(label.isEmpty() ? nullptr : label.constData(), false, std::move(sink));
    }
    if (complete && recordingTap_) {
        // The compressed pad when there is one: recording then stores what the device sent.
        gst::Ptr<GstPad> compressed(
            gst_element_get_static_pad(input_->element(), kCompressedPadName));
        auto sink = std::make_unique<Sink>();
        sink->recordingTap = recordingTap_;
        sink->isCompressed = compressed != nullptr;
        gst::Ptr<GstElement> appsink = makeElement("appsink", "recording", &error);
        complete = appsink != nullptr;
        if (appsink) {
            // The tap never blocks, so nothing waits here; raw frames beyond the newest would
            // only be skipped by the encoder anyway.
            g_object_set(appsink.get(), "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
                         "max-buffers", compressed ? 0u : 1u, "drop", compressed ? FALSE : TRUE,
                         nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
                auto* sink = static_cast<Sink*>(data);
                if (GstSample* sample = gst_app_sink_pull_sample(appsink)) {
                    sink->recordingTap(sample, sink->isCompressed);
                    gst_sample_unref(sample);
                }
                return GST_FLOW_OK;
            };
            gst_app_sink_set_callbacks(GST_APP_SINK(appsink.get()), &callbacks, sink.get(),
                                       nullptr);
            gst_bin_add(bin, appsink.get());
            if (compressed) {
                gst::Ptr<GstPad> sinkPad(gst_element_get_static_pad(appsink.get(), "sink"));
                gst_pad_link(compressed.get(), sinkPad.get());
            } else {
                gst_element_link(tee.get(), appsink.get());
            }
            sinks.push_back(std::move(sink));
        }
    }
    gst::Ptr<GstPad> sound(complete && recordingTap_ && recordingSoundTap_
                               ? gst_element_get_static_pad(input_->element(), kSoundPadName)
                               : nullptr);
    if (sound) {
        auto sink = std::make_unique<Sink>();
        sink->recordingSoundTap = recordingSoundTap_;
        gst::Ptr<GstElement> appsink = makeElement("appsink", "recording-sound", &error);
        complete = appsink != nullptr;
        if (appsink) {
            // Every chunk, on a thread of its own; the tap never blocks.
            g_object_set(appsink.get(), "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE,
                         nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
                auto* sink = static_cast<Sink*>(data);
                if (GstSample* sample = gst_app_sink_pull_sample(appsink)) {
                    sink->recordingSoundTap(sample);
                    gst_sample_unref(sample);
                }
                return GST_FLOW_OK;
            };
            gst_app_sink_set_callbacks(GST_APP_SINK(appsink.get()), &callbacks, sink.get(),
                                       nullptr);
            gst_bin_add(bin, appsink.get());
            gst::Ptr<GstPad> sinkPad(gst_element_get_static_pad(appsink.get(), "sink"));
            gst_pad_link(sound.get(), sinkPad.get());
            sinks.push_back(std::move(sink));
        }
    }
    if (!complete) {
        // The input is lent: it goes back to its owner, not with the unfinished pipeline.
        gst_bin_remove(bin, input_->element());
        return error;
    }
    sinks_ = std::move(sinks);

    pipeline_ = std::move(built);
    return {};
}

void CaptureSession::onStreamFailure(const QString& message)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex_);
        if (starting_) {
            if (!startFailure_)
                startFailure_ = message;
            return;
        }
        if (!running_)
            return;
        running_ = false;
        generation = generation_;
    }
    // Only this run's failure is reported: not once the session was stopped or restarted.
    MainQueue::async([weak = weak_from_this(), generation, message] {
        auto self = weak.lock();
        if (!self)
            return;
        // Copied under the lock: it may be replaced from another thread meanwhile (the
        // coordinator clears it when it ends, on whichever thread lets it go last).
        std::function<void(const QString&)> callback;
        {
            std::lock_guard lock(self->stateMutex_);
            if (self->generation_ != generation)
                return;
            callback = self->onRuntimeError_;
        }
        if (callback)
            callback(message);
    });
}

bool CaptureSession::startRunning(QString* error)
{
    if (isRunning())
        return true;
    if (!pipeline_) {
        if (error)
            *error = !configurationError_.isEmpty()
                         ? configurationError_
                         : QStringLiteral("Aucune source vidéo n’est choisie.");
        return false;
    }
    {
        std::lock_guard lock(stateMutex_);
        starting_ = true;
        startFailure_.reset();
        ++generation_;
    }
    GstElement* pipeline = pipeline_->pipeline.get();
    GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (result != GST_STATE_CHANGE_FAILURE)
        result = gst_element_get_state(pipeline, nullptr, nullptr, kStartTimeout);
    std::optional<QString> failure;
    {
        std::lock_guard lock(stateMutex_);
        starting_ = false;
        failure = startFailure_;
        if (!failure && result == GST_STATE_CHANGE_ASYNC)
            failure = QStringLiteral("La source vidéo ne répond pas.");
        else if (!failure && result == GST_STATE_CHANGE_FAILURE)
            failure = QString();
        running_ = !failure;
    }
    if (!failure)
        return true;
    qCInfo(lcGst) << "the pipeline did not start:" << *failure;
    stopPipeline();
    if (error)
        *error = *failure;
    return false;
}

void CaptureSession::stopRunning()
{
    {
        std::lock_guard lock(stateMutex_);
        running_ = false;
        ++generation_;
    }
    if (pipeline_)
        stopPipeline();
}

bool CaptureSession::isRunning() const
{
    std::lock_guard lock(stateMutex_);
    return running_;
}
