#include "devices/usbphone/provider/FrameQueue.h"

namespace usbphone {

FrameArrival decideFrameArrival(const std::deque<WaitingFrame>& waiting,
                                const WaitingFrame& arriving, bool isWaitingForKeyFrame,
                                const FrameQueueLimits& limits)
{
    if (isWaitingForKeyFrame && !arriving.isKeyFrame)
        return {.dropOldest = 0, .appendsArriving = false, .waitsForKeyFrame = true};
    if (waiting.empty())
        return {};
    std::size_t bytes = arriving.bytes;
    for (const WaitingFrame& frame : waiting)
        bytes += frame.bytes;
    const bool isBehind =
        arriving.receivedNs - waiting.front().receivedNs > limits.maximumBacklogNs ||
        bytes > limits.maximumBytes;
    if (!isBehind)
        return {};
    // A key frame starts the picture anew: what waits before it is only late.
    if (arriving.isKeyFrame)
        return {.dropOldest = waiting.size(), .appendsArriving = true, .waitsForKeyFrame = false};
    // Skip to the newest waiting key frame past the oldest, when what follows it fits in the
    // bytes; else everything goes and the next key frame starts again.
    for (std::size_t index = waiting.size(); index-- > 1;) {
        if (!waiting[index].isKeyFrame)
            continue;
        std::size_t kept = arriving.bytes;
        for (std::size_t i = index; i < waiting.size(); ++i)
            kept += waiting[i].bytes;
        if (kept <= limits.maximumBytes)
            return {.dropOldest = index, .appendsArriving = true, .waitsForKeyFrame = false};
        break;
    }
    return {.dropOldest = waiting.size(), .appendsArriving = false, .waitsForKeyFrame = true};
}

} // namespace usbphone
