/*
 * Keeps the newest move and the release in one slot each, beside a count of unacknowledged moves;
 * touch fills the slots and next empties them. An acknowledgement only lowers the count, so next
 * must be called afterwards to fetch whatever was waiting.
 */
#include "control/TouchFlow.h"

#include <algorithm>
#include <utility>

std::optional<ControlCommand> TouchFlow::touch(TouchPhase phase, quint16 x, quint16 y)
{
    switch (phase) {
    case TouchPhase::Down:
        reset();
        return ControlCommand::touch(TouchPhase::Down, x, y); // never counted as in flight
    case TouchPhase::Move:
        pendingMove_ = Point{x, y}; // replaces an unsent older one
        break;
    case TouchPhase::Up:
        pendingMove_ = Point{x, y};
        pendingTouchEnd_ = Point{x, y};
        break;
    }
    return next();
}

void TouchFlow::acknowledge()
{
    // A new Down zeroes the count while older moves may still be acknowledged; a negative count
    // would let a third move out.
    movesInFlight_ = std::max(0, movesInFlight_ - 1);
}

std::optional<ControlCommand> TouchFlow::next()
{
    if (movesInFlight_ >= kMaximumMovesInFlight)
        return std::nullopt;
    if (pendingMove_) {
        const Point point = *std::exchange(pendingMove_, std::nullopt);
        ++movesInFlight_;
        return ControlCommand::touch(TouchPhase::Move, point.x, point.y);
    }
    if (movesInFlight_ == 0 && pendingTouchEnd_) {
        const Point point = *std::exchange(pendingTouchEnd_, std::nullopt);
        return ControlCommand::touch(TouchPhase::Up, point.x, point.y);
    }
    return std::nullopt;
}

void TouchFlow::reset()
{
    movesInFlight_ = 0;
    pendingMove_.reset();
    pendingTouchEnd_.reset();
}
