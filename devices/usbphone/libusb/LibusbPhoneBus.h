#pragma once
#include "devices/usbphone/libusb/LibusbHandles.h"
#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace usbphone {

// The iPhones on the machine's USB buses, through libusb. Every operation takes the bus's lock,
// so one bus may be used from several threads; the channels it opens are independent of it
// and may outlive it.
//
// On Linux a libusb context keeps its device list from hotplug events and never reads the bus
// again; where the events do not arrive (no udev daemon, as in many containers) its list stays
// as it was at its start. So the bus enumerates with a fresh context when listing phones, when a
// phone is not where the current context thinks, and when a phone has not come back through
// hotplug soon after a mode switch.
class LibusbPhoneBus final : public UsbPhoneBus
{
public:
    struct Timing
    {
        // How long a phone may take to come back after a mode switch, and how often to look.
        std::chrono::milliseconds reappearTimeout{5000};
        std::chrono::milliseconds rescanInterval{100};
        // After this long without the phone back through hotplug, each look is a fresh
        // enumeration.
        std::chrono::milliseconds hotplugGrace{1000};
        std::chrono::milliseconds controlTimeout{1000};
    };

    LibusbPhoneBus();
    explicit LibusbPhoneBus(Timing timing);
    ~LibusbPhoneBus() override;

    // False when libusb could not start (no usbfs); every operation then finds no phone.
    bool isAvailable() const { return context_ != nullptr; }

    std::vector<UsbPhoneInfo> phones() override;
    UsbError setScreenCaptureMode(const std::string& udid, bool enabled) override;
    std::unique_ptr<UsbScreenChannel> openScreenChannel(const std::string& udid,
                                                        UsbError& error) override;
    UsbError restoreConfiguration(const std::string& udid) override;
    // libusb's hotplug events where they arrive; none (so the caller looks again now and then)
    // where they do not.
    PhoneChangeWatching watchPhoneChanges(std::function<void()> onChange) override;

private:
    struct Phone
    {
        LibusbDevicePtr device;
        LibusbHandlePtr handle; // null when the node could not be opened
        UsbPhoneInfo info;
    };
    struct Lookup
    {
        std::optional<Phone> phone;
        UsbError error = UsbError::None;
    };

    std::vector<Phone> scan(bool keepHandles);
    // Replaces the context by a new one, which reads the bus as it is now.
    void renewContext();
    Lookup find(const std::string& udid);
    UsbError waitForMode(const std::string& udid, bool enabled);
    void reportBusy(const std::string& udid);

    Timing timing_;
    LibusbContextPtr context_;
    std::mutex mutex_;
    std::map<std::string, int> systemConfiguration_; // by UDID, while we hold another one
    std::set<std::string> busyReported_;
};

} // namespace usbphone
