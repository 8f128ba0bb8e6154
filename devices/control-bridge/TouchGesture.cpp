/*
 * Turns the recorded samples of one finger into a WebDriver pointer sequence: move to the press,
 * down, then a pause or a series of moves, then up. pointerActions() chooses between a still and a
 * moving finger and has thin() reduce a moving one. thin() marks the samples worth keeping through
 * keepSplits(), with a growing tolerance until few enough remain.
 */
#include "devices/control-bridge/TouchGesture.h"

#include <QJsonArray>

#include <cmath>

namespace TouchGesture {

namespace {

// How far `sample` is from where the straight, evenly paced move from `from` to `to` is at the
// sample's moment.
double synchronizedDistance(const Sample& sample, const Sample& from, const Sample& to)
{
    // Compares at the same moment, not just with the line. From (0, 0) at 0 ms to (10, 0) at 100
    // ms, a sample at (8, 0) at 50 ms is expected at (5, 0): its distance is 3 although it lies on
    // the path. With no time between the ends, `from` is the reference.
    const qint64 span = to.ms - from.ms;
    const double progress =
        span > 0 ? std::clamp(double(sample.ms - from.ms) / double(span), 0.0, 1.0) : 0.0;
    const double x = from.x + (to.x - from.x) * progress;
    const double y = from.y + (to.y - from.y) * progress;
    return std::hypot(sample.x - x, sample.y - y);
}

// Keeps the sample furthest from the straight move between `first` and `last`, then treats both
// halves alike until all are within tolerance. The caller must have marked the two ends. The split
// lies strictly between them, so the ranges shrink and the recursion ends.
void keepSplits(const QList<Sample>& samples, qsizetype first, qsizetype last, double tolerance,
                QList<bool>& kept)
{
    if (last - first < 2)
        return;
    double worst = -1;
    qsizetype worstIndex = -1;
    for (qsizetype i = first + 1; i < last; ++i) {
        const double distance = synchronizedDistance(samples[i], samples[first], samples[last]);
        if (distance > worst) {
            worst = distance;
            worstIndex = i;
        }
    }
    if (worst <= tolerance)
        return;
    kept[worstIndex] = true;
    keepSplits(samples, first, worstIndex, tolerance, kept);
    keepSplits(samples, worstIndex, last, tolerance, kept);
}

QJsonObject move(const Sample& sample, qint64 duration)
{
    return {{QStringLiteral("type"), QStringLiteral("pointerMove")},
            {QStringLiteral("duration"), duration},
            {QStringLiteral("x"), std::round(sample.x * 100) / 100},
            {QStringLiteral("y"), std::round(sample.y * 100) / 100}};
}

} // namespace

// `maximumMoves` must be at least 1: the first and last samples are always kept and already make
// one move.
QList<Sample> thin(const QList<Sample>& samples, double tolerance, int maximumMoves)
{
    if (samples.size() <= 2)
        return samples;
    for (;;) {
        QList<bool> kept(samples.size(), false);
        kept.first() = true;
        kept.last() = true;
        keepSplits(samples, 0, samples.size() - 1, tolerance, kept);
        QList<Sample> result;
        for (qsizetype i = 0; i < samples.size(); ++i) {
            if (kept[i])
                result.append(samples[i]);
        }
        if (result.size() - 1 <= maximumMoves)
            return result;
        // The floor of 0.5 lets a tolerance of 0 grow too; the default goes 1, 1.5, 2.25 and so
        // on.
        tolerance = std::max(tolerance * 1.5, 0.5);
    }
}

QJsonObject pointerActions(const QList<Sample>& samples)
{
    QJsonArray actions;
    if (!samples.isEmpty()) {
        const Sample& press = samples.first();
        // Every sample is compared with the press, not only the last, so a finger that leaves and
        // comes back counts as moving.
        bool isStill = true;
        for (const Sample& sample : samples)
            isStill =
                isStill && std::hypot(sample.x - press.x, sample.y - press.y) <= kStillTolerance;
        actions.append(move(press, 0));
        actions.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("pointerDown")},
                                   {QStringLiteral("button"), 0}});
        if (isStill) {
            actions.append(QJsonObject{
                {QStringLiteral("type"), QStringLiteral("pause")},
                {QStringLiteral("duration"), std::max<qint64>(0, samples.last().ms - press.ms)}});
        } else {
            // path[0] is the press, already sent, so moves start at 1. Samples kept at 0, 40 and
            // 100 ms give moves of 40 and 60 ms: dropped samples do not shorten the gesture. A
            // time that runs backwards counts as 0.
            const QList<Sample> path = thin(samples);
            for (qsizetype i = 1; i < path.size(); ++i)
                actions.append(move(path[i], std::max<qint64>(0, path[i].ms - path[i - 1].ms)));
        }
        actions.append(QJsonObject{{QStringLiteral("type"), QStringLiteral("pointerUp")},
                                   {QStringLiteral("button"), 0}});
    }
    const QJsonObject finger{
        {QStringLiteral("type"), QStringLiteral("pointer")},
        {QStringLiteral("id"), QStringLiteral("finger1")},
        {QStringLiteral("parameters"),
         QJsonObject{{QStringLiteral("pointerType"), QStringLiteral("touch")}}},
        {QStringLiteral("actions"), actions}};
    return {{QStringLiteral("actions"), QJsonArray{finger}}};
}

} // namespace TouchGesture
