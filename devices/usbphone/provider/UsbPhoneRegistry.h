#pragma once

#include "devices/usbphone/protocol/UsbPhoneBus.h"
#include "devices/usbphone/provider/PhoneSound.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace usbphone {

// What the provider and the source elements it creates share: the bus, the phones a source is
// switching or streaming (a phone re-enumerating under our own source stays listed), and the
// phones found held by another process lately.
class UsbPhoneRegistry
{
public:
    using Clock = std::chrono::steady_clock;
    // How long a phone found busy is shown as busy before we try it again.
    static constexpr std::chrono::seconds kBusyMemory{10};

    std::shared_ptr<UsbPhoneBus> bus() const;
    void setBus(std::shared_ptr<UsbPhoneBus> bus);

    void hold(const std::string& udid);
    void release(const std::string& udid);
    bool isHeld(const std::string& udid) const;

    void markBusy(const std::string& udid, Clock::time_point now = Clock::now());
    bool isBusy(const std::string& udid, Clock::time_point now = Clock::now()) const;

    // What plays each session's sound; none (the default) leaves the sound unplayed.
    void setSoundFactory(PhoneSoundFactory factory);
    PhoneSoundFactory soundFactory() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<UsbPhoneBus> bus_;
    std::multiset<std::string> held_;
    std::map<std::string, Clock::time_point> busySince_;
    PhoneSoundFactory soundFactory_;
};

// The registry of this process's provider.
UsbPhoneRegistry& usbPhoneRegistry();

} // namespace usbphone
