/*
 * Calls back when the set of connected iPhones may have changed, by one of two routes the
 * constructor picks. Where libusb can deliver hotplug events, a thread pumps them and onHotplug()
 * filters them; otherwise a thread enumerates the bus at each interval and compares the result
 * with the last one. Either thread runs until isStopping_ is set: stop() sets it, interrupts the
 * wait and joins.
 */
#include "devices/usbphone/libusb/UsbHotplugWatcher.h"

#include "devices/usbphone/libusb/UsbPhoneIdentity.h"

#include <cassert>
#include <set>
#include <tuple>
#include <unistd.h>

namespace usbphone {

namespace {
using PhoneAddress = std::tuple<std::uint8_t, std::uint8_t, std::uint16_t>;

// The address is part of the key, so a phone that left and came back between two scans shows up as
// a change if it was given a new one: (1, 5, product) becomes (1, 6, product).
std::set<PhoneAddress> phoneAddresses(libusb_context* context)
{
    std::set<PhoneAddress> addresses;
    LibusbDeviceList list(context);
    for (libusb_device* device : list.devices()) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) == 0 &&
            isIphone(descriptor.idVendor, descriptor.idProduct))
            addresses.emplace(libusb_get_bus_number(device), libusb_get_device_address(device),
                              descriptor.idProduct);
    }
    return addresses;
}
} // namespace

bool hotplugEventsArrive(bool libusbHasHotplug, bool udevDaemonRunning)
{
    return libusbHasHotplug && udevDaemonRunning;
}

bool udevDaemonIsRunning()
{
    return access("/run/udev/control", F_OK) == 0;
}

UsbHotplugWatcher::UsbHotplugWatcher(Callback onPhonesMayHaveChanged,
                                     std::chrono::milliseconds rescanInterval, Source source)
    : callback_(std::move(onPhonesMayHaveChanged)), rescanInterval_(rescanInterval),
      context_(makeLibusbContext())
{
    // Without a context no thread starts and the callback never runs; stop() still works, as there
    // is nothing to join.
    if (!context_)
        return;
    if (source == Source::HotplugWhereAvailable && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // No enumerate flag is passed, so phones already plugged in cause no call here.
        const int result = libusb_hotplug_register_callback(
            context_.get(),
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), kAppleVendorId, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &UsbHotplugWatcher::onHotplug, this, &hotplugHandle_);
        if (result == 0) {
            thread_ = std::thread([this] { runEvents(); });
            return;
        }
        // Zero means "not registered" to usesHotplugEvents() and the destructor; a failed
        // registration goes on to rescanning.
        hotplugHandle_ = 0;
    }
    // The first scan is taken here, not on the thread: a phone plugged in once the watcher
    // exists is a change, however late the thread starts.
    thread_ = std::thread(
        [this, known = phoneAddresses(context_.get())]() mutable { runRescans(std::move(known)); });
}

UsbHotplugWatcher::~UsbHotplugWatcher()
{
    stop();
    // Done after the thread is joined, while context_ is still alive.
    if (hotplugHandle_ != 0)
        libusb_hotplug_deregister_callback(context_.get(), hotplugHandle_);
}

void UsbHotplugWatcher::stop()
{
    assert(std::this_thread::get_id() != thread_.get_id() && "stop() from the watcher's callback");
    {
        // Set under the mutex, or the flag could change between runRescans() testing it and going
        // to sleep, and the notification would be lost until the next interval.
        std::lock_guard lock(mutex_);
        isStopping_ = true;
    }
    wake_.notify_all();
    // Ends the wait inside runEvents() early, which could otherwise last its full second.
    if (context_)
        libusb_interrupt_event_handler(context_.get());
    if (thread_.joinable())
        thread_.join();
}

int UsbHotplugWatcher::onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                 void* self)
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) == 0 &&
        isIphone(descriptor.idVendor, descriptor.idProduct))
        static_cast<UsbHotplugWatcher*>(self)->callback_();
    return 0; // stay registered
}

void UsbHotplugWatcher::runEvents()
{
    while (!isStopping_) {
        timeval timeout{1, 0};
        libusb_handle_events_timeout_completed(context_.get(), &timeout, nullptr);
    }
}

// A long-lived context's list is only as fresh as the hotplug events it got: each look is a new
// context, which reads the bus.
void UsbHotplugWatcher::runRescans(PhoneAddresses known)
{
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, rescanInterval_, [this] { return isStopping_.load(); })) {
        // Scanning and the callback run unlocked, so stop() can set the flag meanwhile.
        lock.unlock();
        LibusbContextPtr fresh = makeLibusbContext();
        // The known set is kept, so a change missed now is still found by a later scan.
        if (!fresh) {
            lock.lock();
            continue;
        }
        std::set<PhoneAddress> now = phoneAddresses(fresh.get());
        if (now != known) {
            known = std::move(now);
            callback_();
        }
        lock.lock();
    }
}

} // namespace usbphone
