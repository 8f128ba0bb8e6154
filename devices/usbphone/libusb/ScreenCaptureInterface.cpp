/*
 * Picks the screen-capture interface out of configuration summaries by its class triple and
 * endpoint layout, without touching the device. The result carries what is needed to select the
 * configuration, claim the interface and address both bulk pipes.
 */
#include "devices/usbphone/libusb/ScreenCaptureInterface.h"

namespace usbphone {

namespace {
constexpr std::uint8_t kVendorSpecificClass = 0xFF;
constexpr std::uint8_t kScreenCaptureSubclass = 0x2A;
constexpr std::uint8_t kScreenCaptureProtocol = 0xFF;
constexpr std::uint8_t kUsbmuxSubclass = 0xFE;
constexpr std::uint8_t kUsbmuxProtocol = 2;
constexpr std::uint8_t kEndpointDirectionIn = 0x80;
constexpr std::uint8_t kTransferTypeMask = 0x03;
constexpr std::uint8_t kTransferTypeBulk = 0x02;

std::optional<ScreenCaptureInterface> screenCaptureEndpoints(std::uint8_t configuration,
                                                             const UsbAltSettingSummary& alt)
{
    if (alt.interfaceClass != kVendorSpecificClass ||
        alt.interfaceSubclass != kScreenCaptureSubclass ||
        alt.interfaceProtocol != kScreenCaptureProtocol)
        return std::nullopt;
    std::optional<std::uint8_t> in;
    std::optional<std::uint8_t> out;
    for (const UsbEndpointSummary& endpoint : alt.endpoints) {
        // The low two bits hold the transfer type: 0x02 is bulk and goes on, 0x03 is interrupt and
        // is passed over without rejecting the setting.
        if ((endpoint.attributes & kTransferTypeMask) != kTransferTypeBulk)
            continue;
        // The top address bit gives the direction: 0x86 fills in, 0x05 fills out.
        auto& slot = (endpoint.address & kEndpointDirectionIn) ? in : out;
        if (slot)
            return std::nullopt; // more than one each way: not the layout we know how to drive
        slot = endpoint.address;
    }
    // A setting without endpoints, as alternate setting 0 may be, fails here and the search moves
    // on.
    if (!in || !out)
        return std::nullopt;
    return ScreenCaptureInterface{configuration, alt.interfaceNumber, alt.alternateSetting, *in,
                                  *out};
}
} // namespace

bool isUsbmuxInterface(const UsbAltSettingSummary& alt)
{
    // The class is the same as for screen capture, so subclass and protocol must tell the two
    // apart.
    return alt.interfaceClass == kVendorSpecificClass && alt.interfaceSubclass == kUsbmuxSubclass &&
           alt.interfaceProtocol == kUsbmuxProtocol;
}

std::optional<ScreenCaptureInterface>
findScreenCaptureInterface(std::span<const UsbConfigSummary> configurations)
{
    for (const UsbConfigSummary& config : configurations) {
        for (const UsbAltSettingSummary& alt : config.altSettings) {
            // The first match in list order wins; config.value is passed on because
            // libusb_set_configuration expects it, not a position.
            if (auto found = screenCaptureEndpoints(config.value, alt))
                return found;
        }
    }
    return std::nullopt;
}

} // namespace usbphone
