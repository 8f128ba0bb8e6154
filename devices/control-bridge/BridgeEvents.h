#pragma once

#include <QString>

// What a backend tells the application, through the bridge's core.
class BridgeEvents
{
public:
    virtual ~BridgeEvents() = default;

    // One "move" was taken (each exactly once).
    virtual void touchAck() = 0;
    // A command was refused or could not be carried out; the channel stays usable.
    virtual void commandError(const QString& message) = 0;
    // The phone can no longer be driven: the user reads `message` and the core reaches for the
    // phone again a second later.
    virtual void lost(const QString& message) = 0;
};
