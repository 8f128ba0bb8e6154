/*
 * Guards the state that the provider and its elements share with one mutex, taken for the length
 * of each call. Getters return copies, so a bus or sound factory fetched here stays usable after
 * another thread replaces it.
 */
#include "devices/usbphone/provider/UsbPhoneRegistry.h"

namespace usbphone {

std::shared_ptr<UsbPhoneBus> UsbPhoneRegistry::bus() const
{
    std::lock_guard lock(mutex_);
    return bus_;
}

void UsbPhoneRegistry::setBus(std::shared_ptr<UsbPhoneBus> bus)
{
    std::lock_guard lock(mutex_);
    bus_ = std::move(bus);
    // Busy marks were made through the previous bus, so they go with it. Holds stay, because
    // sources still running release theirs later.
    busySince_.clear();
}

void UsbPhoneRegistry::hold(const std::string& udid)
{
    std::lock_guard lock(mutex_);
    held_.insert(udid);
}

void UsbPhoneRegistry::release(const std::string& udid)
{
    std::lock_guard lock(mutex_);
    // Erases one hold, not every equal one: after two holds and one release the phone is still
    // held.
    if (auto it = held_.find(udid); it != held_.end())
        held_.erase(it);
}

bool UsbPhoneRegistry::isHeld(const std::string& udid) const
{
    std::lock_guard lock(mutex_);
    return held_.count(udid) > 0;
}

void UsbPhoneRegistry::markBusy(const std::string& udid, Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    busySince_[udid] = now;
}

bool UsbPhoneRegistry::isBusy(const std::string& udid, Clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    const auto it = busySince_.find(udid);
    // Marked at 0 s, a phone is busy at 9 s and no longer at 10 s.
    return it != busySince_.end() && now - it->second < kBusyMemory;
}

void UsbPhoneRegistry::setSoundFactory(PhoneSoundFactory factory)
{
    std::lock_guard lock(mutex_);
    soundFactory_ = std::move(factory);
}

PhoneSoundFactory UsbPhoneRegistry::soundFactory() const
{
    std::lock_guard lock(mutex_);
    return soundFactory_;
}

UsbPhoneRegistry& usbPhoneRegistry()
{
    // GStreamer creates providers and elements from their types, without arguments: what they
    // share lives for the process, like the registered types.
    static UsbPhoneRegistry registry;
    return registry;
}

} // namespace usbphone
