#pragma once

#include "platform/gstreamer/VideoFrame.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <mutex>

// Hands the newest frame of a capture session to the main thread. Frames pushed faster than
// the main thread takes them are coalesced: at most one delivery is pending at any time, and
// it always carries the newest frame: at most one frame waits for the window, behind no other.
// Pixels are never copied.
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

    // Any thread: frames pushed so far, and those replaced by a newer one before the main thread
    // took them (dropped on the way to the screen).
    std::uint64_t framesReceived() const { return received_.load(std::memory_order_relaxed); }
    std::uint64_t framesReplaced() const { return replaced_.load(std::memory_order_relaxed); }

Q_SIGNALS:
    // Main thread: latestFrame() has changed.
    void frameAvailable();

private:
    void deliver();

    std::mutex mutex_;
    VideoFramePtr pending_;
    bool deliveryQueued_ = false;
    VideoFramePtr delivered_; // main thread
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> replaced_{0};
};
