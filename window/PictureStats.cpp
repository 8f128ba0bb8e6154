/*
 * Counts painted frames and collects their latencies, then turns them into rates and percentiles
 * when a period is closed. start() must come first, as it sets the time and the received count
 * that takeSecond() subtracts.
 */
#include "window/PictureStats.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// Nearest-rank percentile, which reorders `values`: with 10 values, p = 95 gives rank ceil(9.5) =
// 10, so index 9, and p = 50 gives index 4.
double percentile(std::vector<double>& values, double p)
{
    if (values.empty())
        return 0;
    const auto rank = std::size_t(std::ceil(p / 100.0 * double(values.size())));
    const std::size_t index = std::min(values.size() - 1, rank > 0 ? rank - 1 : 0);
    std::nth_element(values.begin(), values.begin() + long(index), values.end());
    return values[index];
}

} // namespace

void PictureStats::start(std::int64_t nowNs, std::uint64_t framesReceived)
{
    startNs_ = nowNs;
    receivedAtStart_ = framesReceived;
    painted_ = 0;
    latenciesMs_.clear();
}

void PictureStats::framePainted(std::optional<std::int64_t> latencyNs)
{
    ++painted_;
    if (latencyNs)
        latenciesMs_.push_back(double(*latencyNs) / 1e6);
}

PictureStats::Second PictureStats::takeSecond(std::int64_t nowNs, std::uint64_t framesReceived)
{
    Second second;
    second.seconds = double(nowNs - startNs_) / 1e9;
    const std::uint64_t received = framesReceived - receivedAtStart_;
    if (second.seconds > 0) {
        second.receivedPerSecond = double(received) / second.seconds;
        second.paintedPerSecond = double(painted_) / second.seconds;
    }
    // A frame received before the period can be painted within it: 30 received and 31 painted give
    // 0 here, where the unsigned subtraction would wrap.
    second.dropped = received > painted_ ? received - painted_ : 0;
    second.latencyP50Ms = percentile(latenciesMs_, 50);
    second.latencyP95Ms = percentile(latenciesMs_, 95);
    // Clears the latencies, so it has to follow both percentiles.
    start(nowNs, framesReceived);
    return second;
}

QString PictureStats::line(const Second& second)
{
    return QStringLiteral("received=%1/s painted=%2/s dropped=%3 latency_p50=%4ms latency_p95=%5ms")
        .arg(second.receivedPerSecond, 0, 'f', 1)
        .arg(second.paintedPerSecond, 0, 'f', 1)
        .arg(second.dropped)
        .arg(second.latencyP50Ms, 0, 'f', 2)
        .arg(second.latencyP95Ms, 0, 'f', 2);
}

QString PictureStats::overlay(const Second& second)
{
    // The fixed locale writes 12,5 on any system, while line() keeps the point.
    const QLocale french(QLocale::French, QLocale::France);
    auto number = [&](double value) { return french.toString(value, 'f', 1); };
    return QStringLiteral(
               "reçues %1 i/s\naffichées %2 i/s\nperdues %3\nlatence p50 %4 ms · p95 %5 ms")
        .arg(number(second.receivedPerSecond), number(second.paintedPerSecond))
        .arg(second.dropped)
        .arg(number(second.latencyP50Ms), number(second.latencyP95Ms));
}
