#pragma once

#include "platform/gstreamer/GStreamer.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// Writes a session's video into QuickTime files (.mov) in a pipeline of its own, so that nothing
// it does (a full disk, a muxer error, a slow folder) ever holds up or stops the mirroring:
//
//   appsrc → h264parse → AVC → splitmuxsink (qtmux → filesink)                    compressed
//   appsrc → videoconvert → I420 → x264enc → h264parse → AVC → splitmuxsink        raw video
//
// The muxer writes its index at the start of the file and rewrites it twice a second, so a file
// cut short by a crash or a kill is readable up to its last half second. A new file is started
// before the space kept for that index runs out.
//
// The sound's PCM will join as a second appsrc into the same splitmuxsink (QuickTime takes raw
// PCM as it is), timed on the same origin.
class Recorder
{
public:
    enum class Input
    {
        compressed, // H.264 access units (byte-stream or AVC), stored as they are
        rawVideo,   // any raw video, encoded here
    };

    struct Settings
    {
        Input input = Input::compressed;
        QString path; // the first file, already created (empty) by the caller
        // The next file's path when one runs full, or empty to end there; on a GStreamer thread.
        std::function<QString()> nextPath;
        // Called once, on a GStreamer thread, when the recording fails; the files written so far
        // stay readable. Must not call finish().
        std::function<void(const QString& message)> onFailure;
        GstClockTime indexUpdatePeriod = GST_SECOND / 2;
        GstClockTime maxFileDuration = GST_SECOND * 3600;
    };

    // The pipeline plays, waiting for frames; null with the reason in `error` when it cannot
    // (an element missing, the file not opening).
    static std::unique_ptr<Recorder> start(Settings settings, QString* error);
    // Finishes the file if finish() was not called.
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Any thread, one at a time; never blocks. Takes a new reference to the sample's buffer.
    // Compressed frames wait at most `kMaxQueuedBytes`: past that the recording fails rather
    // than skip a frame the next ones need. Raw frames are copied (a device's memory is never
    // held) and only the newest waits while the encoder is busy.
    void push(GstSample* sample);
    // Any thread but the recorder's own: the muxer writes its final index (5 s at most), then
    // the pipeline stops. Frames pushed afterwards are dropped.
    void finish();
    bool hasFailed() const { return failed_.load(); }
    // Frames handed to the muxer's queue so far.
    std::uint64_t framesPushed() const { return framesPushed_.load(); }

    static constexpr std::uint64_t kMaxQueuedBytes = std::uint64_t{64} * 1024 * 1024;

private:
    Recorder() = default;
    QString build(); // the reason when an element is missing
    void fail(const QString& message);

    Settings settings_;
    gst::Ptr<GstElement> pipeline_;
    GstElement* source_ = nullptr; // the appsrc, in the pipeline
    std::atomic<bool> failed_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> framesPushed_{0};
    std::atomic<unsigned> fileCount_{0};
    struct State;
    std::unique_ptr<State> state_;
};
