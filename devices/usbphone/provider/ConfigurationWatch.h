#pragma once
#include "devices/usbphone/protocol/UsbPhoneBus.h"
#include "devices/usbphone/usbmuxd/UsbmuxdSituation.h"

#include <chrono>
#include <string>

namespace usbphone {

// Looks at the phone's active configuration for `duration` after our mode switch, every
// `interval`: whether something (usbmuxd) sets another configuration in our place. Returns
// early once the configuration has fallen back.
ConfigurationAfterSwitch watchConfigurationAfterSwitch(UsbPhoneBus& bus, const std::string& udid,
                                                       std::chrono::milliseconds duration,
                                                       std::chrono::milliseconds interval);

} // namespace usbphone
