#pragma once

#include <chrono>
#include <functional>

class QObject;

// The main queue is the Qt event loop of the application's main thread.
namespace MainQueue {

// Runs `task` on the main thread in a later turn of the event loop. Callable from any thread;
// tasks posted from one thread run in the order they were posted.
void async(std::function<void()> task);

// As above, but the task is dropped if `context` is destroyed before it runs.
void async(QObject* context, std::function<void()> task);

// Runs `task` on the main thread after `delay`, unless `context` is destroyed first.
void asyncAfter(QObject* context, std::chrono::milliseconds delay, std::function<void()> task);

bool isMainThread();

} // namespace MainQueue
