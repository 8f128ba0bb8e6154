/*
 * Keeps simulated phones in a map by UDID and answers the bus calls from them. plug() adds a
 * phone, and the other calls look it up through find(), which hands out shared ownership so that a
 * phone outlives its removal from the map while a call or channel still uses it. mutex_ guards
 * just the map and the delay: it is released before a phone is asked to unplug, open or
 * re-enumerate. A mode switch blocks its caller until phones() reports the phone in the new mode
 * or a time limit passes.
 */
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"

#include <thread>

namespace usbphone {

namespace {

// Ties one successful SimulatedPhone::open() to one close(): the channel exists only after open()
// succeeded, and its destructor closes the phone. The shared pointer keeps the phone valid even
// when it is unplugged from the bus meanwhile.
class SimulatedScreenChannel : public UsbScreenChannel
{
public:
    explicit SimulatedScreenChannel(std::shared_ptr<SimulatedPhone> phone)
        : phone_(std::move(phone))
    {
    }
    ~SimulatedScreenChannel() override { phone_->close(); }

    UsbError read(std::span<std::uint8_t> buffer, std::size_t& received,
                  std::chrono::milliseconds timeout) override
    {
        return phone_->read(buffer, received, timeout);
    }
    // The time-out is dropped here, since the simulated phone's write takes none.
    UsbError write(std::span<const std::uint8_t> data, std::chrono::milliseconds) override
    {
        return phone_->write(data);
    }

private:
    std::shared_ptr<SimulatedPhone> phone_;
};

} // namespace

std::shared_ptr<SimulatedPhone> SimulatedPhoneBus::plug(const PhoneSetup& setup)
{
    UsbPhoneInfo info;
    info.udid = setup.udid;
    info.productName = setup.productName;
    info.productId = setup.productId;
    info.isScreenCaptureMode = setup.startsInScreenCaptureMode;
    auto phone = std::make_shared<SimulatedPhone>(info, setup.behaviour, setup.video);
    std::lock_guard lock(mutex_);
    // Assignment rather than insertion: plugging a second phone with the same UDID replaces the
    // map's entry.
    phones_[setup.udid] = phone;
    return phone;
}

void SimulatedPhoneBus::unplug(const std::string& udid)
{
    std::shared_ptr<SimulatedPhone> phone;
    {
        std::lock_guard lock(mutex_);
        auto found = phones_.find(udid);
        if (found == phones_.end())
            return;
        // The copy keeps the phone alive after the erase, so that unplug() can run on it once the
        // lock is released. An unknown UDID has already returned without effect.
        phone = found->second;
        phones_.erase(found);
    }
    phone->unplug();
}

void SimulatedPhoneBus::setReenumerationDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    reenumerationDelay_ = delay;
}

std::shared_ptr<SimulatedPhone> SimulatedPhoneBus::find(const std::string& udid)
{
    std::lock_guard lock(mutex_);
    auto found = phones_.find(udid);
    return found == phones_.end() ? nullptr : found->second;
}

std::vector<UsbPhoneInfo> SimulatedPhoneBus::phones()
{
    // The pointers are copied under the lock and the phones questioned after it, so the bus lock
    // is not held during calls into a phone. A phone unplugged in between stays a valid object.
    std::vector<std::shared_ptr<SimulatedPhone>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [udid, phone] : phones_)
            all.push_back(phone);
    }
    std::vector<UsbPhoneInfo> present;
    for (const auto& phone : all)
        if (phone->isPresent())
            present.push_back(phone->info());
    return present;
}

UsbError SimulatedPhoneBus::setScreenCaptureMode(const std::string& udid, bool enabled)
{
    auto phone = find(udid);
    if (!phone || !phone->isPresent())
        return UsbError::NotFound;
    if (!phone->info().isAccessible)
        return UsbError::AccessDenied;
    // The delay is copied in a scope of its own because the lock must be gone before the loop
    // below: phones() takes the same non-recursive mutex.
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = reenumerationDelay_;
    }
    // The phone drops off the bus and comes back with the other configuration set.
    phone->reenumerate(enabled, delay);

    // As the real bus does: rescan until the phone is back, for a bounded time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The limit is tested before each 20 ms sleep, so the last scan may end slightly past five
    // seconds. Both the UDID and the mode must match, so a phone still in its old mode does not
    // count as back.
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const auto& info : phones())
            if (info.udid == udid && info.isScreenCaptureMode == enabled)
                return UsbError::None;
    }
    return UsbError::NotFound;
}

std::unique_ptr<UsbScreenChannel> SimulatedPhoneBus::openScreenChannel(const std::string& udid,
                                                                       UsbError& error)
{
    auto phone = find(udid);
    // `error` is set on every path: NotFound for an unknown UDID, otherwise what open() returned.
    // A failed open makes no channel and hence causes no close().
    error = phone ? phone->open() : UsbError::NotFound;
    if (error != UsbError::None)
        return nullptr;
    return std::make_unique<SimulatedScreenChannel>(phone);
}

UsbError SimulatedPhoneBus::restoreConfiguration(const std::string& udid)
{
    auto phone = find(udid);
    if (!phone || !phone->isPresent())
        return UsbError::NotFound;
    phone->countRestoredConfiguration();
    return UsbError::None;
}

} // namespace usbphone
