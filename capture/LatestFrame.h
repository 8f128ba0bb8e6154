#pragma once

#include "platform/gstreamer/VideoFrame.h"

#include <mutex>
#include <utility>

// The newest video frame, guarded by its lock. The frame callback swaps one reference under
// the lock; readers copy one reference. Nothing else happens under the lock.
class LatestFrame
{
public:
    void replace(VideoFramePtr frame)
    {
        VideoFramePtr previous;
        {
            std::lock_guard lock(frameLock_);
            previous = std::exchange(latestFrame_, std::move(frame));
        }
        // The previous frame (and its buffer) is released outside the lock.
    }

    // Once the session has stopped: the frame kept from now on is a copy, so it holds none of
    // the device's memory (a phone's shared area stays mapped, and its blocks held, while one of
    // its buffers lives). Only screenshots need the newest frame afterwards.
    void keepCopy()
    {
        const VideoFramePtr held = get();
        if (!held)
            return;
        VideoFramePtr copy = held->detachedCopy(); // outside the lock
        VideoFramePtr previous;
        {
            std::lock_guard lock(frameLock_);
            if (latestFrame_ == held)
                previous = std::exchange(latestFrame_, std::move(copy));
        }
    }

    VideoFramePtr get() const
    {
        std::lock_guard lock(frameLock_);
        return latestFrame_;
    }

private:
    mutable std::mutex frameLock_;
    VideoFramePtr latestFrame_;
};
