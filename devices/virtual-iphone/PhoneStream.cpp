#include "devices/virtual-iphone/PhoneStream.h"
#include "platform/MonotonicClock.h"

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "devices/virtualphone-registry/VirtualPhoneFrame.h"
#include "platform/gstreamer/GStreamer.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <ctime>

namespace {

// Blocks in the shared area: the reader holds its newest frame (and a screenshot may hold one
// more) while the phone draws the next ones.
constexpr unsigned kBlocks = 8;

// The name of the shared-memory area this process has open (shmsink keeps its descriptor), as
// shm_open() knows it, without the leading slash. The phone runs one sink, so there is one.
QString openSegmentName()
{
    const QString prefix = QStringLiteral("/dev/shm/");
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString& entry : descriptors.entryList(QDir::Files | QDir::System)) {
        const QString target = QFileInfo(descriptors.filePath(entry)).symLinkTarget();
        if (target.startsWith(prefix) &&
            VirtualPhoneDirectory::isSegmentName(target.mid(prefix.size())))
            return target.mid(prefix.size());
    }
    return {};
}

} // namespace

struct PhoneStream::Pipeline
{
    gst::Ptr<GstElement> pipeline;
    gst::Ptr<GstElement> source;      // the appsrc
    gst::Ptr<GstAllocator> allocator; // the shared area's
    GstAllocationParams params{};
    QSize size;
    std::uint32_t sequence = 0;
    std::function<void()> onReaderConnected;
    QString segmentName;

    ~Pipeline()
    {
        if (pipeline)
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
};

std::unique_ptr<PhoneStream> PhoneStream::create(const QString& socketPath, QSize size,
                                                 std::function<void()> onReaderConnected,
                                                 QString* error)
{
    initGStreamer();
    std::unique_ptr<PhoneStream> stream(new PhoneStream);
    stream->size_ = size;
    stream->onReaderConnected_ = std::move(onReaderConnected);
    if (!stream->open(socketPath, error))
        return nullptr;
    return stream;
}

bool PhoneStream::reopen(const QString& socketPath, QString* error)
{
    const std::uint32_t sequence = pipeline_ ? pipeline_->sequence : 0;
    // Closing the sink closes every reader's connection, so readers start over. It removes its
    // socket by the path it was bound to, which the folder's publication has renamed since.
    pipeline_.reset();
    QFile::remove(socketPath);
    if (!open(socketPath, error))
        return false;
    pipeline_->sequence = sequence;
    return true;
}

bool PhoneStream::open(const QString& socketPath, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QSize size = size_;
    auto pipeline = std::make_unique<Pipeline>();
    pipeline->size = size;
    pipeline->onReaderConnected = onReaderConnected_;
    pipeline->pipeline = gst::adopt(gst_pipeline_new("virtual-iphone"));
    pipeline->source = gst::adopt(gst_element_factory_make("appsrc", "frames"));
    const gst::Ptr<GstElement> sinkElement =
        gst::adopt(gst_element_factory_make("shmsink", "shared-memory"));
    if (!pipeline->pipeline || !pipeline->source || !sinkElement)
        return fail(
            QStringLiteral("GStreamer's appsrc or shmsink is missing (gstreamer1.0-plugins-bad)"));
    GstElement* source = pipeline->source.get();
    GstElement* sink = sinkElement.get();

    const gst::CapsPtr caps(gst_caps_new_simple(
        "video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT, size.width(), "height",
        G_TYPE_INT, size.height(), "framerate", GST_TYPE_FRACTION, 0, 1, nullptr));
    g_object_set(source, "caps", caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
                 "do-timestamp", TRUE, "max-buffers", guint64(2), nullptr);
    const guint blockSize =
        static_cast<guint>(VirtualPhoneFrame::blockBytes(size.width(), size.height()));
    g_object_set(sink, "socket-path", socketPath.toLocal8Bit().constData(), "shm-size",
                 blockSize * kBlocks + 4096 * kBlocks, "wait-for-connection", FALSE, "sync", FALSE,
                 "async", FALSE, "perms", guint(0600), nullptr);
    g_signal_connect(sink, "client-connected", G_CALLBACK(+[](GstElement*, gint, gpointer data) {
                         const auto* self = static_cast<Pipeline*>(data);
                         if (self->onReaderConnected)
                             self->onReaderConnected();
                     }),
                     pipeline.get());
    gst_bin_add_many(GST_BIN(pipeline->pipeline.get()), source, sink, nullptr);
    if (!gst_element_link(source, sink))
        return fail(QStringLiteral("cannot link the frame pipeline"));
    if (gst_element_set_state(pipeline->pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        pipeline_ = std::move(pipeline);
        return fail(QStringLiteral("cannot start the frame pipeline: %1").arg(takeError()));
    }

    // Ask the sink for its allocator: memory from it lives in the shared area, so the sink sends
    // it as is instead of copying it there.
    const gst::Ptr<GstPad> pad(gst_element_get_static_pad(source, "src"));
    const gst::QueryPtr query(gst_query_new_allocation(caps.get(), TRUE));
    if (gst_pad_peer_query(pad.get(), query.get()) &&
        gst_query_get_n_allocation_params(query.get()) > 0) {
        GstAllocator* allocator = nullptr;
        gst_query_parse_nth_allocation_param(query.get(), 0, &allocator, &pipeline->params);
        pipeline->allocator.reset(allocator);
    }
    if (!pipeline->allocator)
        return fail(QStringLiteral("shmsink offered no shared-memory allocator"));
    pipeline->segmentName = openSegmentName();

    pipeline_ = std::move(pipeline);
    return true;
}

PhoneStream::~PhoneStream() = default;

QString PhoneStream::segmentName() const
{
    return pipeline_ ? pipeline_->segmentName : QString();
}

bool PhoneStream::publish(const std::function<void(QImage&)>& draw)
{
    if (!pipeline_)
        return false;
    Pipeline& p = *pipeline_;
    const gsize bytes = VirtualPhoneFrame::blockBytes(p.size.width(), p.size.height());
    gst::MemoryPtr memory(gst_allocator_alloc(p.allocator.get(), bytes, &p.params));
    // A full area makes the allocator fall back to ordinary memory, which the sink would copy and
    // then wait for room anyway: skip this frame instead.
    if (!memory || memory->allocator != p.allocator.get())
        return false;
    GstMapInfo map;
    if (!gst_memory_map(memory.get(), &map, GST_MAP_WRITE))
        return false;
    {
        QImage image(map.data, p.size.width(), p.size.height(), qsizetype{p.size.width()} * 4,
                     QImage::Format_RGB32);
        draw(image);
    }
    VirtualPhoneFrame::Trailer trailer;
    trailer.sequence = ++p.sequence;
    trailer.drawnTimeNs = monotonicNowNs();
    VirtualPhoneFrame::writeTrailer(map.data, p.size.width(), p.size.height(), trailer);
    gst_memory_unmap(memory.get(), &map);

    GstBuffer* buffer = gst_buffer_new();
    gst_buffer_append_memory(buffer, memory.release());
    return gst_app_src_push_buffer(GST_APP_SRC(p.source.get()), buffer) == GST_FLOW_OK;
}

QString PhoneStream::takeError()
{
    if (!pipeline_ || !pipeline_->pipeline)
        return {};
    const gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_->pipeline.get()));
    const gst::MessagePtr message(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (!message)
        return {};
    GError* raw = nullptr;
    gst_message_parse_error(message.get(), &raw, nullptr);
    const gst::ErrorPtr error(raw);
    return QString::fromUtf8(error ? error->message : "unknown error");
}
