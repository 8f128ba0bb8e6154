#include "devices/usbphone/libusb/LibusbPhoneBus.h"

#include "devices/usbphone/libusb/LibusbDescriptors.h"
#include "devices/usbphone/libusb/LibusbError.h"
#include "devices/usbphone/libusb/LibusbScreenChannel.h"
#include "devices/usbphone/libusb/UsbHotplugWatcher.h"
#include "devices/usbphone/libusb/UsbPhoneIdentity.h"

#include <array>
#include <cstdio>
#include <thread>

namespace usbphone {

namespace {
constexpr std::uint8_t kVendorOutRequestType = 0x40; // host to device, vendor, device
constexpr std::uint8_t kScreenCaptureModeRequest = 0x52;
constexpr std::uint16_t kScreenCaptureModeOn = 2;
constexpr std::uint16_t kScreenCaptureModeOff = 0;

std::string stringDescriptor(libusb_device_handle* handle, std::uint8_t index)
{
    if (index == 0)
        return {};
    std::array<unsigned char, 256> text{};
    const int length = libusb_get_string_descriptor_ascii(handle, index, text.data(),
                                                          static_cast<int>(text.size()));
    if (length <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(length));
}

bool hasScreenCaptureInterface(libusb_device* device)
{
    const std::vector<UsbConfigSummary> configurations = allConfigurations(device);
    return findScreenCaptureInterface(configurations).has_value();
}

// Interfaces bound to a kernel driver keep the kernel from changing the configuration. A
// NOT_FOUND is an interface without a driver, or one held through usbfs by another process,
// which the configuration change then reports as busy.
UsbError detachKernelDrivers(libusb_device_handle* handle, libusb_device* device)
{
    const std::optional<UsbConfigSummary> current = activeConfiguration(device);
    if (!current)
        return UsbError::None;
    std::set<std::uint8_t> detached;
    for (const UsbAltSettingSummary& alt : current->altSettings) {
        if (!detached.insert(alt.interfaceNumber).second)
            continue;
        const int result = libusb_detach_kernel_driver(handle, alt.interfaceNumber);
        if (result != 0 && result != LIBUSB_ERROR_NOT_FOUND && result != LIBUSB_ERROR_NOT_SUPPORTED)
            return usbErrorFromLibusb(result);
    }
    return UsbError::None;
}
} // namespace

LibusbPhoneBus::LibusbPhoneBus() : LibusbPhoneBus(Timing{}) {}

LibusbPhoneBus::LibusbPhoneBus(Timing timing) : timing_(timing), context_(makeLibusbContext()) {}

LibusbPhoneBus::~LibusbPhoneBus() = default;

std::vector<LibusbPhoneBus::Phone> LibusbPhoneBus::scan(bool keepHandles)
{
    std::vector<Phone> found;
    if (!context_)
        return found;
    LibusbDeviceList list(context_.get());
    for (libusb_device* device : list.devices()) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
            !isIphone(descriptor.idVendor, descriptor.idProduct))
            continue;
        Phone phone;
        phone.device = retainDevice(device);
        phone.info.productId = descriptor.idProduct;
        const std::optional<UsbConfigSummary> active = activeConfiguration(device);
        phone.info.isScreenCaptureMode =
            active && findScreenCaptureInterface(std::span(&*active, 1)).has_value();

        libusb_device_handle* raw = nullptr;
        const int opened = libusb_open(device, &raw);
        if (opened == 0) {
            LibusbHandlePtr handle(raw);
            phone.info.udid = udidFromSerial(stringDescriptor(raw, descriptor.iSerialNumber));
            phone.info.productName = stringDescriptor(raw, descriptor.iProduct);
            if (keepHandles)
                phone.handle = std::move(handle);
        } else if (opened == LIBUSB_ERROR_ACCESS) {
            // The kernel's copy of the strings is world-readable: the phone can still be named.
            phone.info.isAccessible = false;
            phone.info.udid = udidFromSerial(sysfsAttribute(device, "serial"));
            phone.info.productName = sysfsAttribute(device, "product");
        } else {
            continue; // gone while we looked
        }
        if (phone.info.udid.empty())
            continue;
        found.push_back(std::move(phone));
    }
    return found;
}

void LibusbPhoneBus::renewContext()
{
    // Open channels keep the context they were opened with.
    if (LibusbContextPtr fresh = makeLibusbContext())
        context_ = std::move(fresh);
}

LibusbPhoneBus::Lookup LibusbPhoneBus::find(const std::string& udid)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1)
            renewContext(); // the current context may not have seen the phone arrive
        for (Phone& phone : scan(true)) {
            if (phone.info.udid != udid)
                continue;
            if (!phone.info.isAccessible)
                return {std::nullopt, UsbError::AccessDenied};
            return {std::move(phone), UsbError::None};
        }
    }
    return {std::nullopt, UsbError::NotFound};
}

std::vector<UsbPhoneInfo> LibusbPhoneBus::phones()
{
    std::lock_guard lock(mutex_);
    renewContext();
    std::vector<UsbPhoneInfo> infos;
    for (Phone& phone : scan(false))
        infos.push_back(std::move(phone.info));
    return infos;
}

UsbError LibusbPhoneBus::setScreenCaptureMode(const std::string& udid, bool enabled)
{
    std::lock_guard lock(mutex_);
    {
        Lookup lookup = find(udid);
        if (!lookup.phone)
            return lookup.error;
        if (hasScreenCaptureInterface(lookup.phone->device.get()) == enabled)
            return UsbError::None;
        const int result = libusb_control_transfer(
            lookup.phone->handle.get(), kVendorOutRequestType, kScreenCaptureModeRequest, 0,
            enabled ? kScreenCaptureModeOn : kScreenCaptureModeOff, nullptr, 0,
            static_cast<unsigned int>(timing_.controlTimeout.count()));
        // The phone may drop off the bus before it completes the request's status stage.
        if (result < 0 && result != LIBUSB_ERROR_NO_DEVICE && result != LIBUSB_ERROR_IO)
            return usbErrorFromLibusb(result);
    }
    systemConfiguration_.erase(udid); // the phone starts afresh once it is back
    return waitForMode(udid, enabled);
}

// Hotplug events can be missed, late or absent; a fresh enumeration cannot miss the phone.
// The phone is known by its serial, since it comes back at a new address.
UsbError LibusbPhoneBus::waitForMode(const std::string& udid, bool enabled)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timing_.reappearTimeout;
    UsbError lastError = UsbError::Timeout;
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= timing_.hotplugGrace)
            renewContext();
        for (Phone& phone : scan(false)) {
            if (phone.info.udid != udid)
                continue;
            if (hasScreenCaptureInterface(phone.device.get()) != enabled)
                continue; // still the phone as it was before it dropped off
            if (!phone.info.isAccessible) {
                lastError = UsbError::AccessDenied; // its node may not have its rights yet
                continue;
            }
            return UsbError::None;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return lastError;
        std::this_thread::sleep_for(timing_.rescanInterval);
    }
}

std::unique_ptr<UsbScreenChannel> LibusbPhoneBus::openScreenChannel(const std::string& udid,
                                                                    UsbError& error)
{
    std::lock_guard lock(mutex_);
    Lookup lookup = find(udid);
    if (!lookup.phone) {
        error = lookup.error;
        return nullptr;
    }
    libusb_device* device = lookup.phone->device.get();
    libusb_device_handle* handle = lookup.phone->handle.get();
    const std::vector<UsbConfigSummary> configurations = allConfigurations(device);
    const std::optional<ScreenCaptureInterface> interface =
        findScreenCaptureInterface(configurations);
    if (!interface) {
        error = UsbError::NotFound; // the screen-capture mode is off
        return nullptr;
    }

    int current = 0;
    if (const int result = libusb_get_configuration(handle, &current); result != 0) {
        error = usbErrorFromLibusb(result);
        return nullptr;
    }
    if (current != interface->configuration) {
        if (UsbError detached = detachKernelDrivers(handle, device); detached != UsbError::None) {
            error = detached;
            return nullptr;
        }
        if (const int result = libusb_set_configuration(handle, interface->configuration);
            result != 0) {
            error = usbErrorFromLibusb(result);
            if (error == UsbError::Busy)
                reportBusy(udid);
            return nullptr;
        }
        systemConfiguration_.try_emplace(udid, current);
    }

    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (const int result = libusb_claim_interface(handle, interface->interfaceNumber);
        result != 0) {
        error = usbErrorFromLibusb(result);
        if (error == UsbError::Busy)
            reportBusy(udid);
        return nullptr;
    }
    // From here on the channel owns the claim and releases it on every way out.
    auto channel = std::make_unique<LibusbScreenChannel>(context_, std::move(lookup.phone->handle),
                                                         *interface);
    // Without an explicit alternate setting, recent phones fail the first bulk read.
    int result = libusb_set_interface_alt_setting(handle, interface->interfaceNumber,
                                                  interface->alternateSetting);
    if (result == 0)
        result = libusb_clear_halt(handle, interface->bulkIn);
    if (result == 0)
        result = libusb_clear_halt(handle, interface->bulkOut);
    if (result != 0) {
        error = usbErrorFromLibusb(result);
        return nullptr;
    }
    busyReported_.erase(udid);
    error = UsbError::None;
    return channel;
}

UsbError LibusbPhoneBus::restoreConfiguration(const std::string& udid)
{
    std::lock_guard lock(mutex_);
    const auto remembered = systemConfiguration_.find(udid);
    if (remembered == systemConfiguration_.end())
        return UsbError::None;
    Lookup lookup = find(udid);
    if (!lookup.phone) {
        if (lookup.error == UsbError::NotFound)
            systemConfiguration_.erase(remembered); // unplugged: the system chooses again anyway
        return lookup.error;
    }
    const int result = libusb_set_configuration(lookup.phone->handle.get(), remembered->second);
    if (result != 0)
        return usbErrorFromLibusb(result);
    systemConfiguration_.erase(remembered);
    return UsbError::None;
}

PhoneChangeWatching LibusbPhoneBus::watchPhoneChanges(std::function<void()> onChange)
{
    const bool hasHotplug = libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (!hotplugEventsArrive(hasHotplug, udevDaemonIsRunning()))
        return {};
    auto watcher = std::make_unique<UsbHotplugWatcher>(std::move(onChange));
    if (!watcher->usesHotplugEvents())
        return {}; // it would only rescan: the caller's own looks do that
    PhoneChangeWatching watching;
    watching.watches.push_back(std::move(watcher));
    watching.isComplete = true;
    return watching;
}

void LibusbPhoneBus::reportBusy(const std::string& udid)
{
    // Callers retry steadily; one line per phone says it all until the phone is opened.
    if (busyReported_.insert(udid).second)
        std::fprintf(stderr, "%s\n", busyExplanation(udid).c_str());
}

} // namespace usbphone
