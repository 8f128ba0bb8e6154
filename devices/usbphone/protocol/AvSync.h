#pragma once
// Playing the phone's sound in time with its picture, as pure decisions: no clock is read, no
// sound is played; every call carries the monotonic times it needs.
//
// The phone stamps sound and picture on two clocks of different origins, so they are mapped,
// never compared: per stream, offset = the smallest (arrival − PTS) seen over a sliding window,
// the arrival of a sample that met no delay. A sound sample is heard at its PTS + the sound's
// offset + the delay the picture meets after that smallest arrival (its arrival jitter, its
// decoding), or later when the sound path needs longer. The sound output is one continuous
// timeline: drift, its own and the output's as measured, is taken up by resampling a little faster
// or slower, never by cutting or repeating blocks; forward gaps are filled with silence, bigger
// jumps restart the timeline, and sound that would be heard after its picture has gone is dropped
// and counted.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace usbphone {

// The minimum of values added over the last `windowNs` of their times.
class SlidingMinimum
{
public:
    explicit SlidingMinimum(std::int64_t windowNs) : windowNs_(windowNs) {}
    void add(std::int64_t atNs, std::int64_t value);
    std::optional<std::int64_t> minimum() const;
    void clear() { rising_.clear(); }

private:
    std::int64_t windowNs_;
    std::deque<std::pair<std::int64_t, std::int64_t>> rising_; // (time, value), values rising
};

struct AvSyncOptions
{
    // Short, so that a phone clock slower than ours (whose smallest delay is the oldest one)
    // misplaces its sound by little: 4 ms at 0.2 %; long enough for a hundred samples.
    std::int64_t offsetWindowNs = 2'000'000'000;
    // Between writing a sample to the sound output and hearing it: the pipeline's latency as
    // the sink reports it, and a margin for our own work.
    std::int64_t outputLatencyNs = 30'000'000;
    // How late a sound sample may arrive past its smallest delay and still be played in time.
    std::int64_t jitterAllowanceNs = 15'000'000;
    // Decoding and showing a picture after it arrived.
    std::int64_t videoDecodeNs = 5'000'000;
    // How far ahead of its picture the phone sends its sound.
    std::int64_t audioLeadNs = 0;
    // Errors beyond these are not bent away but cut: a gap ahead up to maxGapNs is filled with
    // silence; beyond it, or behind by more than jumpNs, the timeline restarts.
    std::int64_t gapNs = 20'000'000;
    std::int64_t jumpNs = 150'000'000;
    std::int64_t maxGapNs = 1'000'000'000;
    // Resampling correction per second of timing error, and its bound (0.5 %, inaudible).
    double gainPerSecond = 2.0;
    double maxCorrection = 0.005;
};

struct AudioChunkPlan
{
    bool play = true;               // false: too late for its picture, dropped
    bool restartsTimeline = false;  // the first, after a jump, or after running dry
    bool ranDry = false;            // the output had played everything written: an underrun
    std::int64_t silenceFrames = 0; // written before the chunk, for a gap in the phone's times
    double ratio = 1.0;             // output frames per phone frame
    std::int64_t heardAtNs = 0;     // when the chunk's first frame is heard
};

class AvSync
{
public:
    static constexpr double kRate = 48000.0;

    explicit AvSync(AvSyncOptions options = {});

    void videoArrived(std::int64_t ptsNs, std::int64_t arrivalNs);
    // Where the chunk of `frames` phone frames stamped `ptsNs`, read at `arrivalNs`, goes on
    // the output, decided at `nowNs`.
    AudioChunkPlan audioArrived(std::int64_t ptsNs, std::int64_t frames, std::int64_t arrivalNs,
                                std::int64_t nowNs);
    void setOutputLatency(std::int64_t ns) { options_.outputLatencyNs = ns; }
    // The output was found to play the timeline `lateByNs` later than planned (negative:
    // earlier), as measured at the sound server: what follows is planned from there.
    void outputMeasured(std::int64_t lateByNs);

    // How long after its smallest arrival delay a sound sample is heard.
    std::int64_t targetDelayNs() const;
    std::int64_t videoDelayNs() const { return std::int64_t(videoDelayNs_); }

private:
    std::int64_t restart(std::int64_t targetNs, std::int64_t nowNs);

    AvSyncOptions options_;
    SlidingMinimum audioOffset_;
    SlidingMinimum videoOffset_;
    double videoDelayNs_ = 0;
    bool hasVideo_ = false;
    bool anchored_ = false;
    double nextHeardNs_ = 0;    // when the next frame written is heard
    bool isCatchingUp_ = false; // the output was measured late: chunks go until it is on time
};

// Linear-interpolation resampling of interleaved S16 stereo by ratios near 1, continuous over
// chunks: the small, changing ratios of drift correction, not a change of rate.
class DriftResampler
{
public:
    // Appends the output for `input` at `ratio` output frames per input frame.
    void process(std::span<const std::int16_t> input, double ratio,
                 std::vector<std::int16_t>& output);
    void reset();

private:
    double position_ = 0; // of the next output frame, in input frames of the next chunk
    std::int16_t last_[2] = {0, 0};
    bool hasLast_ = false;
};

} // namespace usbphone
