#pragma once

#include <functional>
#include <memory>
#include <string>

// One worker thread running tasks one after another, in the order they were queued.
//
// Destroying the queue lets the tasks already queued run to the end (a queued screenshot is
// still written), then joins the thread. When the last owner of the queue's owner goes away
// on the queue's own thread, the thread is detached instead and finishes by itself.
class SerialQueue
{
public:
    using Task = std::function<void()>;

    // `suffix` follows the application identifier in the label, e.g. ".capture-session".
    explicit SerialQueue(const std::string& suffix);
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);

    // Blocks until every task queued before this call has run. For tests and benchmarks.
    void waitUntilIdle();

    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    struct State;
    static void runTasks(const std::shared_ptr<State>& state);
    std::string label_;
    std::shared_ptr<State> state_;
};
