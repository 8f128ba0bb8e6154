#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// The health readout's figures, one second at a time: decoded frames received from the capture
// session and painted per second, frames dropped on the way (received, never painted), and how
// long a painted frame took from its source (a packet's last byte off USB, or the virtual phone's
// drawing) to the screen. Pure: the caller gives the clock and the session's count of received
// frames.
class PictureStats
{
public:
    struct Second
    {
        double seconds = 0;
        double receivedPerSecond = 0;
        double paintedPerSecond = 0;
        std::uint64_t dropped = 0;
        double latencyP50Ms = 0; // 0 without a painted frame of known source time
        double latencyP95Ms = 0;
        friend bool operator==(const Second&, const Second&) = default;
    };

    void start(std::int64_t nowNs, std::uint64_t framesReceived);
    // A new frame painted, `latencyNs` after its source time (none for a source without one,
    // a capture card).
    void framePainted(std::optional<std::int64_t> latencyNs);
    // The figures since the start or the previous call, which begins the next second.
    Second takeSecond(std::int64_t nowNs, std::uint64_t framesReceived);

    // The `zaderoviva.stats` log line and the overlay's text.
    static QString line(const Second& second);
    static QString overlay(const Second& second);

private:
    std::int64_t startNs_ = 0;
    std::uint64_t receivedAtStart_ = 0;
    std::uint64_t painted_ = 0;
    std::vector<double> latenciesMs_;
};
