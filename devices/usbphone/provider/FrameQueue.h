#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace usbphone {

// What waits between the phone and the decoder. The phone sends one frame per NEED, so frames
// only pile up when decoding falls behind; then the picture must jump to the present rather
// than trail it. H.264 frames depend on the ones before: a frame is never dropped alone, only
// everything up to a key frame.
struct FrameQueueLimits
{
    // Once the oldest waiting frame arrived more than this before the arriving one, the decoder
    // is behind and the queue skips to a key frame. 50 ms, three frame intervals at 60 frames a
    // second: as much as a frame interval of decoding work (a frame decodes in about a third of
    // one), and more than one slow frame (a key frame) takes, which must not cost a skip and the
    // frozen picture until the next key frame.
    std::int64_t maximumBacklogNs = 50'000'000;
    // Whatever the time, so much compressed data never waits: a phone that ignores NEED and
    // sends huge frames cannot hold much of the memory. A lone frame is bounded by the largest
    // message instead.
    std::size_t maximumBytes = std::size_t(64) << 20;
};

struct WaitingFrame
{
    std::size_t bytes = 0;
    bool isKeyFrame = false;
    std::int64_t receivedNs = 0; // CLOCK_MONOTONIC
};

struct FrameArrival
{
    std::size_t dropOldest = 0;    // waiting frames dropped, oldest first
    bool appendsArriving = true;   // the arriving frame waits for the decoder
    bool waitsForKeyFrame = false; // from now on deltas are dropped until a key frame comes
    friend bool operator==(const FrameArrival&, const FrameArrival&) = default;
};

// `waiting`: the frames the decoder has not taken yet, oldest first. `isWaitingForKeyFrame`: no
// key frame has come since the start or the last skip (nothing waits then).
FrameArrival decideFrameArrival(const std::deque<WaitingFrame>& waiting,
                                const WaitingFrame& arriving, bool isWaitingForKeyFrame,
                                const FrameQueueLimits& limits = {});

} // namespace usbphone
