#include "devices/usbphone/protocol/AvSync.h"

#include <algorithm>
#include <cmath>

namespace usbphone {

namespace {
// How quickly the picture's delay estimate follows its arrivals (about 20 frames).
constexpr double kVideoDelaySmoothing = 0.05;

// Times beyond a century either way are clamped, so that differences of them cannot overflow.
constexpr std::int64_t kMaxTimeNs = std::int64_t{1} << 61;
std::int64_t bounded(std::int64_t ns)
{
    return std::clamp(ns, -kMaxTimeNs, kMaxTimeNs);
}

std::int64_t framesToNs(double frames)
{
    return std::llround(frames * 1e9 / AvSync::kRate);
}
} // namespace

void SlidingMinimum::add(std::int64_t atNs, std::int64_t value)
{
    while (!rising_.empty() && rising_.back().second >= value)
        rising_.pop_back();
    rising_.emplace_back(atNs, value);
    while (rising_.front().first < atNs - windowNs_)
        rising_.pop_front();
}

std::optional<std::int64_t> SlidingMinimum::minimum() const
{
    if (rising_.empty())
        return std::nullopt;
    return rising_.front().second;
}

AvSync::AvSync(AvSyncOptions options)
    : options_(options), audioOffset_(options.offsetWindowNs), videoOffset_(options.offsetWindowNs)
{
}

void AvSync::videoArrived(std::int64_t ptsNs, std::int64_t arrivalNs)
{
    ptsNs = bounded(ptsNs);
    videoOffset_.add(arrivalNs, arrivalNs - ptsNs);
    const double jitter = double(arrivalNs - ptsNs - *videoOffset_.minimum());
    videoDelayNs_ =
        hasVideo_ ? videoDelayNs_ + kVideoDelaySmoothing * (jitter - videoDelayNs_) : jitter;
    hasVideo_ = true;
}

std::int64_t AvSync::targetDelayNs() const
{
    const std::int64_t picture =
        (hasVideo_ ? std::int64_t(videoDelayNs_) + options_.videoDecodeNs : 0) +
        options_.audioLeadNs;
    return std::max(picture, options_.outputLatencyNs + options_.jitterAllowanceNs);
}

std::int64_t AvSync::restart(std::int64_t targetNs, std::int64_t nowNs)
{
    anchored_ = true;
    nextHeardNs_ = double(std::max(targetNs, nowNs + options_.outputLatencyNs));
    return std::int64_t(nextHeardNs_);
}

void AvSync::outputMeasured(std::int64_t lateByNs)
{
    if (!anchored_)
        return;
    nextHeardNs_ += double(bounded(lateByNs));
    // Late by more than a gap: resampling would take many seconds to make it up, heard all the
    // while out of step with the picture; dropping a few chunks makes it up at once.
    isCatchingUp_ = lateByNs > options_.gapNs;
}

AudioChunkPlan AvSync::audioArrived(std::int64_t ptsNs, std::int64_t frames, std::int64_t arrivalNs,
                                    std::int64_t nowNs)
{
    // Times that jump by more than a gap start a new epoch: the old offsets say nothing of it.
    if (const auto offset = audioOffset_.minimum();
        offset && std::abs(arrivalNs - ptsNs - *offset) > options_.maxGapNs)
        audioOffset_.clear();
    audioOffset_.add(arrivalNs, arrivalNs - ptsNs);
    const std::int64_t targetNs = ptsNs + *audioOffset_.minimum() + targetDelayNs();
    const std::int64_t durationNs = framesToNs(double(frames));
    const std::int64_t earliestNs = nowNs + options_.outputLatencyNs;

    AudioChunkPlan plan;
    if (anchored_ && nextHeardNs_ < double(nowNs)) {
        // Everything written has been played: the output ran dry.
        plan.ranDry = true;
        anchored_ = false;
    }
    if (!anchored_) {
        if (targetNs + durationNs < earliestNs) {
            plan.play = false; // its picture has gone by the time it could be heard
            return plan;
        }
        plan.restartsTimeline = true;
        restart(targetNs, nowNs);
    } else {
        const double errorNs = double(targetNs) - nextHeardNs_;
        if (errorNs > double(options_.gapNs) && errorNs <= double(options_.maxGapNs)) {
            plan.silenceFrames = std::llround(errorNs * kRate / 1e9);
            nextHeardNs_ += double(framesToNs(double(plan.silenceFrames)));
        } else if (errorNs > double(options_.maxGapNs)) {
            plan.restartsTimeline = true;
            restart(targetNs, nowNs);
        } else if (errorNs < -double(isCatchingUp_ ? options_.gapNs : options_.jumpNs)) {
            // The output is far behind the picture: this chunk is dropped to catch up.
            plan.play = false;
            return plan;
        } else {
            isCatchingUp_ = false;
            // Positive: the output is ahead of the sound's time, so it is stretched.
            plan.ratio = 1.0 + std::clamp(errorNs / 1e9 * options_.gainPerSecond,
                                          -options_.maxCorrection, options_.maxCorrection);
        }
    }
    plan.heardAtNs = std::int64_t(nextHeardNs_);
    nextHeardNs_ += double(frames) * plan.ratio * 1e9 / kRate;
    return plan;
}

void DriftResampler::process(std::span<const std::int16_t> input, double ratio,
                             std::vector<std::int16_t>& output)
{
    const std::size_t frames = input.size() / 2;
    if (frames == 0)
        return;
    if (!hasLast_) {
        last_[0] = input[0];
        last_[1] = input[1];
        hasLast_ = true;
    }
    const double step = 1.0 / ratio;
    const auto sample = [&](std::ptrdiff_t frame, int channel) {
        return frame < 0 ? double(last_[channel]) : double(input[std::size_t(frame) * 2 + channel]);
    };
    output.reserve(output.size() + std::size_t(double(frames) * ratio) + 4);
    // Each output frame lies between input frames i and i + 1 (i = -1: the last of the
    // previous chunk).
    while (position_ < double(frames - 1)) {
        const double floorPosition = std::floor(position_);
        const auto i = std::ptrdiff_t(floorPosition);
        const double fraction = position_ - floorPosition;
        for (int channel = 0; channel < 2; ++channel) {
            const double value =
                sample(i, channel) + (sample(i + 1, channel) - sample(i, channel)) * fraction;
            output.push_back(std::int16_t(std::lround(std::clamp(value, -32768.0, 32767.0))));
        }
        position_ += step;
    }
    position_ -= double(frames);
    last_[0] = input[(frames - 1) * 2];
    last_[1] = input[(frames - 1) * 2 + 1];
}

void DriftResampler::reset()
{
    position_ = 0;
    hasLast_ = false;
}

} // namespace usbphone
