#pragma once

#include "platform/gstreamer/FrameFeed.h"
#include "platform/gstreamer/VideoFrame.h"

#include <QString>

#include <gst/gst.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CaptureDeviceInput;

// Receives the session's video frames in the layout the device gives (I420, NV12, BGRA or BGRx),
// each a new reference to the decoded buffer, never a copy of the pixels.
class CaptureVideoDataOutput
{
public:
    using Delegate = std::function<void(const VideoFramePtr& frame)>;

    // Both are read when the output's session commits a configuration.
    void setAlwaysDiscardsLateVideoFrames(bool discard) { discardsLateFrames_ = discard; }
    bool alwaysDiscardsLateVideoFrames() const { return discardsLateFrames_; }
    // The delegate runs on the session's streaming thread, one frame after another: that thread
    // is the frame queue. `queueLabel` names the output's sink after it when it has one of its
    // own (an output that keeps every frame); one that discards late frames shares the preview's.
    void setSampleBufferDelegate(Delegate delegate, const QString& queueLabel);

private:
    friend class CaptureSession;
    bool discardsLateFrames_ = false;
    Delegate delegate_;
    QString queueLabel_;
};

// A capture session: one GStreamer pipeline, built when a configuration is committed:
// the input's element → videoconvert → its native layout → tee → one appsink for the preview
// feed and every output that discards late frames (the same frame to each), one for each other
// output, and the recording's.
class CaptureSession : public std::enable_shared_from_this<CaptureSession>
{
public:
    // Main thread (the preview feed lives there).
    static std::shared_ptr<CaptureSession> create();
    // Any thread. The pipeline stops before anything its threads use is released.
    ~CaptureSession();

    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // Main thread: the newest frame for the preview, coalesced, without copies.
    FrameFeed* previewFeed() const { return previewFeed_.get(); }

    // Any thread. Called on the main thread when the running pipeline fails (an ERROR on its
    // bus, or the end of the stream), once per run, with the error's message (empty if none).
    // A callback already under way when it is replaced still finishes.
    void setOnRuntimeError(std::function<void(const QString& message)> callback);

    // Configuration and running: from one thread at a time (the coordinator's session queue).
    void beginConfiguration();
    void commitConfiguration();
    // One input at a time, and it must give raw video.
    bool canAddInput(const CaptureDeviceInput& input) const;
    void addInput(std::shared_ptr<CaptureDeviceInput> input);
    void removeInput(const std::shared_ptr<CaptureDeviceInput>& input);
    const std::vector<std::shared_ptr<CaptureVideoDataOutput>>& outputs() const { return outputs_; }
    bool canAddOutput(const CaptureVideoDataOutput& output) const;
    void addOutput(std::shared_ptr<CaptureVideoDataOutput> output);
    // Where a recording takes the session's video: the device's compressed frames as it sent
    // them when its element has a compressed pad (kCompressedPadName), else the raw frames.
    // Called on the streaming thread with each sample; must never block. Read at commit.
    using RecordingTap = std::function<void(GstSample* sample, bool isCompressed)>;
    void setRecordingTap(RecordingTap tap);
    // Where a recording takes the device's sound, when its element has a sound pad
    // (kSoundPadName); as the tap above: streaming thread (another one), never blocks.
    using RecordingSoundTap = std::function<void(GstSample* sample)>;
    void setRecordingSoundTap(RecordingSoundTap tap);

    // Synchronous: returns once the pipeline plays (true) or has failed (false, with the reason
    // in `error`; the pipeline is stopped again and no runtime error is reported for it).
    bool startRunning(QString* error = nullptr);
    void stopRunning();
    // Any thread. False again once a runtime error has stopped the stream.
    bool isRunning() const;

private:
    struct Sink;
    struct Pipeline;
    CaptureSession();
    void stopPipeline();
    void tearDownPipeline();
    // The French reason when an element is missing (a plugin not installed), else empty.
    QString buildPipeline();
    void onStreamFailure(const QString& message);

    struct FeedDeleter
    {
        void operator()(FrameFeed* feed) const;
    };
    std::unique_ptr<FrameFeed, FeedDeleter> previewFeed_;
    std::function<void(const QString&)> onRuntimeError_; // under stateMutex_

    std::shared_ptr<CaptureDeviceInput> input_;
    std::vector<std::shared_ptr<CaptureVideoDataOutput>> outputs_;
    RecordingTap recordingTap_;
    RecordingSoundTap recordingSoundTap_;
    bool configurationChanged_ = false;
    QString configurationError_; // why the last configuration has no pipeline
    int configurationDepth_ = 0;
    std::unique_ptr<Pipeline> pipeline_;
    std::vector<std::unique_ptr<Sink>> sinks_;

    mutable std::mutex stateMutex_;
    bool starting_ = false;
    bool running_ = false;
    std::optional<QString> startFailure_;
    std::uint64_t generation_ = 0; // changes at every start and stop
};
