/*
 * Turns what USB reports of a device into the forms used elsewhere: a UDID, a sysfs name, and
 * whether its ids are in the iPhone range. The functions keep no state.
 */
#include "devices/usbphone/libusb/UsbPhoneIdentity.h"

namespace usbphone {

namespace {
constexpr std::uint16_t kFirstIphoneProductId = 0x1290;
constexpr std::uint16_t kLastIphoneProductId = 0x12AF;
constexpr std::size_t kShortUdidLength = 24;
constexpr std::size_t kShortUdidDashAfter = 8;
} // namespace

std::string udidFromSerial(std::string_view serial)
{
    while (!serial.empty() && serial.back() == '\0')
        serial.remove_suffix(1);
    std::string udid(serial);
    // A serial of any other length passes through without a dash.
    if (udid.size() == kShortUdidLength)
        udid.insert(kShortUdidDashAfter, 1, '-');
    return udid;
}

bool isIphone(std::uint16_t vendorId, std::uint16_t productId)
{
    return vendorId == kAppleVendorId && productId >= kFirstIphoneProductId &&
           productId <= kLastIphoneProductId;
}

std::string sysfsDeviceName(std::uint8_t busNumber, std::span<const std::uint8_t> portNumbers)
{
    std::string name = std::to_string(busNumber);
    // Only the first port follows a dash: bus 1 with ports 2 and 4 gives "1-2.4".
    char separator = '-';
    for (std::uint8_t port : portNumbers) {
        name += separator;
        name += std::to_string(port);
        separator = '.';
    }
    return name;
}

} // namespace usbphone
