/*
 * Runs a phone session as one loop: each turn gives the engine a single input (received bytes, a
 * tick, an error or the stop request), writes what it answers, then delivers its events. The
 * engine lives on that thread's stack and the channel is used there alone once started, so neither
 * needs a lock; other threads go through the atomics. start() may run once per runner.
 */
#include "devices/usbphone/protocol/ScreenSessionRunner.h"

#include <QtGlobal>

namespace usbphone {

namespace {
std::chrono::nanoseconds monotonicNow()
{
    // A steady clock keeps the engine's deadlines unaffected by changes to the system time.
    return std::chrono::steady_clock::now().time_since_epoch();
}
} // namespace

ScreenSessionRunner::ScreenSessionRunner(std::unique_ptr<UsbScreenChannel> channel, Options options,
                                         Callbacks callbacks)
    : channel_(std::move(channel)), options_(options), callbacks_(std::move(callbacks))
{
    Q_ASSERT(channel_);
}

ScreenSessionRunner::~ScreenSessionRunner()
{
    Q_ASSERT(!thread_.joinable() || thread_.get_id() != std::this_thread::get_id());
    // A std::thread destroyed while joinable terminates the program, so the join must come first.
    // Both calls do no harm if start() never ran.
    stop();
    wait();
}

void ScreenSessionRunner::start()
{
    Q_ASSERT(!thread_.joinable() && !finished_);
    thread_ = std::thread([this] { run(); });
}

void ScreenSessionRunner::stop()
{
    stopRequested_ = true;
}

void ScreenSessionRunner::wait()
{
    Q_ASSERT(thread_.get_id() != std::this_thread::get_id());
    if (thread_.joinable())
        thread_.join();
}

void ScreenSessionRunner::run()
{
    ScreenProtocolEngine engine(options_.engine);
    // Reused by each read: the span given to receive() is overwritten by the next one.
    std::vector<std::uint8_t> buffer(options_.readSize);
    bool stopSent = false;

    engine.start(monotonicNow());
    dispatch(engine);
    while (!engine.isFinished()) {
        // Asked once; later turns go back to reading, so the phone's answers still reach the
        // engine until it finishes.
        if (stopRequested_ && !stopSent) {
            stopSent = true;
            engine.requestStop(monotonicNow());
        } else {
            std::size_t received = 0;
            // A timeout is no failure here: it becomes a tick, which lets the engine notice time
            // passing while the phone is silent.
            const UsbError error = channel_->read(buffer, received, options_.readTimeout);
            if (error == UsbError::None)
                engine.receive(std::span(buffer.data(), received), monotonicNow());
            else if (error == UsbError::Timeout)
                engine.tick(monotonicNow());
            else
                engine.channelFailed(error, monotonicNow());
        }
        // Flush first: a failed write may change the engine's state, and the dispatch below still
        // delivers that even if the loop then ends.
        flush(engine);
        dispatch(engine);
    }
    channel_.reset(); // releases the interface on this thread, before anyone sees the end
    finished_ = true;
}

void ScreenSessionRunner::flush(ScreenProtocolEngine& engine)
{
    // Everything the engine produced goes out, even once it has finished: the last reply to
    // STOP may come with the end.
    for (const auto& message : engine.takeOutgoing()) {
        UsbError error = channel_->write(message, options_.writeTimeout);
        if (error == UsbError::Timeout)
            error = UsbError::Io; // a phone that takes nothing for a second is not listening
        if (error != UsbError::None) {
            // The messages left in this batch are dropped.
            engine.channelFailed(error, monotonicNow());
            return;
        }
    }
}

void ScreenSessionRunner::dispatch(ScreenProtocolEngine& engine)
{
    for (auto& event : engine.takeEvents()) {
        if (auto* format = std::get_if<ScreenFormat>(&event)) {
            if (callbacks_.onFormat)
                callbacks_.onFormat(*format);
        } else if (auto* frame = std::get_if<ScreenFrame>(&event)) {
            if (callbacks_.onFrame)
                callbacks_.onFrame(std::move(*frame));
        } else if (auto* audio = std::get_if<ScreenAudio>(&event)) {
            if (callbacks_.onAudio)
                callbacks_.onAudio(std::move(*audio));
        } else if (auto* change = std::get_if<ScreenStateChange>(&event)) {
            // Stored before the callback, so state() called from inside it already gives the new
            // value.
            state_ = change->state;
            if (callbacks_.onStateChange)
                callbacks_.onStateChange(*change);
        }
    }
}

} // namespace usbphone
