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
