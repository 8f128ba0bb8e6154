#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace usbphone {

inline constexpr std::uint16_t kAppleVendorId = 0x05AC;

// The UDID a phone goes by, from its USB serial: trailing NULs cut, and the 24-character
// serials of newer phones get the dash after 8 characters that the rest of the system shows.
std::string udidFromSerial(std::string_view serial);

// Apple's iOS devices that speak usbmux (and so the screen-capture configuration).
bool isIphone(std::uint16_t vendorId, std::uint16_t productId);

// The name of a USB device under /sys/bus/usb/devices: "<bus>-<port>.<port>…".
std::string sysfsDeviceName(std::uint8_t busNumber, std::span<const std::uint8_t> portNumbers);

} // namespace usbphone
