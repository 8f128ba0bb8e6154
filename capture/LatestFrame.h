#pragma once

#include "platform/gstreamer/VideoFrame.h"

#include <mutex>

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

    VideoFramePtr get() const
    {
        std::lock_guard lock(frameLock_);
        return latestFrame_;
    }

private:
    mutable std::mutex frameLock_;
    VideoFramePtr latestFrame_;
};
