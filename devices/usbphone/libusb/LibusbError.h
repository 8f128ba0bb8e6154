#pragma once
#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <string>

namespace usbphone {

// A libusb return code (0 or a negative LIBUSB_ERROR_*) as the bus reports it.
UsbError usbErrorFromLibusb(int libusbError);

// The one line logged when another process holds the phone: what holds it and how to free it.
std::string busyExplanation(const std::string& udid);

const char* usbErrorName(UsbError error);

} // namespace usbphone
