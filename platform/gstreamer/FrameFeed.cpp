#include "platform/gstreamer/FrameFeed.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

FrameFeed::FrameFeed(QObject* parent) : QObject(parent) {}

void FrameFeed::push(VideoFramePtr frame)
{
    bool queue = false;
    VideoFramePtr replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(pending_, std::move(frame));
        queue = !deliveryQueued_;
        deliveryQueued_ = true;
    }
    received_.fetch_add(1, std::memory_order_relaxed);
    if (replaced)
        replaced_.fetch_add(1, std::memory_order_relaxed);
    // The replaced frame (and its buffer) is released here, outside the lock.
    if (queue)
        QMetaObject::invokeMethod(this, &FrameFeed::deliver, Qt::QueuedConnection);
}

void FrameFeed::keepCopies()
{
    {
        std::lock_guard lock(mutex_);
        if (pending_)
            pending_ = pending_->detachedCopy();
    }
    // The delivered frame belongs to the main thread. Listeners are not told: the picture is
    // the same, and a window that has just cleared it must not get it back.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (delivered_)
                delivered_ = delivered_->detachedCopy();
        },
        Qt::QueuedConnection);
}

void FrameFeed::deliver()
{
    Q_ASSERT(QThread::currentThread() == thread());
    {
        std::lock_guard lock(mutex_);
        delivered_ = std::move(pending_);
        deliveryQueued_ = false;
    }
    if (delivered_)
        Q_EMIT frameAvailable();
}
