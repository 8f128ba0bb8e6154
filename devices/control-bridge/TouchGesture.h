#pragma once

#include <QJsonObject>
#include <QList>

// One finger's gesture, collected from "down" to "up", turned into what WebDriverAgent replays.
namespace TouchGesture {

// A finger position in points and the milliseconds since the "down".
struct Sample
{
    double x = 0;
    double y = 0;
    qint64 ms = 0;

    friend bool operator==(const Sample&, const Sample&) = default;
};

// Within this many points of the press, the finger held still: a tap, or a long press.
inline constexpr double kStillTolerance = 2.0;
// Positions the replayed path may stray from the real one, in points, at the same moment.
inline constexpr double kPathTolerance = 1.0;
// Moves WebDriverAgent is given for one gesture at most.
inline constexpr int kMaximumMoves = 48;

// The samples to replay: the first and last always, and between them the fewest that keep every
// dropped sample within `tolerance` points of where the replay is at that moment (positions
// interpolated in time, so both the path and its pace are kept); the tolerance grows until at
// most `maximumMoves` samples follow the first.
QList<Sample> thin(const QList<Sample>& samples, double tolerance = kPathTolerance,
                   int maximumMoves = kMaximumMoves);

// The W3C actions request (POST /session/{id}/actions) for `samples`, the first being the press
// and the last the release: a still finger is a tap held for its real time (a long press when
// held long), anything else the thinned path, each move lasting the time it really took.
QJsonObject pointerActions(const QList<Sample>& samples);

} // namespace TouchGesture
