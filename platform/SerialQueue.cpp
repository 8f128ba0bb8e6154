/*
 * Runs queued tasks on one worker thread, first in, first out. async() appends to a deque under
 * the mutex and wakes the worker, which sleeps in runTasks() until there is work or the queue is
 * closing. The thread holds its own shared_ptr to State, so the mutex and deque outlive the
 * SerialQueue object when the destructor has to detach.
 */
#include "platform/SerialQueue.h"

#include "platform/AppIdentifier.h"
#include "platform/SystemLog.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <pthread.h>
#include <thread>

struct SerialQueue::State
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool closing = false;
    std::thread worker;
    std::thread::id workerId;
};

SerialQueue::SerialQueue(const std::string& suffix)
    : label_(std::string(kApplicationIdentifier) + suffix), state_(std::make_shared<State>())
{
    // Thread names are limited to 15 characters: the suffix says more than the identifier.
    std::string threadName = suffix.empty() ? std::string("serial") : suffix.substr(1);
    // pthread_setname_np refuses a longer name outright. ".capture-session" loses its dot and is
    // then exactly 15 characters, so nothing is cut.
    threadName.resize(std::min<size_t>(threadName.size(), 15));
    std::shared_ptr<State> state = state_;
    // Held until workerId is set: the new thread stops at this mutex in runTasks(), so no task can
    // call isCurrent() before the id is there.
    std::lock_guard lock(state->mutex);
    state->worker = std::thread([state, threadName] {
        pthread_setname_np(pthread_self(), threadName.c_str());
        runTasks(state);
    });
    state->workerId = state->worker.get_id();
}

SerialQueue::~SerialQueue()
{
    std::thread worker;
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        // Moved out so that State holds no joinable thread: after a detach the worker itself may
        // destroy State, and destroying a joinable std::thread ends the process.
        worker = std::move(state_->worker);
    }
    state_->wake.notify_all();
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
    else if (worker.joinable())
        worker.join();
}

void SerialQueue::async(Task task)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::waitUntilIdle()
{
    // On the worker itself the marker task below could not start before the current task returns,
    // so waiting would deadlock.
    if (isCurrent())
        return;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    async([&done] { done.set_value(); });
    finished.wait();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == state_->workerId;
}

void SerialQueue::runTasks(const std::shared_ptr<State>& state)
{
    for (;;) {
        Task task;
        {
            std::unique_lock lock(state->mutex);
            // Closing alone does not end the loop: with three tasks left, three more rounds run
            // before the empty deque lets it return.
            state->wake.wait(lock, [&] { return state->closing || !state->tasks.empty(); });
            if (state->tasks.empty())
                return; // closing, and everything queued has run
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        // A task that throws must not end the process; its owner turns what it can foresee
        // into a failure of its own, this only keeps the queue going.
        try {
            task();
        } catch (const std::exception& error) {
            systemLog("ZaderoviVA task failed: %@", QString::fromLocal8Bit(error.what()));
        } catch (...) {
            systemLog("ZaderoviVA task failed: %@", QStringLiteral("unknown exception"));
        }
    }
}
