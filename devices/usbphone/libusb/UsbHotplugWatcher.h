#pragma once
#include "devices/usbphone/libusb/LibusbHandles.h"
#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace usbphone {

// Whether libusb's hotplug events reach this process. On Linux libusb takes them from the udev
// daemon; without one (many containers and sandboxes) a context never hears of a device again.
bool hotplugEventsArrive(bool libusbHasHotplug, bool udevDaemonRunning);
// The udev daemon's control socket is there.
bool udevDaemonIsRunning();

// Tells when the set of iPhones may have changed: from libusb's hotplug events where the
// platform has them, otherwise by enumerating the bus afresh every `rescanInterval`. The
// callback runs on the watcher's own thread; stop() (or destruction) returns once that thread
// has ended, and must not be called from the callback.
class UsbHotplugWatcher final : public PhoneChangeWatch
{
public:
    using Callback = std::function<void()>;
    // Rescanning also serves where udev's events do not reach the process (some containers).
    enum class Source
    {
        HotplugWhereAvailable,
        Rescan
    };

    explicit UsbHotplugWatcher(Callback onPhonesMayHaveChanged,
                               std::chrono::milliseconds rescanInterval = std::chrono::seconds(1),
                               Source source = Source::HotplugWhereAvailable);
    ~UsbHotplugWatcher() override;
    UsbHotplugWatcher(const UsbHotplugWatcher&) = delete;
    UsbHotplugWatcher& operator=(const UsbHotplugWatcher&) = delete;

    void stop();
    bool usesHotplugEvents() const { return hotplugHandle_ != 0; }

private:
    static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                     void* self);
    void runEvents();
    // The phones present, by bus, address and product.
    using PhoneAddresses = std::set<std::tuple<std::uint8_t, std::uint8_t, std::uint16_t>>;
    void runRescans(PhoneAddresses known);

    Callback callback_;
    std::chrono::milliseconds rescanInterval_;
    LibusbContextPtr context_;
    libusb_hotplug_callback_handle hotplugHandle_ = 0;
    std::atomic<bool> isStopping_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_; // last: started once everything above is ready
};

} // namespace usbphone
