/*
 * Presents the running virtual phones to GStreamer as capture devices. While the provider is
 * started, a watcher thread compares the phones folder with the devices already announced and
 * passes the differences to the provider; a probe reads the folder once, without that thread. Each
 * device keeps its phone's socket path and size, from which it builds a bin that receives the
 * shared frames, removes their trailer and attaches the draw time to the buffer. Registration has
 * to come first, as it makes the provider known to GStreamer.
 */
#include "devices/virtualphone-provider/VirtualPhoneProvider.h"

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "devices/virtualphone-registry/VirtualPhoneFrame.h"
#include "platform/DeviceListChanges.h"
#include "platform/FileDescriptor.h"
#include "platform/gstreamer/GStreamer.h"
#include "protocol/DeviceProperties.h"

#include <gst/gst.h>

#include <QFile>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// How often the folder is looked at without any inotify event: a phone killed outright leaves
// its folder behind, and only its released lock tells.
constexpr int kRescanIntervalMs = 1000;

// The caller borrows these caps and must not unref them. Initialising the static is thread-safe,
// so streaming threads of several phones may arrive here together.
GstCaps* monotonicReferenceCaps()
{
    // Lives for the process, like the registered types.
    static GstCaps* caps = gst_caps_new_empty_simple(kMonotonicTimestampCaps);
    return caps;
}

// The caller owns the result. The device and its capsfilter both take their caps from here, so
// what is advertised matches what the element delivers.
GstCaps* phoneCaps(int width, int height)
{
    // A framerate of 0/1 means a variable rate: frames arrive when the phone draws them, not at a
    // fixed pace.
    return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width", G_TYPE_INT,
                               width, "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                               0, 1, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

} // namespace

// --- The device: one running phone -------------------------------------------------------------

G_BEGIN_DECLS
#define ZV_TYPE_VIRTUAL_PHONE_DEVICE (zv_virtual_phone_device_get_type())
G_DECLARE_FINAL_TYPE(ZvVirtualPhoneDevice, zv_virtual_phone_device, ZV, VIRTUAL_PHONE_DEVICE,
                     GstDevice)
G_END_DECLS

struct _ZvVirtualPhoneDevice
{
    GstDevice parent;
    // Owned copy, set by newDevice() and freed in finalize.
    gchar* videoSocket;
    gint width;
    gint height;
};

G_DEFINE_TYPE(ZvVirtualPhoneDevice, zv_virtual_phone_device, GST_TYPE_DEVICE)

namespace {

// The probe gets its own copy of the size, so it does not depend on the device outliving the
// element.
struct FrameGeometry
{
    int width;
    int height;
};

// Turns the phone's block (pixels + trailer) into a plain frame carrying the draw time as a
// reference timestamp. Blocks of another size are dropped rather than passed on malformed.
GstPadProbeReturn stampFrame(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    const auto* geometry = static_cast<const FrameGeometry*>(data);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    VirtualPhoneFrame::Trailer trailer;
    GstMapInfo map;
    // Without a mapping the trailer cannot be read, and a frame with no draw time is not passed
    // on.
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return GST_PAD_PROBE_DROP;
    const bool valid = VirtualPhoneFrame::readTrailer(map.data, map.size, geometry->width,
                                                      geometry->height, trailer);
    // The trailer's values are in the local variable by now; the mapping has to end before the
    // buffer is resized below.
    gst_buffer_unmap(buffer, &map);
    if (!valid)
        return GST_PAD_PROBE_DROP;

    // Resizing and adding a meta both need a writable buffer. This call consumes the old reference
    // and may return another buffer, so the old pointer must not be used afterwards.
    buffer =
        gst_buffer_make_writable(buffer); // a new buffer header at most; the pixels stay shared
    // Cuts off the trailer, because downstream derives the frame size from the caps: 1170x2532 in
    // BGRA is 1170 × 4 × 2532 = 11,849,760 bytes.
    gst_buffer_resize(
        buffer, 0,
        static_cast<gssize>(VirtualPhoneFrame::pixelBytes(geometry->width, geometry->height)));
    // Kept apart from the buffer's own timestamp, which shmsrc sets on arrival. The last argument
    // leaves the duration unknown.
    gst_buffer_add_reference_timestamp_meta(buffer, monotonicReferenceCaps(),
                                            static_cast<GstClockTime>(trailer.drawnTimeNs),
                                            GST_CLOCK_TIME_NONE);
    // Hands the possibly new buffer back to the pad; otherwise the pad would go on with a pointer
    // whose reference was given up above.
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

GstElement* createPhoneElement(GstDevice* device, const gchar* name)
{
    auto* self = ZV_VIRTUAL_PHONE_DEVICE(device);
    gst::Ptr<GstElement> bin = gst::adopt(gst_bin_new(name));
    const gst::Ptr<GstElement> source = gst::adopt(gst_element_factory_make("shmsrc", nullptr));
    const gst::Ptr<GstElement> filter = gst::adopt(gst_element_factory_make("capsfilter", nullptr));
    if (!bin || !source || !filter)
        return nullptr;
    // The source is live and stamps each buffer with the running time at which it arrives.
    g_object_set(source.get(), "socket-path", self->videoSocket, "is-live", TRUE, "do-timestamp",
                 TRUE, nullptr);
    const gst::CapsPtr caps(phoneCaps(self->width, self->height));
    g_object_set(filter.get(), "caps", caps.get(), nullptr);
    gst_bin_add_many(GST_BIN(bin.get()), source.get(), filter.get(), nullptr);
    if (!gst_element_link(source.get(), filter.get()))
        return nullptr;

    // The probe sits ahead of the capsfilter, so nothing after the source sees a block with its
    // trailer still attached.
    const gst::Ptr<GstPad> sourcePad(gst_element_get_static_pad(source.get(), "src"));
    auto* geometry = new FrameGeometry{self->width, self->height};
    // The probe owns the geometry from here on, and the lambda frees it when the probe is removed
    // or the pad goes away.
    gst_pad_add_probe(sourcePad.get(), GST_PAD_PROBE_TYPE_BUFFER, stampFrame, geometry,
                      [](gpointer data) { delete static_cast<FrameGeometry*>(data); });

    const gst::Ptr<GstPad> filterPad(gst_element_get_static_pad(filter.get(), "src"));
    // The bin takes ownership of the ghost pad, which is its only way out for the frames.
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", filterPad.get()));
    // The caller takes a floating reference, as from any create_element.
    GstElement* element = bin.release();
    g_object_force_floating(G_OBJECT(element));
    return element;
}

} // namespace

static void zv_virtual_phone_device_finalize(GObject* object)
{
    g_free(ZV_VIRTUAL_PHONE_DEVICE(object)->videoSocket);
    G_OBJECT_CLASS(zv_virtual_phone_device_parent_class)->finalize(object);
}

// Hooks up the two overrides: GStreamer calls create_element when a user of the device asks for
// its element.
static void zv_virtual_phone_device_class_init(ZvVirtualPhoneDeviceClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = createPhoneElement;
    G_OBJECT_CLASS(klass)->finalize = zv_virtual_phone_device_finalize;
}

static void zv_virtual_phone_device_init(ZvVirtualPhoneDevice*) {}

namespace {

// Returns a new device, which the caller must take over. The locked state is not among its
// properties, while the busy state is.
GstDevice* newDevice(const VirtualPhoneDescription& phone)
{
    const gst::CapsPtr caps(phoneCaps(phone.width, phone.height));
    // The temporary UTF-8 strings live until the end of this statement, which is enough because
    // the structure copies them.
    const gst::StructurePtr properties(gst_structure_new(
        "zaderoviva-virtual-phone", DeviceProperty::kId, G_TYPE_STRING,
        phone.id.toUtf8().constData(), DeviceProperty::kInUse, G_TYPE_BOOLEAN,
        phone.isBusy ? TRUE : FALSE, DeviceProperty::kSuspended, G_TYPE_BOOLEAN, FALSE,
        "device.path", G_TYPE_STRING, phone.folder.toUtf8().constData(),
        DeviceProperty::kScreenCapture, G_TYPE_BOOLEAN, TRUE, DeviceProperty::kKind, G_TYPE_STRING,
        deviceKindName(DeviceKind::VirtualPhone).data(), nullptr));
    auto* device = static_cast<ZvVirtualPhoneDevice*>(
        g_object_new(ZV_TYPE_VIRTUAL_PHONE_DEVICE, "display-name", phone.name.toUtf8().constData(),
                     "device-class", "Video/Source", "caps", caps.get(), "properties",
                     properties.get(), nullptr));
    // These are plain fields, not GObject properties, so they are filled in after construction.
    // The device must not be handed out earlier, as createPhoneElement() reads all three.
    device->videoSocket = g_strdup(phone.videoSocketPath().toUtf8().constData());
    device->width = phone.width;
    device->height = phone.height;
    return GST_DEVICE(device);
}

// Watches the phones folder on its own thread (GStreamer may start the provider from any thread,
// none of them with a Qt event loop) and reports phones coming and going to the provider.
class PhoneWatcher
{
public:
    explicit PhoneWatcher(GstDeviceProvider* provider) : provider_(provider) {}

    // Destroying a std::thread that is still joinable would end the process, so the thread is
    // joined first.
    ~PhoneWatcher() { stop(); }

    void start()
    {
        wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        // The watch is set before the first scan, so a phone that appears in between still raises
        // an event. With no folder or no inotify, the timed rescan alone finds the phones.
        if (const std::optional<QString> folder = VirtualPhoneDirectory::phonesFolder();
            folder && inotify_)
            ::inotify_add_watch(inotify_.get(), QFile::encodeName(*folder).constData(),
                                IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
        rescan(); // the devices present now are listed as soon as start() returns
        // Cleared before the thread exists, since run() would otherwise return at once when the
        // watcher is started after a stop.
        isStopping_ = false;
        thread_ = std::thread([this] { run(); });
    }

    // May be called twice: the second call finds no thread to join and nothing left to release. It
    // must not run on the watcher thread, which cannot join itself.
    void stop()
    {
        if (thread_.joinable()) {
            // The flag alone ends the thread within one rescan interval, also when there is no
            // eventfd to wake it at once (descriptors exhausted).
            isStopping_ = true;
            if (wake_) {
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
            }
            // Joined before the descriptors are closed and the map is cleared, because the thread
            // uses both.
            thread_.join();
        }
        wake_.reset();
        inotify_.reset();
        // The base class drops its own list of devices after stop; ours only held references.
        devices_.clear();
    }

private:
    void run()
    {
        while (!isStopping_) {
            pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
            // Returns on a wake-up, a folder event or the timeout, and each of them leads to a
            // rescan unless the watcher is stopping.
            const int ready = ::poll(fds, 2, kRescanIntervalMs); // negative descriptors are skipped
            // The flag is checked again after the wait, so a stop request does not set off one
            // more scan. An interrupted poll goes on to the rescan; another error ends the thread.
            if (isStopping_ || (ready < 0 && errno != EINTR))
                return;
            if (inotify_ && (fds[1].revents & POLLIN)) {
                alignas(inotify_event) char events[4096];
                // Empties the queue until the non-blocking read fails. The events' contents do not
                // matter, as the rescan compares the whole folder: ten events read together cost
                // one scan.
                while (::read(inotify_.get(), events, sizeof events) > 0) {
                }
            }
            rescan();
        }
    }

    // Brings the announced devices in line with the folder. With A and B announced and B and C
    // running, A is removed, C is added and B keeps its device object.
    void rescan()
    {
        std::map<std::string, VirtualPhoneDescription> present;
        for (const VirtualPhoneDescription& phone : VirtualPhoneDirectory::runningPhones())
            present.insert_or_assign(phone.id.toStdString(), phone);

        // A phone stays listed as it was for as long as it runs.
        const DeviceListChanges changes =
            deviceListChanges(devices_, present, [](const auto&, const auto&) { return true; });
        for (const std::string& id : changes.removed) {
            const auto gone = devices_.find(id);
            // Removed from the provider before it is erased, so that our reference keeps the
            // device alive during the call.
            gst_device_provider_device_remove(provider_, gone->second.get());
            devices_.erase(gone);
        }
        for (const std::string& id : changes.added) {
            gst::Ptr<GstDevice> device = gst::adopt(newDevice(present.at(id)));
            gst_device_provider_device_add(provider_, device.get());
            // Kept because removal has to name the very object that was added, not a new one with
            // the same id.
            devices_.emplace(id, std::move(device));
        }
    }

    // Not owned: the provider owns this watcher and deletes it in its stop function.
    GstDeviceProvider* provider_;
    FileDescriptor wake_;
    FileDescriptor inotify_;
    // Atomic because stop() sets it on the caller's thread while run() reads it on its own.
    std::atomic<bool> isStopping_ = false;
    std::thread thread_;
    std::map<std::string, gst::Ptr<GstDevice>>
        devices_; // touched by start(), the thread, then stop()
};

} // namespace

// --- The provider ------------------------------------------------------------------------------

G_BEGIN_DECLS
#define ZV_TYPE_VIRTUAL_PHONE_PROVIDER (zv_virtual_phone_provider_get_type())
G_DECLARE_FINAL_TYPE(ZvVirtualPhoneProvider, zv_virtual_phone_provider, ZV, VIRTUAL_PHONE_PROVIDER,
                     GstDeviceProvider)
G_END_DECLS

struct _ZvVirtualPhoneProvider
{
    GstDeviceProvider parent;
    // Set only between start and stop, null otherwise.
    PhoneWatcher* watcher;
};

G_DEFINE_TYPE(ZvVirtualPhoneProvider, zv_virtual_phone_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* zv_virtual_phone_provider_probe(GstDeviceProvider*)
{
    GList* devices = nullptr;
    for (const VirtualPhoneDescription& phone : VirtualPhoneDirectory::runningPhones())
        devices = g_list_append(devices, newDevice(phone));
    return devices;
}

// Succeeds even without inotify, since the timed rescan still works. GStreamer counts its starts
// and calls this for the first one only, so a running watcher is not overwritten.
static gboolean zv_virtual_phone_provider_start(GstDeviceProvider* provider)
{
    auto* self = ZV_VIRTUAL_PHONE_PROVIDER(provider);
    self->watcher = new PhoneWatcher(provider);
    self->watcher->start();
    return TRUE;
}

static void zv_virtual_phone_provider_stop(GstDeviceProvider* provider)
{
    auto* self = ZV_VIRTUAL_PHONE_PROVIDER(provider);
    // The destructor joins the thread, so no phone is reported once this returns.
    delete self->watcher;
    self->watcher = nullptr;
}

static void zv_virtual_phone_provider_class_init(ZvVirtualPhoneProviderClass* klass)
{
    GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    providerClass->probe = zv_virtual_phone_provider_probe;
    providerClass->start = zv_virtual_phone_provider_start;
    providerClass->stop = zv_virtual_phone_provider_stop;
    // The class given here lets a device monitor filtering on "Video/Source" choose this provider;
    // the devices carry the same class.
    gst_device_provider_class_set_static_metadata(providerClass, "Virtual phones", "Video/Source",
                                                  "Lists the running virtual phones", "ZaderoviVA");
}

static void zv_virtual_phone_provider_init(ZvVirtualPhoneProvider* self)
{
    self->watcher = nullptr;
}

void registerVirtualPhoneProvider()
{
    static std::once_flag once;
    // A concurrent caller waits here until the first has finished, so the provider is registered
    // whenever this function returns. GStreamer is initialised before its registry is used.
    std::call_once(once, [] {
        initGStreamer();
        gst_device_provider_register(nullptr, "zaderoviva-virtual-phones", GST_RANK_PRIMARY,
                                     ZV_TYPE_VIRTUAL_PHONE_PROVIDER);
    });
}
