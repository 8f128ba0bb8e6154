#pragma once

#include "capture/CaptureDeviceDescriptor.h"
#include "capture/MirrorState.h"

#include <vector>

// What one connection attempt does, decided from what is held and what is listed.
struct ConnectionDecision
{
    enum class Action
    {
        keep,              // the held device runs and was announced: nothing to do
        announceMirroring, // the held device runs, but something else was published since
        search,            // nothing to mirror: stop what is held, publish searching
        reportBusy,        // the best device is held by another application: stop, say so
        connect,           // (re)connect `device`: publish connecting, stop, open it, start
    };

    Action action = Action::search;
    CaptureDeviceDescriptor device; // the chosen device; empty for `search`

    friend bool operator==(const ConnectionDecision&, const ConnectionDecision&) = default;
};

// `devices` in the system's order; `heldDeviceID` the device our session holds (empty: none),
// `isRunning` whether it streams, `lastPublished` the state the listener was given last.
ConnectionDecision decideConnection(const std::vector<CaptureDeviceDescriptor>& devices,
                                    const QString& heldDeviceID, bool isRunning,
                                    const MirrorState& lastPublished);
