/*
 * Works on a filtered copy of the listed devices, so the caller's list keeps its order, and
 * returns the first after sorting.
 */
#include "capture/CaptureDeviceSelector.h"

#include "protocol/DeviceOrder.h"

#include <algorithm>

namespace CaptureDeviceSelector {

std::optional<CaptureDeviceDescriptor> best(const std::vector<CaptureDeviceDescriptor>& devices)
{
    std::vector<CaptureDeviceDescriptor> candidates;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(candidates),
                 [](const CaptureDeviceDescriptor& d) { return d.isConnected && !d.isSuspended; });
    // Busy devices are ranked, not dropped: when no free one is left, decideConnection() still
    // gets one to report as busy.
    DeviceOrder::sort(candidates.begin(), candidates.end(), [](const CaptureDeviceDescriptor& d) {
        return DeviceOrder::Key{d.isInUseByAnotherApplication, d.name};
    });
    if (candidates.empty())
        return std::nullopt;
    return candidates.front();
}

} // namespace CaptureDeviceSelector
