#include "platform/gstreamer/RecordingTimeline.h"

#include <algorithm>

std::int64_t RecordingTimeline::place(std::int64_t sourceNs)
{
    if (!origin_)
        origin_ = sourceNs;
    std::int64_t placed = std::max<std::int64_t>(sourceNs - *origin_, 0);
    if (last_)
        placed = std::max(placed, *last_ + kMinimumStepNs);
    last_ = placed;
    return placed;
}
