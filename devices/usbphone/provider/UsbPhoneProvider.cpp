#include "devices/usbphone/provider/UsbPhoneProvider.h"

#include "devices/usbphone/provider/DecoderChoice.h"
#include "devices/usbphone/provider/UsbPhoneRegistry.h"
#include "devices/usbphone/provider/UsbScreenSource.h"
#include "devices/usbphone/usbmuxd/PhoneNames.h"
#include "platform/DeviceListChanges.h"
#include "platform/gstreamer/GStreamer.h"
#include "protocol/DeviceProperties.h"

#include <gst/gst.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace usbphone;

namespace {

// How often the bus is enumerated afresh when it does not announce every change.
constexpr auto kRescanInterval = std::chrono::milliseconds(1500);
// When it does, what no bus announces still changes now and then: a busy mark running out, a
// source letting go of a phone.
constexpr auto kRegistryLookInterval = std::chrono::seconds(5);

// What a listed device says of its phone; a change of any of it lists the device anew.
struct Listing
{
    std::string name;
    bool isInUse = false;
    friend bool operator==(const Listing&, const Listing&) = default;
};

} // namespace

// --- The device: one attached iPhone ----------------------------------------------------------

G_BEGIN_DECLS
#define ZV_TYPE_USB_PHONE_DEVICE (zv_usb_phone_device_get_type())
G_DECLARE_FINAL_TYPE(ZvUsbPhoneDevice, zv_usb_phone_device, ZV, USB_PHONE_DEVICE, GstDevice)
G_END_DECLS

struct _ZvUsbPhoneDevice
{
    GstDevice parent;
    gchar* udid;
};

G_DEFINE_TYPE(ZvUsbPhoneDevice, zv_usb_phone_device, GST_TYPE_DEVICE)

static GstElement* createPhoneElement(GstDevice* device, const gchar* name)
{
    auto* self = ZV_USB_PHONE_DEVICE(device);
    // Returned floating, as GStreamer expects of a device's element; owned here until then.
    gst::Ptr<GstElement> bin(GST_ELEMENT(gst_object_ref_sink(gst_bin_new(name))));
    gst::Ptr<GstElement> source = gst::adopt(gst_element_factory_make("zvusbscreensrc", nullptr));
    gst::Ptr<GstElement> parser = gst::adopt(gst_element_factory_make("h264parse", nullptr));
    // The compressed frames also leave the bin as they are (for recording), on their own pad.
    gst::Ptr<GstElement> tee = gst::adopt(gst_element_factory_make("tee", nullptr));
    // The machine's best H.264 decoder by rank: a hardware one when there is one.
    gst::Ptr<GstElement> decoder = gst::adopt(makeH264Decoder());
    if (!bin || !source || !parser || !tee || !decoder)
        return nullptr; // a plug-in is missing: the device cannot be opened
    g_object_set(source.get(), "udid", self->udid, nullptr);
    g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(bin.get()), GST_ELEMENT(gst_object_ref(source.get())),
                     GST_ELEMENT(gst_object_ref(parser.get())),
                     GST_ELEMENT(gst_object_ref(tee.get())),
                     GST_ELEMENT(gst_object_ref(decoder.get())), nullptr);
    if (!gst_element_link_many(source.get(), parser.get(), tee.get(), decoder.get(), nullptr))
        return nullptr;
    // What the source skipped for the decoder reached the recording's pad; not the decoder.
    gst::Ptr<GstPad> decoderInput(gst_element_get_static_pad(decoder.get(), "sink"));
    gst_pad_add_probe(
        decoderInput.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            return isMarkedNotDecoded(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP
                                                                       : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst::Ptr<GstPad> decoded(gst_element_get_static_pad(decoder.get(), "src"));
    gst_element_add_pad(bin.get(), gst_ghost_pad_new("src", decoded.get()));
    gst::Ptr<GstPad> compressed(gst_element_request_pad_simple(tee.get(), "src_%u"));
    gst_element_add_pad(bin.get(), gst_ghost_pad_new(kCompressedPadName, compressed.get()));
    // The phone's sound, for a recording, on a pad of its own: an appsrc the source feeds,
    // through a tee so that nothing linked is no error. Bounded: a stalled reader loses the
    // oldest sound, never holds up the source.
    gst::Ptr<GstElement> soundSource = gst::adopt(gst_element_factory_make("appsrc", nullptr));
    gst::Ptr<GstElement> soundTee = gst::adopt(gst_element_factory_make("tee", nullptr));
    if (!soundSource || !soundTee)
        return nullptr;
    gst::CapsPtr pcm(
        gst_caps_from_string("audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved"));
    g_object_set(soundSource.get(), "caps", pcm.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
                 "block", FALSE, "max-bytes", guint64(1024 * 1024), "leaky-type",
                 2 /* downstream */, nullptr);
    g_object_set(soundTee.get(), "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(bin.get()), GST_ELEMENT(gst_object_ref(soundSource.get())),
                     GST_ELEMENT(gst_object_ref(soundTee.get())), nullptr);
    if (!gst_element_link(soundSource.get(), soundTee.get()))
        return nullptr;
    g_object_set(source.get(), "sound-src", soundSource.get(), nullptr);
    gst::Ptr<GstPad> sound(gst_element_request_pad_simple(soundTee.get(), "src_%u"));
    gst_element_add_pad(bin.get(), gst_ghost_pad_new(kSoundPadName, sound.get()));
    GstElement* element = bin.release();
    g_object_force_floating(G_OBJECT(element));
    return element;
}

static void zv_usb_phone_device_finalize(GObject* object)
{
    g_free(ZV_USB_PHONE_DEVICE(object)->udid);
    G_OBJECT_CLASS(zv_usb_phone_device_parent_class)->finalize(object);
}

static void zv_usb_phone_device_class_init(ZvUsbPhoneDeviceClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = createPhoneElement;
    G_OBJECT_CLASS(klass)->finalize = zv_usb_phone_device_finalize;
}

static void zv_usb_phone_device_init(ZvUsbPhoneDevice* self)
{
    self->udid = nullptr;
}

namespace {

gst::Ptr<GstDevice> newDevice(const std::string& udid, const Listing& listing)
{
    gst::CapsPtr caps(gst_caps_new_empty_simple("video/x-raw"));
    gst::StructurePtr properties(
        gst_structure_new("zaderoviva-usb-phone", DeviceProperty::kId, G_TYPE_STRING, udid.c_str(),
                          DeviceProperty::kScreenCapture, G_TYPE_BOOLEAN, TRUE,
                          DeviceProperty::kInUse, G_TYPE_BOOLEAN, listing.isInUse ? TRUE : FALSE,
                          DeviceProperty::kSuspended, G_TYPE_BOOLEAN, FALSE, DeviceProperty::kKind,
                          G_TYPE_STRING, deviceKindName(DeviceKind::UsbIphone).data(), nullptr));
    auto* device = static_cast<ZvUsbPhoneDevice*>(
        g_object_new(ZV_TYPE_USB_PHONE_DEVICE, "display-name", listing.name.c_str(), "device-class",
                     "Video/Source", "caps", caps.get(), "properties", properties.get(), nullptr));
    device->udid = g_strdup(udid.c_str());
    return gst::adopt(GST_DEVICE(device));
}

// The phones listed now: on the bus, or re-enumerating under one of our sources.
std::map<std::string, Listing> currentPhones(const std::map<std::string, Listing>& listed)
{
    std::map<std::string, Listing> phones;
    UsbPhoneRegistry& registry = usbPhoneRegistry();
    if (std::shared_ptr<UsbPhoneBus> bus = registry.bus()) {
        for (const UsbPhoneInfo& phone : bus->phones()) {
            Listing listing;
            // The phone's own name, hence the order of phones and every text naming it.
            listing.name = phoneNames().displayName(phone.udid, phone.productName);
            listing.isInUse = registry.isBusy(phone.udid);
            phones.emplace(phone.udid, listing);
        }
    }
    for (const auto& [udid, listing] : listed) {
        if (!phones.count(udid) && registry.isHeld(udid))
            phones.emplace(udid, listing);
    }
    std::set<std::string> attached;
    for (const auto& [udid, listing] : phones)
        attached.insert(udid);
    phoneNames().keepOnly(attached);
    return phones;
}

// Looks at the bus on its own thread (GStreamer may start the provider from any thread, none
// of them with a Qt event loop) whenever the bus announces a change, and every 1.5 s unless it
// announces them all (then every 5 s); tells the provider of phones coming and going.
class PhoneWatcher
{
public:
    explicit PhoneWatcher(GstDeviceProvider* provider) : provider_(provider) {}
    ~PhoneWatcher() { stop(); }

    void start()
    {
        if (std::shared_ptr<UsbPhoneBus> bus = usbPhoneRegistry().bus())
            watching_ = bus->watchPhoneChanges([this] { announceChange(); });
        rescan(); // the phones present now are listed as soon as start() returns
        thread_ = std::thread([this] { run(); });
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            isStopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        // Their threads call announceChange() until they are gone; our lock is not held here.
        watching_ = {};
        devices_.clear();
    }

private:
    void announceChange()
    {
        {
            std::lock_guard lock(mutex_);
            hasChanged_ = true;
        }
        wake_.notify_all();
    }

    void run()
    {
        std::unique_lock lock(mutex_);
        const auto woken = [this] { return isStopping_ || hasChanged_; };
        for (;;) {
            wake_.wait_for(lock, watching_.isComplete ? kRegistryLookInterval : kRescanInterval,
                           woken);
            if (isStopping_)
                return;
            hasChanged_ = false;
            lock.unlock();
            rescan();
            lock.lock();
        }
    }

    void rescan()
    {
        std::map<std::string, Listing> listed;
        for (const auto& [udid, entry] : devices_)
            listed.emplace(udid, entry.listing);
        const std::map<std::string, Listing> present = currentPhones(listed);

        const DeviceListChanges changes = deviceListChanges(listed, present);
        for (const std::string& udid : changes.removed) {
            const auto gone = devices_.find(udid);
            gst_device_provider_device_remove(provider_, gone->second.device.get());
            devices_.erase(gone);
        }
        for (const std::string& udid : changes.added) {
            const Listing& listing = present.at(udid);
            gst::Ptr<GstDevice> device = newDevice(udid, listing);
            gst_device_provider_device_add(provider_, device.get());
            devices_.emplace(udid, Entry{listing, std::move(device)});
        }
    }

    struct Entry
    {
        Listing listing;
        gst::Ptr<GstDevice> device;
    };

    GstDeviceProvider* provider_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool isStopping_ = false;
    bool hasChanged_ = false;
    PhoneChangeWatching watching_; // set by start(), read by the thread, cleared by stop()
    std::thread thread_;
    std::map<std::string, Entry> devices_; // touched by start(), the thread, then stop()
};

} // namespace

// --- The provider ------------------------------------------------------------------------------

G_BEGIN_DECLS
#define ZV_TYPE_USB_PHONE_PROVIDER (zv_usb_phone_provider_get_type())
G_DECLARE_FINAL_TYPE(ZvUsbPhoneProvider, zv_usb_phone_provider, ZV, USB_PHONE_PROVIDER,
                     GstDeviceProvider)
G_END_DECLS

struct _ZvUsbPhoneProvider
{
    GstDeviceProvider parent;
    PhoneWatcher* watcher;
};

G_DEFINE_TYPE(ZvUsbPhoneProvider, zv_usb_phone_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* zv_usb_phone_provider_probe(GstDeviceProvider*)
{
    GList* devices = nullptr;
    for (const auto& [udid, listing] : currentPhones({}))
        devices = g_list_append(devices, newDevice(udid, listing).release());
    return devices;
}

static gboolean zv_usb_phone_provider_start(GstDeviceProvider* provider)
{
    auto* self = ZV_USB_PHONE_PROVIDER(provider);
    self->watcher = new PhoneWatcher(provider);
    self->watcher->start();
    return TRUE;
}

static void zv_usb_phone_provider_stop(GstDeviceProvider* provider)
{
    auto* self = ZV_USB_PHONE_PROVIDER(provider);
    delete self->watcher;
    self->watcher = nullptr;
}

static void zv_usb_phone_provider_class_init(ZvUsbPhoneProviderClass* klass)
{
    GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    providerClass->probe = zv_usb_phone_provider_probe;
    providerClass->start = zv_usb_phone_provider_start;
    providerClass->stop = zv_usb_phone_provider_stop;
    gst_device_provider_class_set_static_metadata(providerClass, "iPhones over USB", "Video/Source",
                                                  "Lists the iPhones attached by USB",
                                                  "ZaderoviVA");
}

static void zv_usb_phone_provider_init(ZvUsbPhoneProvider* self)
{
    self->watcher = nullptr;
}

void registerUsbPhoneProvider(std::shared_ptr<UsbPhoneBus> bus)
{
    usbPhoneRegistry().setBus(std::move(bus));
    static std::once_flag once;
    std::call_once(once, [] {
        initGStreamer();
        registerUsbScreenSource();
        gst_device_provider_register(nullptr, "zaderoviva-usb-phones", GST_RANK_PRIMARY,
                                     ZV_TYPE_USB_PHONE_PROVIDER);
    });
}
