#include "platform/gstreamer/FrameFeed.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

FrameFeed::FrameFeed(QObject* parent) : QObject(parent) {}

void FrameFeed::setPictureSize(QSize pixels, qreal devicePixelRatio)
{
    {
        std::lock_guard lock(mutex_);
        pictureSize_ = pixels;
        pictureRatio_ = devicePixelRatio;
    }
    if (pixels.isEmpty()) {
        std::lock_guard lock(scaleMutex_);
        scaler_.reset();
        spares_ = {};
    }
}

QImage FrameFeed::scaled(const VideoFrame& frame, QSize pixels, qreal ratio)
{
    std::lock_guard lock(scaleMutex_);
    // A spare that only this feed still holds is written over, not allocated again.
    QImage picture;
    for (QImage& spare : spares_) {
        if (!spare.isNull() && spare.isDetached() && spare.size() == pixels) {
            picture = std::exchange(spare, QImage());
            break;
        }
    }
    scaler_.scale(frame, pixels, ratio, picture);
    for (QImage& spare : spares_) {
        if (spare.isNull() || spare.isDetached()) {
            spare = picture;
            break;
        }
    }
    return picture;
}

void FrameFeed::push(VideoFramePtr frame)
{
    QSize pixels;
    qreal ratio = 1;
    {
        std::lock_guard lock(mutex_);
        pixels = pictureSize_;
        ratio = pictureRatio_;
    }
    QImage picture;
    if (frame && !pixels.isEmpty() && frame->width > 0 && frame->height > 0)
        picture = scaled(*frame, pixels, ratio);
    bool queue = false;
    VideoFramePtr replaced;
    QImage replacedPicture;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(pending_, std::move(frame));
        replacedPicture = std::exchange(pendingPicture_, std::move(picture));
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
        deliveredPicture_ = std::move(pendingPicture_);
        deliveryQueued_ = false;
    }
    if (delivered_)
        Q_EMIT frameAvailable();
}
