#pragma once

#include "capture/CaptureDeviceDescriptor.h"

#include <optional>
#include <vector>

namespace CaptureDeviceSelector {

// The device to mirror among `devices` (in the system's order): connected and not suspended;
// free ones before busy ones; then by name as a file browser orders names (case-insensitive,
// digit runs by value); equal ones keep their order.
std::optional<CaptureDeviceDescriptor> best(const std::vector<CaptureDeviceDescriptor>& devices);

// True when `l` orders strictly before `r` in that name ordering.
bool nameOrdersBefore(const QString& l, const QString& r);

} // namespace CaptureDeviceSelector
