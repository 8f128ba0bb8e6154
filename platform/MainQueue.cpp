#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace MainQueue {

void async(std::function<void()> task)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return; // the event loop is gone: nothing will run on the main thread any more
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void async(QObject* context, std::function<void()> task)
{
    QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void asyncAfter(QObject* context, std::chrono::milliseconds delay, std::function<void()> task)
{
    QTimer::singleShot(delay, context, std::move(task));
}

bool isMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace MainQueue
