#pragma once

#include "capture/CaptureDeviceDescriptor.h"
#include "capture/MirrorState.h"

#include <functional>
#include <mutex>
#include <optional>

// Publishes states from any thread and remembers the last one. The states are handed on in the
// order they are recorded, so the last one handed on is always the one remembered: a rule that
// looks at the last state sees what the listener was given last.
class MirrorStatePublisher
{
public:
    // `post` hands a state on (to the main thread), with the device it is about when it is a
    // `mirroring` state; states handed on from one thread must be delivered in that order.
    using Post =
        std::function<void(const MirrorState&, const std::optional<CaptureDeviceDescriptor>&)>;

    explicit MirrorStatePublisher(Post post) : post_(std::move(post)) {}

    // Any thread.
    void publish(const MirrorState& state,
                 const std::optional<CaptureDeviceDescriptor>& device = std::nullopt);
    MirrorState lastPublished() const;

private:
    const Post post_;
    mutable std::mutex mutex_;
    MirrorState lastPublished_;
};
