/*
 * Turns a state into one line of text, with the device name or failure message in parentheses for
 * the kinds that carry one.
 */
#include "capture/MirrorState.h"

QString describe(const MirrorState& state)
{
    switch (state.kind) {
    case MirrorState::Kind::Searching:
        return QStringLiteral("searching");
    case MirrorState::Kind::PermissionDenied:
        return QStringLiteral("permissionDenied");
    case MirrorState::Kind::Connecting:
        return QStringLiteral("connecting(%1)").arg(state.text);
    case MirrorState::Kind::Mirroring:
        return QStringLiteral("mirroring(%1)").arg(state.text);
    case MirrorState::Kind::DeviceBusy:
        return QStringLiteral("deviceBusy(%1)").arg(state.text);
    case MirrorState::Kind::Failed:
        return QStringLiteral("failed(%1)").arg(state.text);
    }
    // Reached only when kind holds no listed enumerator.
    return {};
}
