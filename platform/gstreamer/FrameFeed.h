#pragma once

#include "platform/gstreamer/FrameScaler.h"
#include "platform/gstreamer/VideoFrame.h"

#include <QImage>
#include <QObject>
#include <QSize>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// Hands the newest frame of a capture session to the main thread. Frames pushed faster than
// the main thread takes them are coalesced: at most one delivery is pending at any time, and
// it always carries the newest frame: at most one frame waits for the window, behind no other.
// Frames' pixels are never copied.
//
// Once the window has said the size it shows the picture at, each frame is also scaled to it
// on the pushing thread (the decoder's, whose core has the frame in its caches), and the
// window's thread only draws the result.
class FrameFeed : public QObject
{
    Q_OBJECT
public:
    explicit FrameFeed(QObject* parent = nullptr);

    // Any thread.
    void push(VideoFramePtr frame);
    // Any thread, once the source has stopped: the frames held from now on are copies, so none
    // keeps the source's buffers (and the device's memory) alive. A listener that keeps a frame
    // of its own lets go of it when the session's state changes.
    void keepCopies();

    // Main thread: the newest frame delivered so far (empty before the first).
    VideoFramePtr latestFrame() const { return delivered_; }
    // Main thread: that frame scaled to the picture size asked when it was pushed (null when
    // none was asked). Its device pixel ratio is the one asked with the size.
    QImage latestPicture() const { return deliveredPicture_; }

    // Any thread: the size in device pixels, and their ratio, the frames are shown at from now
    // on; an empty size when none is shown (nothing is scaled then).
    void setPictureSize(QSize pixels, qreal devicePixelRatio);

    // Any thread: frames pushed so far, and those replaced by a newer one before the main thread
    // took them (dropped on the way to the screen).
    std::uint64_t framesReceived() const { return received_.load(std::memory_order_relaxed); }
    std::uint64_t framesReplaced() const { return replaced_.load(std::memory_order_relaxed); }

Q_SIGNALS:
    // Main thread: latestFrame() has changed.
    void frameAvailable();

private:
    void deliver();
    QImage scaled(const VideoFrame& frame, QSize pixels, qreal ratio);

    std::mutex mutex_;
    QSize pictureSize_;
    qreal pictureRatio_ = 1;
    VideoFramePtr pending_;
    QImage pendingPicture_;
    bool deliveryQueued_ = false;
    VideoFramePtr delivered_; // main thread
    QImage deliveredPicture_; // main thread
    // The pushing thread's scaler, and the pictures it writes into again once nobody else
    // holds them (one drawn, one pending, one being written).
    std::mutex scaleMutex_;
    PictureScaler scaler_;
    std::array<QImage, 3> spares_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> replaced_{0};
};
