#pragma once

#include <cstddef>

namespace usbphone {

// What happens to a compressed frame that arrives while others wait for the streaming thread.
// H.264 frames depend on the ones before, so none is dropped alone: once the queue holds too many
// frames or too many bytes, it is emptied and the next key frame starts again. Bounded by bytes
// as well as by count, so that a phone sending huge frames cannot hold much of the memory.
struct FrameQueueLimits
{
    std::size_t maximumFrames = 30;
    std::size_t maximumBytes = std::size_t(64) << 20;
};

enum class FrameArrival
{
    Drop,            // waiting for a key frame, and this is not one
    Append,          // queue it
    ClearThenAppend, // the queue is full: empty it, this key frame starts again
    ClearThenWait,   // the queue is full: empty it, and drop until the next key frame
};

struct FrameQueueState
{
    std::size_t frames = 0;
    std::size_t bytes = 0;
    bool isWaitingForKeyFrame = true;
};

constexpr FrameArrival decideFrameArrival(const FrameQueueState& queue, std::size_t frameBytes,
                                          bool isKeyFrame, const FrameQueueLimits& limits = {})
{
    if (queue.isWaitingForKeyFrame && !isKeyFrame)
        return FrameArrival::Drop;
    const bool isFull =
        queue.frames >= limits.maximumFrames || queue.bytes + frameBytes > limits.maximumBytes;
    if (!isFull || queue.frames == 0)
        return FrameArrival::Append; // a lone frame is bounded by the largest message
    return isKeyFrame ? FrameArrival::ClearThenAppend : FrameArrival::ClearThenWait;
}

} // namespace usbphone
