#include "platform/gstreamer/FrameFeed.h"

#include <QMetaObject>
#include <QThread>

FrameFeed::FrameFeed(QObject* parent) : QObject(parent) {}

void FrameFeed::push(VideoFramePtr frame)
{
    bool queue = false;
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(frame);
        queue = !deliveryQueued_;
        deliveryQueued_ = true;
    }
    if (queue)
        QMetaObject::invokeMethod(this, &FrameFeed::deliver, Qt::QueuedConnection);
}

void FrameFeed::keepCopies()
{
    bool queue = false;
    {
        std::lock_guard lock(mutex_);
        if (pending_)
            pending_ = pending_->detachedCopy();
        else
            copyDelivered_ = true; // delivered_ belongs to the main thread
        queue = !deliveryQueued_;
        deliveryQueued_ = true;
    }
    if (queue)
        QMetaObject::invokeMethod(this, &FrameFeed::deliver, Qt::QueuedConnection);
}

void FrameFeed::deliver()
{
    Q_ASSERT(QThread::currentThread() == thread());
    {
        std::lock_guard lock(mutex_);
        if (pending_)
            delivered_ = std::move(pending_);
        else if (copyDelivered_ && delivered_)
            delivered_ = delivered_->detachedCopy();
        copyDelivered_ = false;
        deliveryQueued_ = false;
    }
    if (delivered_)
        Q_EMIT frameAvailable();
}
