/*
 * Turns libusb's configuration descriptors into plain summaries that outlive them, and reads a
 * device's text attributes from sysfs. The two functions taking a device fetch raw descriptors,
 * pass them through the same conversion and free them on return. Failures show up as missing
 * entries or empty results, with no error code.
 */
#include "devices/usbphone/libusb/LibusbDescriptors.h"

#include "devices/usbphone/libusb/LibusbHandles.h"
#include "devices/usbphone/libusb/UsbPhoneIdentity.h"

#include <array>
#include <fstream>

namespace usbphone {

UsbConfigSummary summarizeConfiguration(const libusb_config_descriptor& config)
{
    UsbConfigSummary summary;
    summary.value = config.bConfigurationValue;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        // Alternate settings end up in one flat list, so an interface with settings 0 and 1 gives
        // two entries with the same interfaceNumber; per-interface work must skip repeats.
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            UsbAltSettingSummary altSummary;
            altSummary.interfaceNumber = alt.bInterfaceNumber;
            altSummary.alternateSetting = alt.bAlternateSetting;
            altSummary.interfaceClass = alt.bInterfaceClass;
            altSummary.interfaceSubclass = alt.bInterfaceSubClass;
            altSummary.interfaceProtocol = alt.bInterfaceProtocol;
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                altSummary.endpoints.push_back(
                    {alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
            summary.altSettings.push_back(std::move(altSummary));
        }
    }
    return summary;
}

std::vector<UsbConfigSummary> allConfigurations(libusb_device* device)
{
    std::vector<UsbConfigSummary> configurations;
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0)
        return configurations;
    for (std::uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
        libusb_config_descriptor* raw = nullptr;
        // An unreadable configuration is left out, so a position in the result need not equal the
        // descriptor index; identify a configuration by its value.
        if (libusb_get_config_descriptor(device, index, &raw) != 0)
            continue;
        LibusbConfigPtr config(raw);
        configurations.push_back(summarizeConfiguration(*config));
    }
    return configurations;
}

std::optional<UsbConfigSummary> activeConfiguration(libusb_device* device)
{
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) != 0)
        return std::nullopt;
    LibusbConfigPtr config(raw);
    return summarizeConfiguration(*config);
}

std::string sysfsAttribute(libusb_device* device, const char* attribute)
{
    std::array<std::uint8_t, 8> ports{};
    // A root hub has no port numbers and gives 0, and a path too long for the array gives a
    // negative error; both end as an empty string.
    const int depth = libusb_get_port_numbers(device, ports.data(), ports.size());
    if (depth <= 0)
        return {};
    const std::string path =
        "/sys/bus/usb/devices/" +
        sysfsDeviceName(libusb_get_bus_number(device),
                        std::span(ports.data(), static_cast<std::size_t>(depth))) +
        "/" + attribute;
    std::ifstream file(path);
    std::string value;
    // Takes the first line without its newline; if the file did not open, value stays empty.
    std::getline(file, value);
    return value;
}

} // namespace usbphone
