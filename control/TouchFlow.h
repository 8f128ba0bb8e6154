#pragma once

#include "protocol/ControlCommand.h"

#include <QtGlobal>

#include <optional>

// The flow control of touches: at most two "move" commands unacknowledged, moves produced
// faster than they are acknowledged coalesced into the newest, and a release held back until
// every move before it is acknowledged. Pure: each step says which touch command to write now,
// if any (never more than one); the owner writes it, and calls only while the channel is ready,
// save `acknowledge`.
class TouchFlow
{
public:
    static constexpr int kMaximumMovesInFlight = 2;

    // A touch from the preview: "down" is written at once and starts afresh; "move" and "up"
    // wait their turn (an "up" goes first as a "move" to the same place).
    std::optional<ControlCommand> touch(TouchPhase phase, quint16 x, quint16 y);
    // One move acknowledged ("touchAck"), in any state of the channel; never below 0.
    void acknowledge();
    // The waiting move, else the held-back "up" once no move is in flight.
    std::optional<ControlCommand> next();
    // Forgets the gesture (the channel stopped).
    void reset();

    int movesInFlight() const { return movesInFlight_; }

private:
    struct Point
    {
        quint16 x = 0;
        quint16 y = 0;
    };

    int movesInFlight_ = 0;
    std::optional<Point> pendingMove_;
    std::optional<Point> pendingTouchEnd_;
};
