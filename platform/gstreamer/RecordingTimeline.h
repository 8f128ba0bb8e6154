#pragma once

#include <cstdint>
#include <optional>

// The times a recording gives its frames: each source time minus the first frame's, so the file
// starts at zero, and always later than the frame before (a muxer refuses time going back, and
// two frames at one time): a time at or before the previous one becomes 1 µs after it.
class RecordingTimeline
{
public:
    static constexpr std::int64_t kMinimumStepNs = 1000;

    // The file's time for a frame taken at `sourceNs`.
    std::int64_t place(std::int64_t sourceNs);
    // The last time given, if any.
    std::optional<std::int64_t> last() const { return last_; }
    // The source time the file starts at: its first frame's.
    std::optional<std::int64_t> origin() const { return origin_; }

private:
    std::optional<std::int64_t> origin_;
    std::optional<std::int64_t> last_;
};

// Whether a compressed frame goes into the recording: nothing before the first key frame,
// which the frames after it need in order to be decoded.
inline bool recordsCompressedFrame(bool isKeyFrame, bool hasKeyFrame)
{
    return isKeyFrame || hasKeyFrame;
}

// Whether the recording moves on to a new file before this frame: once the file holds
// `maxDurationNs`, at a frame that can start one (a key frame; any raw picture, which the new
// file's encoder makes one). A phone that sends no key frame keeps its file, whose index then
// outgrows the space kept for it and goes to the end of the file when it is finished.
inline bool rollsOver(std::optional<std::int64_t> lastPlacedNs, std::int64_t maxDurationNs,
                      bool canStartFile)
{
    return canStartFile && lastPlacedNs && *lastPlacedNs >= maxDurationNs;
}

// The phone's sound in a file: 48 kHz frames after the picture's first frame. The phone stamps
// sound and picture on clocks of different origins; both are mapped onto the arrival times
// (per stream, the smallest arrival − time over a window: the sample that met no delay; for a
// chunk of sound, the time of its end, when it was sent), so a sound's time on the picture's
// clock is its own + its offset − the picture's offset.
inline constexpr std::int64_t kSoundRate = 48000;

// The frame of the file's sound at the picture's time `videoNs` (on the picture's clock, whose
// first frame is at `originNs`), rounded to the nearest.
std::int64_t soundFrameAt(std::int64_t soundNs, std::int64_t soundOffsetNs,
                          std::int64_t videoOffsetNs, std::int64_t originNs);

// What becomes of a chunk of sound whose first frame belongs at `targetFrame` of the file, when
// `writtenFrames` are already there: the file's sound is one continuous stream, so a chunk
// within `toleranceFrames` of its place follows on as it is (the clocks' jitter and drift);
// further ahead, the gap is filled with silence (up to `maxSilenceFrames`, beyond which the
// chunk is dropped as a bogus time); behind, its frames already covered are cut. At the start
// of the file the chunk is placed exactly: sound before the first picture is not written.
struct SoundPlacement
{
    std::int64_t silenceFrames = 0; // written before the chunk
    std::int64_t skipFrames = 0;    // of the chunk's start, not written (all: nothing written)
    friend bool operator==(const SoundPlacement&, const SoundPlacement&) = default;
};
SoundPlacement placeSound(std::int64_t targetFrame, std::int64_t frames, std::int64_t writtenFrames,
                          std::int64_t toleranceFrames, std::int64_t maxSilenceFrames);
