/*
 * Lists GStreamer video sources and reports when one comes or goes. A device monitor posts added
 * and removed messages on its bus, and a watch on that bus calls the stored handlers. devices()
 * takes a fresh snapshot each time, filters it, and fills each entry from the properties its
 * provider published, probing the V4L2 node only when the provider does not say whether the device
 * is in use.
 */
#include "platform/gstreamer/CaptureDeviceMonitor.h"

#include "platform/gstreamer/GStreamer.h"
#include "protocol/DeviceProperties.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <optional>
#include <sys/ioctl.h>
#include <unistd.h>

// Kept apart from the monitor so that the bus watch can hold a weak reference, which does not keep
// the callbacks alive.
struct CaptureDeviceMonitor::Handlers
{
    std::function<void()> onConnected;
    std::function<void()> onDisconnected;
};

struct CaptureDeviceMonitor::Private
{
    gst::Ptr<GstDeviceMonitor> monitor;
    gst::Ptr<GstBus> bus;
    bool started = false;
};

namespace {

QString stringProperty(const GstStructure* properties, const char* key)
{
    if (!properties)
        return {};
    const gchar* value = gst_structure_get_string(properties, key);
    return value ? QString::fromUtf8(value) : QString();
}

// Empty when the key is missing or not a boolean, which lets devices() tell "not in use" from "not
// known".
std::optional<bool> booleanProperty(const GstStructure* properties, const char* key)
{
    gboolean value = FALSE;
    if (properties && gst_structure_get_boolean(properties, key, &value))
        return value != FALSE;
    return std::nullopt;
}

// A V4L2 node is named video<N> (in /dev, or wherever a test puts one).
QString v4l2Path(const GstStructure* properties)
{
    static const QRegularExpression videoNode(QStringLiteral("^video[0-9]+$"));
    for (const char* key : {"api.v4l2.path", "device.path"}) {
        // "/dev/video2" passes; a path whose last part is not video<N> is skipped and the next key
        // is tried.
        QString path = stringProperty(properties, key);
        if (path.startsWith(u'/') && videoNode.match(QFileInfo(path).fileName()).hasMatch())
            return path;
    }
    return {};
}

// Tries the provider's own identifiers first, then the node path, the serial number and at last
// the display name. With only a node at /dev/video2 the result is "v4l2:/dev/video2"; the prefix
// tells which source the value came from.
QString stableID(const GstStructure* properties, const QString& name)
{
    for (const char* key : {DeviceProperty::kId, "object.path"}) {
        QString value = stringProperty(properties, key);
        if (!value.isEmpty())
            return value;
    }
    // A node path identifies the device while it stays plugged in, which is what is needed.
    const QString path = v4l2Path(properties);
    if (!path.isEmpty())
        return QStringLiteral("v4l2:") + path;
    const QString serial = stringProperty(properties, "device.serial");
    if (!serial.isEmpty())
        return QStringLiteral("serial:") + serial;
    return name;
}

gboolean onBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    // Runs on the main thread; the owner may be gone already.
    auto handlers = static_cast<std::weak_ptr<CaptureDeviceMonitor::Handlers>*>(data)->lock();
    // The watch stays installed even so: removing it is left to the monitor's destructor.
    if (!handlers)
        return G_SOURCE_CONTINUE;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_ADDED && handlers->onConnected)
        handlers->onConnected();
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_DEVICE_REMOVED && handlers->onDisconnected)
        handlers->onDisconnected();
    return G_SOURCE_CONTINUE;
}

} // namespace

bool isV4l2NodeBusy(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Only EBUSY counts as busy: a node that is missing or may not be opened gives false.
    if (fd < 0)
        return errno == EBUSY;
    // Asking for buffers is refused with EBUSY while another process streams; giving them back
    // at once leaves the device as it was.
    v4l2_requestbuffers request{};
    request.count = 1;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    bool busy = false;
    if (::ioctl(fd, VIDIOC_REQBUFS, &request) < 0) {
        // Other errors, such as EINVAL from a node without this kind of buffer, say nothing about
        // another user.
        busy = errno == EBUSY;
    } else {
        // A count of zero is V4L2's way of freeing the buffers just granted.
        request.count = 0;
        ::ioctl(fd, VIDIOC_REQBUFS, &request);
    }
    ::close(fd);
    return busy;
}

CaptureDeviceMonitor::CaptureDeviceMonitor()
    : handlers_(std::make_shared<Handlers>()), d_(std::make_unique<Private>())
{
    initGStreamer();
    d_->monitor = gst::adopt(gst_device_monitor_new());
    gst_device_monitor_add_filter(d_->monitor.get(), "Video/Source", nullptr);
    d_->bus.reset(gst_device_monitor_get_bus(d_->monitor.get()));
    // The watch owns its weak_ptr on the heap; the last argument deletes it when the watch is
    // removed.
    gst_bus_add_watch_full(
        d_->bus.get(), G_PRIORITY_DEFAULT, onBusMessage, new std::weak_ptr<Handlers>(handlers_),
        [](gpointer data) { delete static_cast<std::weak_ptr<Handlers>*>(data); });
    // Without a provider it cannot start; listing still answers (with nothing).
    d_->started = gst_device_monitor_start(d_->monitor.get());
}

CaptureDeviceMonitor::~CaptureDeviceMonitor()
{
    // Dropped first, so a message dispatched from now on finds no handlers. A callback already
    // running on the main thread holds its own reference and finishes with the handlers intact.
    handlers_.reset();
    gst_bus_remove_watch(d_->bus.get());
    if (d_->started)
        gst_device_monitor_stop(d_->monitor.get());
}

std::vector<CaptureDevice> CaptureDeviceMonitor::devices(const CaptureDeviceFilter& filter,
                                                         const QString& ownDeviceID) const
{
    std::vector<CaptureDevice> result;
    GList* list = gst_device_monitor_get_devices(d_->monitor.get());
    for (GList* item = list; item; item = item->next) {
        auto* device = static_cast<GstDevice*>(item->data);
        gst::StructurePtr properties(gst_device_get_properties(device));
        gst::CharPtr displayName(gst_device_get_display_name(device));

        CaptureDevice entry;
        entry.device = gst::share(device); // takes the list's reference
        entry.localizedName = QString::fromUtf8(displayName.get());
        entry.isScreenCapture =
            booleanProperty(properties.get(), DeviceProperty::kScreenCapture).value_or(false);
        // Tested before anything below can open the node. The skipped entry gives up its device
        // reference as it goes out of scope.
        if (!filter.accepts(entry.isScreenCapture, entry.localizedName))
            continue;
        entry.uniqueID = stableID(properties.get(), entry.localizedName);
        // A device whose kind is not recognised is listed as a capture card.
        entry.kind =
            deviceKindNamed(stringProperty(properties.get(), DeviceProperty::kKind).toStdString())
                .value_or(DeviceKind::CaptureCard);
        entry.nodePath = v4l2Path(properties.get());
        entry.isSuspended =
            booleanProperty(properties.get(), DeviceProperty::kSuspended).value_or(false);
        // The provider's answer wins, even for our own device. Without one, our own device is not
        // probed and stays at false, since our own streaming would make the node answer EBUSY.
        if (auto inUse = booleanProperty(properties.get(), DeviceProperty::kInUse))
            entry.isInUseByAnotherApplication = *inUse;
        else if (entry.uniqueID != ownDeviceID && !entry.nodePath.isEmpty())
            entry.isInUseByAnotherApplication = isV4l2NodeBusy(entry.nodePath);
        result.push_back(std::move(entry));
    }
    // Frees only the list's cells: the device references went to the entries.
    g_list_free(list);
    return result;
}

void CaptureDeviceMonitor::setOnDeviceConnected(std::function<void()> callback)
{
    // No lock is needed: the bus watch reads this on the main thread, where the setter must be
    // called too.
    handlers_->onConnected = std::move(callback);
}

void CaptureDeviceMonitor::setOnDeviceDisconnected(std::function<void()> callback)
{
    handlers_->onDisconnected = std::move(callback);
}
