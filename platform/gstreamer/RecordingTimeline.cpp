/*
 * Turns capture times into file positions. Pictures get strictly rising nanoseconds counted from
 * the first frame; sound gets a frame number from the same zero, which placeSound then turns into
 * silence to add or frames to cut. Only place() keeps state between calls, so frames must reach it
 * in file order.
 */
#include "platform/gstreamer/RecordingTimeline.h"

#include <algorithm>

std::int64_t RecordingTimeline::place(std::int64_t sourceNs)
{
    if (!origin_)
        origin_ = sourceNs;
    std::int64_t placed = std::max<std::int64_t>(sourceNs - *origin_, 0);
    if (last_)
        placed = std::max(placed, *last_ + kMinimumStepNs);
    last_ = placed;
    return placed;
}

std::int64_t soundFrameAt(std::int64_t soundNs, std::int64_t soundOffsetNs,
                          std::int64_t videoOffsetNs, std::int64_t originNs)
{
    // Bounded (a day either way), so that a bogus time cannot overflow below.
    constexpr std::int64_t kLimitNs = std::int64_t{86'400} * 1'000'000'000;
    const std::int64_t fileNs =
        std::clamp(soundNs + soundOffsetNs - videoOffsetNs - originNs, -kLimitNs, kLimitNs);
    // Rounded to the nearest frame, below zero too.
    const std::int64_t scaled = fileNs * kSoundRate;
    // Half a second in nanoseconds, added away from zero since division truncates towards it: -0.6
    // frame becomes -1.1, then -1.
    const std::int64_t half = 500'000'000;
    return (scaled >= 0 ? scaled + half : scaled - half) / 1'000'000'000;
}

SoundPlacement placeSound(std::int64_t targetFrame, std::int64_t frames, std::int64_t writtenFrames,
                          std::int64_t toleranceFrames, std::int64_t maxSilenceFrames)
{
    const std::int64_t ahead = targetFrame - writtenFrames;
    const bool exact = writtenFrames == 0 || ahead > toleranceFrames || ahead < -toleranceFrames;
    if (!exact)
        return {};
    if (ahead > maxSilenceFrames)
        return {0, frames};
    if (ahead >= 0)
        return {ahead, 0};
    // With 1000 written and a target of 400, 600 frames overlap, so a chunk of 480 is skipped
    // whole.
    return {0, std::min(-ahead, frames)};
}
