/*
 * Joins several buses by asking each in turn, in the order given to the constructor. Nothing is
 * cached: calls for one phone look it up afresh through busOf(), except restoring, which tries the
 * buses directly.
 */
#include "devices/usbphone/provider/CompositePhoneBus.h"

namespace usbphone {

CompositePhoneBus::CompositePhoneBus(std::vector<std::shared_ptr<UsbPhoneBus>> buses)
    : buses_(std::move(buses))
{
}

std::vector<UsbPhoneInfo> CompositePhoneBus::phones()
{
    std::vector<UsbPhoneInfo> all;
    for (const auto& bus : buses_) {
        for (UsbPhoneInfo& phone : bus->phones())
            all.push_back(std::move(phone));
    }
    return all;
}

UsbPhoneBus* CompositePhoneBus::busOf(const std::string& udid)
{
    // The first bus listing the udid wins. The pointer stays owned by buses_.
    for (const auto& bus : buses_) {
        for (const UsbPhoneInfo& phone : bus->phones()) {
            if (phone.udid == udid)
                return bus.get();
        }
    }
    return nullptr;
}

UsbError CompositePhoneBus::setScreenCaptureMode(const std::string& udid, bool enabled)
{
    UsbPhoneBus* bus = busOf(udid);
    return bus ? bus->setScreenCaptureMode(udid, enabled) : UsbError::NotFound;
}

std::unique_ptr<UsbScreenChannel> CompositePhoneBus::openScreenChannel(const std::string& udid,
                                                                       UsbError& error)
{
    UsbPhoneBus* bus = busOf(udid);
    if (!bus) {
        error = UsbError::NotFound;
        return nullptr;
    }
    return bus->openScreenChannel(udid, error);
}

UsbError CompositePhoneBus::restoreConfiguration(const std::string& udid)
{
    // A phone re-enumerating is on no bus for a moment: each bus knows whether it is its own.
    for (const auto& bus : buses_) {
        // Stops at the first success; whatever errors the buses gave, the caller sees NotFound.
        if (bus->restoreConfiguration(udid) == UsbError::None)
            return UsbError::None;
    }
    return UsbError::NotFound;
}

PhoneChangeWatching CompositePhoneBus::watchPhoneChanges(std::function<void()> onChange)
{
    PhoneChangeWatching all;
    // Starts true because one incomplete bus is enough to clear it; with no buses it stays true.
    all.isComplete = true;
    for (const auto& bus : buses_) {
        // Passed as a copy, since a bus may move its sink away and the next one needs it too.
        PhoneChangeWatching one = bus->watchPhoneChanges(onChange);
        all.isComplete = all.isComplete && one.isComplete;
        for (auto& watch : one.watches)
            all.watches.push_back(std::move(watch));
    }
    return all;
}

} // namespace usbphone
