#include "platform/gstreamer/FrameFeed.h"

#include <QMetaObject>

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

void FrameFeed::deliver()
{
    {
        std::lock_guard lock(mutex_);
        delivered_ = std::move(pending_);
        deliveryQueued_ = false;
    }
    if (delivered_)
        Q_EMIT frameAvailable();
}
