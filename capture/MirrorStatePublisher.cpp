#include "capture/MirrorStatePublisher.h"

void MirrorStatePublisher::publish(const MirrorState& state,
                                   const std::optional<CaptureDeviceDescriptor>& device)
{
    // Handed on under the lock: recorded and handed on in the same order from every thread.
    std::lock_guard lock(mutex_);
    lastPublished_ = state;
    post_(state, device);
}

MirrorState MirrorStatePublisher::lastPublished() const
{
    std::lock_guard lock(mutex_);
    return lastPublished_;
}
