#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace usbphone {

enum class UsbError
{
    None,
    NotFound,
    AccessDenied,
    Busy,
    Timeout,
    Disconnected,
    Io
};

struct UsbPhoneInfo
{
    std::string udid;        // from the USB serial: trailing NULs cut; 24 chars -> dash after 8
    std::string productName; // the USB product string ("iPhone")
    std::uint16_t productId = 0;
    bool isScreenCaptureMode = false; // the active configuration holds the 0xFF/0x2A/0xFF interface
    bool isAccessible = true;         // false when the device node cannot be opened (permissions)
};

// One opened screen-capture interface: bulk IN and bulk OUT. Destroying it releases the
// interface (it does not switch the mode back; see UsbPhoneBus::setScreenCaptureMode).
class UsbScreenChannel
{
public:
    virtual ~UsbScreenChannel() = default;
    // One bulk IN transfer into `buffer` (up to buffer.size() bytes); `received` set on success.
    virtual UsbError read(std::span<std::uint8_t> buffer, std::size_t& received,
                          std::chrono::milliseconds timeout) = 0;
    // The whole of `data` on bulk OUT.
    virtual UsbError write(std::span<const std::uint8_t> data,
                           std::chrono::milliseconds timeout) = 0;
};

// Announces changes of a bus's phones until destroyed.
class PhoneChangeWatch
{
public:
    virtual ~PhoneChangeWatch() = default;
};
struct PhoneChangeWatching
{
    std::vector<std::unique_ptr<PhoneChangeWatch>> watches;
    // Every change is announced: nobody needs to look at the bus again now and then.
    bool isComplete = false;
};

// The phones on a bus: the real one (libusb) or a simulator.
class UsbPhoneBus
{
public:
    virtual ~UsbPhoneBus() = default;
    virtual std::vector<UsbPhoneInfo> phones() = 0;
    // Vendor control transfer (0x40, 0x52, 0, wIndex 2 to enable, 0 to disable); the phone
    // re-enumerates; returns once it is found again by its serial (bounded rescans, ~5 s) or fails.
    virtual UsbError setScreenCaptureMode(const std::string& udid, bool enabled) = 0;
    // Detach kernel drivers, set the configuration holding the 0x2A interface, claim it, select
    // its alternate setting, clear halt on both endpoints. On failure returns null and sets error
    // (Busy when another process holds the interface/configuration, AccessDenied for permissions).
    virtual std::unique_ptr<UsbScreenChannel> openScreenChannel(const std::string& udid,
                                                                UsbError& error) = 0;
    // Puts back the configuration the system had before openScreenChannel (so usbmuxd works again).
    virtual UsbError restoreConfiguration(const std::string& udid) = 0;
    // Calls `onChange`, on any thread, when the phones may have changed. A bus that cannot tell
    // gives no watch: its users call phones() again now and then.
    // A sink: the buses that watch move it into their watch.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    virtual PhoneChangeWatching watchPhoneChanges(std::function<void()> onChange)
    {
        (void)onChange;
        return {};
    }
};

} // namespace usbphone
