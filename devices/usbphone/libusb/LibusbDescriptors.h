#pragma once
#include "devices/usbphone/libusb/ScreenCaptureInterface.h"

#include <libusb.h>

#include <optional>
#include <string>
#include <vector>

namespace usbphone {

// Read from libusb's copy of the descriptors (sysfs on Linux): no transfer, no open needed.
UsbConfigSummary summarizeConfiguration(const libusb_config_descriptor& config);
std::vector<UsbConfigSummary> allConfigurations(libusb_device* device);
std::optional<UsbConfigSummary> activeConfiguration(libusb_device* device);

// A string attribute of the device under /sys/bus/usb/devices ("serial", "product"), for
// devices whose node we may not open; empty when absent.
std::string sysfsAttribute(libusb_device* device, const char* attribute);

} // namespace usbphone
