#pragma once

#include "capture/CaptureDeviceDescriptor.h"

#include <optional>
#include <vector>

namespace CaptureDeviceSelector {

// The device to mirror among `devices` (in the system's order): connected and not suspended,
// first in the device order (protocol/DeviceOrder.h: free before busy, then by name).
std::optional<CaptureDeviceDescriptor> best(const std::vector<CaptureDeviceDescriptor>& devices);

} // namespace CaptureDeviceSelector
