#pragma once
// A UsbPhoneBus of simulated phones, for tests and for running without a phone. Switching a
// phone's mode makes it vanish from phones() for reenumerationDelay, then come back in the new
// mode, as a real phone re-enumerates.
#include "devices/usbphone/protocol/UsbPhoneBus.h"
#include "devices/usbphone/simulator/SimulatedPhone.h"

#include <map>
#include <mutex>

namespace usbphone {

class SimulatedPhoneBus : public UsbPhoneBus
{
public:
    struct PhoneSetup
    {
        std::string udid = "00008030-001A2B3C4D5E6F70";
        std::string productName = "iPhone";
        std::uint16_t productId = 0x12a8;
        bool startsInScreenCaptureMode = false;
        PhoneBehaviour behaviour;
        std::shared_ptr<const EncodedVideo> video;
    };

    std::shared_ptr<SimulatedPhone> plug(const PhoneSetup& setup);
    // Pulls the cable: the phone leaves phones() and its open channel fails.
    void unplug(const std::string& udid);
    void setReenumerationDelay(std::chrono::milliseconds delay);

    std::vector<UsbPhoneInfo> phones() override;
    UsbError setScreenCaptureMode(const std::string& udid, bool enabled) override;
    std::unique_ptr<UsbScreenChannel> openScreenChannel(const std::string& udid,
                                                        UsbError& error) override;
    UsbError restoreConfiguration(const std::string& udid) override;

private:
    std::shared_ptr<SimulatedPhone> find(const std::string& udid);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<SimulatedPhone>> phones_;
    std::chrono::milliseconds reenumerationDelay_{200};
};

} // namespace usbphone
