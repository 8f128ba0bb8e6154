#pragma once
// The host side of the screen-capture protocol as a pure state machine: bytes read from the
// phone go in, bytes to write and events come out. It never blocks, owns no thread and reads no
// clock: every call carries the current monotonic time, which also answers the phone's TIME
// requests. One engine serves one session, from start() to Stopped or Failed.
//
//   engine.start(now);
//   loop: engine.receive(bytesRead, now) / engine.tick(now);
//         write each of engine.takeOutgoing(); handle engine.takeEvents();
//   engine.requestStop(now); … until engine.isFinished().
#include "devices/usbphone/protocol/MessageFramer.h"
#include "devices/usbphone/protocol/ScreenAudio.h"
#include "devices/usbphone/protocol/ScreenMessage.h"
#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <chrono>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace usbphone {

enum class ScreenSessionState
{
    Idle,           // not started
    WaitingForPing, // the channel is open; the phone speaks first
    Negotiating,    // pinged; clocks and formats are being exchanged, no picture yet
    Streaming,      // the stream is described; frames flow
    Stopping,       // stop asked; waiting for the phone to release its clocks
    Stopped,        // ended by us (cleanly or after the stop timeout)
    Failed,         // ended by the phone, the cable or bad data
};

enum class ScreenFailure
{
    None,
    NoPing,        // the phone never said PING
    NoVideo,       // pinged but never described a stream (screen asleep, locked)
    Disconnected,  // unplugged
    UsbIo,         // another transfer error
    ProtocolError, // a message we cannot read
    StopTimeout,   // stopped, but the phone did not release its clocks in time
};

struct ScreenFormat
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes sps;
    Bytes pps;
    friend bool operator==(const ScreenFormat&, const ScreenFormat&) = default;
};

struct ScreenFrame
{
    Bytes annexB;                    // start-code NAL units; SPS and PPS lead every key frame
    std::int64_t presentationNs = 0; // the phone's presentation time
    bool isKeyFrame = false;
};

struct ScreenStateChange
{
    ScreenSessionState state = ScreenSessionState::Idle;
    ScreenFailure failure = ScreenFailure::None;
    std::string message; // French, for the user; empty while all is well
    std::string detail;  // English, for logs (what could not be read)
};

using ScreenEvent = std::variant<ScreenFormat, ScreenFrame, ScreenAudio, ScreenStateChange>;

struct ScreenEngineOptions
{
    std::uint32_t displayWidth = 1920; // what we tell the phone our display is
    std::uint32_t displayHeight = 1200;
    std::chrono::milliseconds pingTimeout{5000};
    std::chrono::milliseconds videoTimeout{10000}; // from PING to the stream's description
    std::chrono::milliseconds stopTimeout{3000};
};

class ScreenProtocolEngine
{
public:
    using Nanos = std::chrono::nanoseconds; // a monotonic time, never wall-clock

    explicit ScreenProtocolEngine(ScreenEngineOptions options = {});

    void start(Nanos now);
    void receive(std::span<const std::uint8_t> bytes, Nanos now);
    void tick(Nanos now);
    void requestStop(Nanos now);
    // The channel reported an error; Timeout is not one (call tick instead).
    void channelFailed(UsbError error, Nanos now);

    std::vector<Bytes> takeOutgoing();
    std::vector<ScreenEvent> takeEvents();

    ScreenSessionState state() const { return state_; }
    bool isFinished() const
    {
        return state_ == ScreenSessionState::Stopped || state_ == ScreenSessionState::Failed;
    }
    // French text of each failure, as the events carry it.
    static std::string failureMessage(ScreenFailure failure);

private:
    void handle(const ScreenMessage& message, Nanos now);
    void handleSync(const ScreenMessage& message, Nanos now);
    void handleAsyn(const ScreenMessage& message, Nanos now);
    void handleFeed(const ScreenMessage& message);
    void handleAudio(const ScreenMessage& message, Nanos now);
    void sendDisplayCapabilities();
    void setState(ScreenSessionState state, ScreenFailure failure = ScreenFailure::None,
                  std::string detail = {});
    void fail(ScreenFailure failure, std::string detail = {});
    void send(Bytes message) { outgoing_.push_back(std::move(message)); }
    std::uint64_t newClockRef();
    void finishStopIfDone();

    ScreenEngineOptions options_;
    ScreenSessionState state_ = ScreenSessionState::Idle;
    MessageFramer framer_;
    std::vector<Bytes> outgoing_;
    std::vector<ScreenEvent> events_;
    Nanos deadline_{};
    bool hasDeadline_ = false;

    std::uint64_t nextClockRef_ = 0x7a56'0000'0000'1000;
    std::uint64_t deviceAudioClock_ = 0;
    std::uint64_t deviceVideoClock_ = 0;
    bool hasDeviceAudioClock_ = false;
    bool hasDeviceVideoClock_ = false;
    std::set<std::uint64_t> unreleasedClocks_; // ours the phone must release when stopping
    bool stopAnswered_ = false;
    std::optional<ScreenFormat> format_;

    // The phone's sound: its format (AFMT, else the first EAT!'s, else the one we asked for)
    // and what SKEW is measured from.
    std::optional<AudioFormat> audioFormat_;
    bool hasAudio_ = false;
    Nanos firstAudioArrival_{};
    std::int64_t audioFramesSinceFirst_ = 0; // received after the first EAT!
    Nanos lastAudioArrival_{};
};

} // namespace usbphone
