#include "capture/ConnectionDecision.h"

#include "capture/CaptureDeviceSelector.h"

ConnectionDecision decideConnection(const std::vector<CaptureDeviceDescriptor>& devices,
                                    const QString& heldDeviceID, bool isRunning,
                                    const MirrorState& lastPublished)
{
    using Action = ConnectionDecision::Action;
    const std::optional<CaptureDeviceDescriptor> best = CaptureDeviceSelector::best(devices);
    if (!best)
        return {Action::search, {}};
    if (!heldDeviceID.isEmpty() && heldDeviceID == best->id && isRunning) {
        // Steady mirroring publishes nothing, unless something else was published since the
        // connection (start() announces `searching` even when a device notification has
        // already connected the phone; a runtime error of an earlier run says `failed`): the
        // window would otherwise keep saying so over a running phone.
        if (lastPublished == MirrorState::mirroring(best->name))
            return {Action::keep, *best};
        return {Action::announceMirroring, *best};
    }
    if (best->isInUseByAnotherApplication)
        return {Action::reportBusy, *best};
    return {Action::connect, *best};
}
