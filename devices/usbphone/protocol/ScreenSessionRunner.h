#pragma once
// Runs one ScreenProtocolEngine over an opened screen channel on a thread of its own: reads,
// feeds the engine, writes what it answers and hands its events to the callbacks. Once the
// engine has stopped or failed the thread ends and the channel is released (on that thread).
//
// The callbacks run on the session thread, one at a time, in the engine's order; they must not
// destroy the runner. stop() and the destructor may be called from any other thread.
#include "devices/usbphone/protocol/ScreenProtocolEngine.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace usbphone {

class ScreenSessionRunner
{
public:
    struct Callbacks
    {
        std::function<void(const ScreenFormat&)> onFormat;
        std::function<void(ScreenFrame&&)> onFrame;
        std::function<void(const ScreenStateChange&)> onStateChange;
        std::function<void(ScreenAudio&&)> onAudio;
    };
    struct Options
    {
        ScreenEngineOptions engine;
        // How long one read may wait: the longest delay before a stop request or a deadline
        // is acted on.
        std::chrono::milliseconds readTimeout{100};
        std::chrono::milliseconds writeTimeout{1000};
        std::size_t readSize = std::size_t{512} * 1024;
    };

    ScreenSessionRunner(std::unique_ptr<UsbScreenChannel> channel, Options options,
                        Callbacks callbacks);
    // Stops the session (bounded by the engine's stop timeout) and joins its thread.
    ~ScreenSessionRunner();
    ScreenSessionRunner(const ScreenSessionRunner&) = delete;
    ScreenSessionRunner& operator=(const ScreenSessionRunner&) = delete;

    void start();
    // Asks for a clean stop and returns at once; the end comes as a Stopped (or Failed) state.
    void stop();
    // Blocks until the session thread has ended.
    void wait();
    ScreenSessionState state() const { return state_.load(); }
    bool isFinished() const { return finished_.load(); }

private:
    void run();
    void flush(ScreenProtocolEngine& engine);
    void dispatch(ScreenProtocolEngine& engine);

    std::unique_ptr<UsbScreenChannel> channel_;
    Options options_;
    Callbacks callbacks_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<ScreenSessionState> state_{ScreenSessionState::Idle};
    std::thread thread_;
};

} // namespace usbphone
