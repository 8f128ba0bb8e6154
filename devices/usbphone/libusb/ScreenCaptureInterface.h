#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace usbphone {

// What matters of a configuration descriptor, without libusb's types, so that the choice of
// interface is a plain function of the descriptors.
struct UsbEndpointSummary
{
    std::uint8_t address = 0;    // bit 7 set: IN
    std::uint8_t attributes = 0; // low two bits: transfer type (2 = bulk)
};

struct UsbAltSettingSummary
{
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubclass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::vector<UsbEndpointSummary> endpoints;
};

struct UsbConfigSummary
{
    std::uint8_t value = 0; // bConfigurationValue
    std::vector<UsbAltSettingSummary> altSettings;
};

struct ScreenCaptureInterface
{
    std::uint8_t configuration = 0;
    std::uint8_t interfaceNumber = 0;
    std::uint8_t alternateSetting = 0;
    std::uint8_t bulkIn = 0;
    std::uint8_t bulkOut = 0;
    friend bool operator==(const ScreenCaptureInterface&, const ScreenCaptureInterface&) = default;
};

// The first vendor-specific interface of subclass 0x2A (protocol 0xFF) with one bulk IN and
// one bulk OUT endpoint, in the order the configurations are given.
std::optional<ScreenCaptureInterface>
findScreenCaptureInterface(std::span<const UsbConfigSummary> configurations);

// usbmuxd's interface (class 0xFF, subclass 0xFE, protocol 2): never claimed, detached or reset
// by us, so that usbmuxd keeps the phone beside us.
bool isUsbmuxInterface(const UsbAltSettingSummary& alt);

} // namespace usbphone
