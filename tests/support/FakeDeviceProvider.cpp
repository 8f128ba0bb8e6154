/*
 * Puts made-up capture devices into GStreamer through a device provider registered in this
 * process. One registry holds the specs in the order added and, for each started provider, the
 * device object published under each id. Adding, removing and updating change the specs and tell
 * the started providers, while a probe or a start builds fresh device objects from the specs. Each
 * object carries its own copy of its spec, from which its element is built later without the
 * registry. install comes first, as it initialises GStreamer.
 */
#include "tests/support/FakeDeviceProvider.h"

#include "protocol/DeviceProperties.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

constexpr char kProviderName[] = "zvtestdevices";

// Shared by the API functions and the provider's callbacks, which hold the mutex whenever they
// touch either container. The device pointers are borrowed: the provider owns the devices, so an
// entry has to go or be replaced when the provider lets go of its device.
struct Registry
{
    std::mutex mutex;
    std::vector<FakeDevice> devices;                                       // in the order added
    std::map<GstDeviceProvider*, std::map<QString, GstDevice*>> published; // started providers
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

} // namespace

// --- The device -------------------------------------------------------------------------------

struct ZvFakeDevice
{
    // Has to stay the first member: GObject and the casts below treat a pointer to the whole as a
    // pointer to the parent.
    GstDevice parent;
    // Owned, and a plain pointer because GObject allocates the instance without running C++
    // constructors.
    FakeDevice* spec;
};
struct ZvFakeDeviceClass
{
    GstDeviceClass parentClass;
};

G_DEFINE_TYPE(ZvFakeDevice, zv_fake_device, GST_TYPE_DEVICE)

static GstElement* zv_fake_device_create_element(GstDevice* device, const gchar* name)
{
    const FakeDevice& spec = *reinterpret_cast<ZvFakeDevice*>(device)->spec;
    // The delay comes before the failures, so a slow device can also throw or give nothing. The
    // registry mutex is not held during the sleep.
    if (spec.createDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(spec.createDelayMs));
    // A provider written in C++ can fail this way; GStreamer has no frame to clean up here.
    if (spec.throwsOnCreate)
        throw std::bad_alloc();
    if (spec.failsToCreate)
        return nullptr;
    QString description;
    if (spec.isIncompatible) {
        description = QStringLiteral("audiotestsrc is-live=true");
    } else if (spec.failsToStart) {
        description = QStringLiteral("v4l2src device=/dev/zaderoviva-missing-device");
    } else {
        // The capsfilter pins the format: a default spec gives width=320, height=240 and
        // framerate=30/1.
        description = QStringLiteral("videotestsrc is-live=true pattern=%1 ! capsfilter "
                                     "caps=video/x-raw,width=%2,height=%3,framerate=%4/1")
                          .arg(spec.pattern)
                          .arg(spec.size.width())
                          .arg(spec.size.height())
                          .arg(spec.framesPerSecond);
        // identity counts the buffer it fails on, hence the added one: for 3 it gets
        // error-after=4, lets three frames through and fails on the fourth. For 0 the first frame
        // fails; -1 leaves identity out.
        if (spec.failsAfterFrames >= 0)
            description +=
                QStringLiteral(" ! identity error-after=%1").arg(spec.failsAfterFrames + 1);
    }
    GError* error = nullptr;
    GstElement* bin =
        gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    // The error is only freed; whether there is a bin decides what the caller gets.
    if (error)
        g_error_free(error);
    if (bin && name)
        gst_object_set_name(GST_OBJECT(bin), name);
    return bin;
}

static void zv_fake_device_finalize(GObject* object)
{
    delete reinterpret_cast<ZvFakeDevice*>(object)->spec;
    G_OBJECT_CLASS(zv_fake_device_parent_class)->finalize(object);
}

static void zv_fake_device_class_init(ZvFakeDeviceClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = zv_fake_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = zv_fake_device_finalize;
}

static void zv_fake_device_init(ZvFakeDevice* device)
{
    device->spec = nullptr;
}

// Builds a device whose reference is still floating, for the provider or the receiver of the
// probe's list to take over.
static GstDevice* newDevice(const FakeDevice& spec)
{
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, spec.size.width(),
                                        "height", G_TYPE_INT, spec.size.height(), nullptr);
    GstStructure* properties = gst_structure_new(
        "properties", DeviceProperty::kId, G_TYPE_STRING, spec.id.toUtf8().constData(),
        DeviceProperty::kSuspended, G_TYPE_BOOLEAN, gboolean(spec.isSuspended), nullptr);
    if (spec.devicePath.isEmpty())
        gst_structure_set(properties, DeviceProperty::kInUse, G_TYPE_BOOLEAN,
                          gboolean(spec.isInUse), nullptr);
    // Cameras say nothing about being a screen; only phones carry the marker.
    if (spec.isScreenCapture)
        gst_structure_set(properties, DeviceProperty::kScreenCapture, G_TYPE_BOOLEAN, TRUE,
                          DeviceProperty::kKind, G_TYPE_STRING, deviceKindName(spec.kind).data(),
                          nullptr);
    else
        gst_structure_set(properties, "device.path", G_TYPE_STRING,
                          spec.devicePath.toUtf8().constData(), nullptr);
    // These properties can be set only at construction, which is why update() publishes a new
    // object instead of altering the old one.
    auto* device = static_cast<ZvFakeDevice*>(g_object_new(
        zv_fake_device_get_type(), "display-name", spec.name.toUtf8().constData(), "device-class",
        "Video/Source", "caps", caps, "properties", properties, nullptr));
    gst_caps_unref(caps);
    gst_structure_free(properties);
    // A copy, so a later change to the registry does not alter what an already listed device
    // creates.
    device->spec = new FakeDevice(spec);
    return GST_DEVICE(device);
}

// --- The provider -----------------------------------------------------------------------------

struct ZvFakeDeviceProvider
{
    GstDeviceProvider parent;
};
struct ZvFakeDeviceProviderClass
{
    GstDeviceProviderClass parentClass;
};

G_DEFINE_TYPE(ZvFakeDeviceProvider, zv_fake_device_provider, GST_TYPE_DEVICE_PROVIDER)

static GList* zv_fake_device_provider_probe(GstDeviceProvider*)
{
    std::lock_guard lock(registry().mutex);
    GList* list = nullptr;
    // These objects are not entered in `published`, so later updates and removals do not reach
    // them; the next probe builds new ones.
    for (const FakeDevice& spec : registry().devices)
        list = g_list_append(list, newDevice(spec));
    return list;
}

static gboolean zv_fake_device_provider_start(GstDeviceProvider* provider)
{
    std::lock_guard lock(registry().mutex);
    // Creates the entry even when there are no devices yet: it marks the provider as started, so
    // that a later add() reaches it.
    auto& published = registry().published[provider];
    for (const FakeDevice& spec : registry().devices) {
        GstDevice* device = newDevice(spec);
        published[spec.id] = device;
        gst_device_provider_device_add(provider, device);
    }
    return TRUE;
}

static void zv_fake_device_provider_stop(GstDeviceProvider* provider)
{
    std::lock_guard lock(registry().mutex);
    registry().published.erase(provider); // the provider drops its devices itself
}

static void zv_fake_device_provider_class_init(ZvFakeDeviceProviderClass* klass)
{
    GstDeviceProviderClass* providerClass = GST_DEVICE_PROVIDER_CLASS(klass);
    providerClass->probe = zv_fake_device_provider_probe;
    providerClass->start = zv_fake_device_provider_start;
    providerClass->stop = zv_fake_device_provider_stop;
    gst_device_provider_class_set_static_metadata(providerClass, "ZaderoviVA test devices",
                                                  "Video/Source", "Fake capture devices for tests",
                                                  "ZaderoviVA");
}

static void zv_fake_device_provider_init(ZvFakeDeviceProvider*) {}

// --- The API ----------------------------------------------------------------------------------

namespace FakeDeviceProvider {

void install(bool hideOtherProviders)
{
    static std::once_flag once;
    // Only the first call in the process has an effect; a later one with another
    // `hideOtherProviders` changes nothing.
    std::call_once(once, [hideOtherProviders] {
        gst_init(nullptr, nullptr);
        if (hideOtherProviders) {
            // The list is taken before the fake provider is registered, so that one keeps its
            // rank. GST_RANK_NONE as the minimum lets providers of every rank in.
            GList* factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
            for (GList* item = factories; item; item = item->next)
                gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(item->data), GST_RANK_NONE);
            gst_plugin_feature_list_free(factories);
        }
        gst_device_provider_register(nullptr, kProviderName, GST_RANK_PRIMARY,
                                     zv_fake_device_provider_get_type());
    });
}

void remove(const QString& id)
{
    std::lock_guard lock(registry().mutex);
    auto& devices = registry().devices;
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&](const FakeDevice& d) { return d.id == id; }),
                  devices.end());
    for (auto& [provider, published] : registry().published) {
        auto found = published.find(id);
        if (found == published.end())
            continue;
        // Announces the removal and drops the provider's reference, so the pointer is forgotten
        // right after.
        gst_device_provider_device_remove(provider, found->second);
        published.erase(found);
    }
}

void add(const FakeDevice& device)
{
    // Before the lock, because remove() takes the same non-recursive mutex. A device with a known
    // id thus moves to the end of the list, and started providers announce a removal and then an
    // addition.
    remove(device.id);
    std::lock_guard lock(registry().mutex);
    registry().devices.push_back(device);
    for (auto& [provider, published] : registry().published) {
        GstDevice* gstDevice = newDevice(device);
        published[device.id] = gstDevice;
        gst_device_provider_device_add(provider, gstDevice);
    }
}

// Unlike add(), keeps the device's place in the list, and does nothing for an unknown id.
void update(const FakeDevice& device)
{
    std::lock_guard lock(registry().mutex);
    for (FakeDevice& existing : registry().devices)
        if (existing.id == device.id)
            existing = device;
    for (auto& [provider, published] : registry().published) {
        auto found = published.find(device.id);
        if (found == published.end())
            continue;
        GstDevice* changed = newDevice(device);
        gst_device_provider_device_changed(provider, changed, found->second);
        // The provider has let go of the old object, so the entry must point to the new one for
        // the next update or removal.
        found->second = changed;
    }
}

void removeAll()
{
    // The ids are copied first because remove() locks the mutex itself and erases from the very
    // vector being walked.
    std::vector<QString> ids;
    {
        std::lock_guard lock(registry().mutex);
        for (const FakeDevice& device : registry().devices)
            ids.push_back(device.id);
    }
    for (const QString& id : ids)
        remove(id);
}

} // namespace FakeDeviceProvider
