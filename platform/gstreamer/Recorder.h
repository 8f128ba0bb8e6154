#pragma once

#include "devices/usbphone/protocol/AvSync.h"
#include "platform/gstreamer/GStreamer.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Writes a session's video into QuickTime files (.mov) in pipelines of its own, so that nothing
// it does (a full disk, a muxer error, a slow folder) ever holds up or stops the mirroring:
//
//   appsrc → h264parse → AVC → qtmux → filesink                                   compressed
//   appsrc → videoconvert → I420 → x264enc → h264parse → AVC → qtmux → filesink   raw video
//
// The muxer keeps room for its index at the start of the file and rewrites it there twice a
// second, so a file cut short by a crash or a kill plays up to its last half second; every frame
// is written as it comes (no muxer that waits for a whole group of pictures, as splitmuxsink
// does: a phone may send one key frame in minutes). A file that reaches `maxFileDuration` gives
// way to a new one at the next frame that can start a file, before that room runs out.
//
// A phone's sound joins as PCM through a second appsrc into the same muxer (QuickTime takes
// raw PCM as it is), placed on the picture's timeline through both clocks' arrival offsets
// (placeSound, soundFrameAt): one continuous track from the first picture, gaps filled with
// silence. The muxer takes no new track once it has written, so a file has sound when the
// phone's sound came before its first frame, or within `soundWait` of it: meanwhile the
// first frames wait (in memory, a few).
class Recorder
{
public:
    enum class Input
    {
        compressed, // H.264 access units (byte-stream or AVC), stored as they are
        rawVideo,   // any raw video, encoded here
    };

    enum class Sound
    {
        none,
        heard,
        expected,
    };

    struct Settings
    {
        Input input = Input::compressed;
        QString path; // the first file, already created (empty) by the caller
        // The next file's path when one is full, or empty to go on in the same file; called on
        // the thread that pushes.
        std::function<QString()> nextPath;
        // Called once, on a GStreamer thread, when the recording fails; the files written so far
        // stay readable. Must not call finish().
        std::function<void(const QString& message)> onFailure;
        GstClockTime indexUpdatePeriod = GST_SECOND / 2;
        // The phone's sound: none (video only), already heard (the file has a sound track), or
        // expected (the file waits for it up to soundWait of the picture's arrival times).
        Sound sound = Sound::none;
        GstClockTime soundWait = GST_SECOND / 2;
        GstClockTime maxFileDuration = GST_SECOND * 30 * 60;
    };

    // The pipeline plays, waiting for frames; null with the reason in `error` when it cannot
    // (an element missing). The file's own failures come later, through onFailure.
    static std::unique_ptr<Recorder> start(Settings settings, QString* error);
    // Finishes the file if finish() was not called.
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // One thread at a time (beside pushSound's: both take the recorder's lock, held only for
    // the push); never waits on the file. Takes a new reference to the sample's
    // buffer. Compressed frames wait at most `kMaxQueuedBytes`: past that the recording fails
    // rather than skip a frame the next ones need. Raw frames are copied (a device's memory is
    // never held) and only the newest waits while the encoder is busy.
    void push(GstSample* sample);
    // Any thread, beside push(); never waits on the file. S16LE stereo 48 kHz interleaved, with
    // the phone's time (kPhoneTimestampCaps) and arrival time (kMonotonicTimestampCaps) as
    // reference timestamps, as the video's frames carry them. Copied.
    void pushSound(GstSample* sample);
    // Not on the recorder's own threads, and not while push() runs: the muxer writes its final
    // index (5 s at most), then the pipelines stop. Frames pushed afterwards are dropped.
    void finish();
    bool hasFailed() const { return failed_.load(); }

    static constexpr std::uint64_t kMaxQueuedBytes = std::uint64_t{64} * 1024 * 1024;
    // Sound waiting for the file: 20 s of it; past that the recording fails, as for frames.
    static constexpr std::uint64_t kMaxQueuedSoundBytes = std::uint64_t{4} * 1024 * 1024;

private:
    struct Segment;
    Recorder() = default;
    std::unique_ptr<Segment> startSegment(const QString& path, bool withSound, QString* error);
    void pushVideo(GstSample* sample);
    void decideSound(bool withSound);
    void fail(const QString& message);

    Settings settings_;
    std::mutex mutex_; // push, pushSound and finish
    std::unique_ptr<Segment> current_;
    // The first file waits for sound: its path, and the frames that came meanwhile.
    QString pendingPath_;
    struct SampleUnref
    {
        void operator()(GstSample* sample) const { gst_sample_unref(sample); }
    };
    std::vector<std::unique_ptr<GstSample, SampleUnref>> pending_;
    bool heardSound_ = false;
    // Each stream's smallest arrival − phone time over a window.
    usbphone::SlidingMinimum videoOffset_{2'000'000'000};
    usbphone::SlidingMinimum soundOffset_{2'000'000'000};
    std::vector<std::thread> finishing_; // files being closed after a rollover
    std::atomic<bool> failed_{false};
    std::atomic<bool> finished_{false};
};
