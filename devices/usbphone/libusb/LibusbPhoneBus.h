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
class LibusbPhoneBus final : public UsbPhoneBus
{
public:
    struct Timing
    {
        // How long a phone may take to come back after a mode switch, and how often to look.
        std::chrono::milliseconds reappearTimeout{5000};
        std::chrono::milliseconds rescanInterval{100};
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
