#pragma once

#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <memory>
#include <vector>

namespace usbphone {

// Several buses seen as one (the real USB bus and the phones other processes serve): phones()
// lists them all, and every other call goes to the bus that lists the phone.
class CompositePhoneBus : public UsbPhoneBus
{
public:
    explicit CompositePhoneBus(std::vector<std::shared_ptr<UsbPhoneBus>> buses);

    std::vector<UsbPhoneInfo> phones() override;
    UsbError setScreenCaptureMode(const std::string& udid, bool enabled) override;
    std::unique_ptr<UsbScreenChannel> openScreenChannel(const std::string& udid,
                                                        UsbError& error) override;
    UsbError restoreConfiguration(const std::string& udid) override;
    // Complete only when every bus announces all its changes.
    PhoneChangeWatching watchPhoneChanges(std::function<void()> onChange) override;

private:
    UsbPhoneBus* busOf(const std::string& udid);

    std::vector<std::shared_ptr<UsbPhoneBus>> buses_;
};

} // namespace usbphone
