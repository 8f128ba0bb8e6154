#pragma once
// The phone side of the screen-capture protocol, as a phone plugged into a SimulatedPhoneBus
// answers it: PING first, then CWPA, AFMT and CVRP with SPS/PPS, the clock set-up (SPRP, TBAS,
// SRAT, CLOK, TIME), FEEDs paced by the host's NEEDs (never one without a NEED), EAT! audio
// of 1024 frames every 21.33 ms (times at 48 kHz from near zero, the sound format on the first
// one only; video times are nanoseconds from another origin, as phones send them), TIME and
// SKEW requests, and STOP with its two RELS when the host sends HPD0.
// It can be told to misbehave, and it counts what the host did so tests can check it.
#include "devices/usbphone/protocol/MessageFramer.h"
#include "devices/usbphone/protocol/ScreenMessage.h"
#include "devices/usbphone/protocol/UsbPhoneBus.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace usbphone {

enum class PhoneGarbage
{
    None,
    ShortLength,   // a length field below the smallest message
    HugeLength,    // a length field far beyond any real message
    UnknownKind,   // a well-framed message of an unknown kind
    TruncatedFeed, // a FEED whose sample buffer claims more bytes than the message holds
    TruncatedTail, // half a message, then the phone goes away
};

struct PhoneBehaviour
{
    bool answersPing = true;    // false: never says PING (a wedged phone)
    bool screenAwake = true;    // false: never describes a stream (no CVRP)
    bool busy = false;          // another process holds the interface
    bool accessible = true;     // false: the device node cannot be opened
    bool releasesClocks = true; // false: answers STOP without the RELS
    int unplugAfterFeeds = -1;  // >= 0: vanishes after that many FEEDs
    PhoneGarbage garbage = PhoneGarbage::None;
    int garbageAfterFeeds = 0; // the garbage comes after that many FEEDs
    int framesPerSecond = 30;
    // Bytes per bulk IN read, so big messages are split.
    std::size_t maxTransfer = std::size_t{16} * 1024;
    // Refuses (never answers) an HPA1 whose dictionary differs by a byte from what hosts send,
    // as phones do; HPD1 is taken after the ping, with CWPA, or both.
    bool strictHandshake = true;

    // Sound. The phone's clock runs at audioRate against the host's (48100: 0.2 % fast); its
    // picture times follow the same clock.
    bool sendsAudio = true;
    double audioRate = 48000;
    std::chrono::milliseconds audioLead{0}; // sound sent this far ahead of its phone time
    bool audioBeforeVideo = false;          // sound from the AFMT answer on, before CVRP
    bool audioFormatOnFirst = true;         // false: the first EAT! lacks its fdsc
    int audioGapAfter = -1;                 // after that many EAT!, audioGap of sound never sent
    std::chrono::milliseconds audioGap{100};
    int audioJumpAfter = -1; // after that many EAT!, the sound's times jump 5 s ahead
    // Timing marks: every markPeriod of phone time, a click in the sound and the video's flash
    // unit in the picture, both at that phone time. Zero: silence, no flash.
    std::chrono::milliseconds markPeriod{0};
};

class SimulatedPhone
{
public:
    struct Stats
    {
        int pingsReceived = 0;
        int needsReceived = 0;
        int feedsSent = 0;
        int audioSent = 0;
        int maxFeedsAheadOfNeeds = 0; // FEEDs sent minus NEEDs received, at its highest
        bool hpd1Received = false;
        int hpd1Count = 0;
        bool hpa1Accepted = false;
        bool hpd1HasH264444 = false;
        std::uint32_t hpd1Width = 0;
        std::uint32_t hpd1Height = 0;
        bool hpa0Received = false;
        bool hpd0Received = false;
        bool stopAnswered = false;
        std::vector<CmTime> timeReplies;
        std::vector<double> skewReplies;
        int clockReplies = 0;
        int reenumerations = 0;
        int restoredConfigurations = 0;
        std::vector<std::string> violations; // what the host did wrong
    };

    SimulatedPhone(UsbPhoneInfo info, PhoneBehaviour behaviour,
                   std::shared_ptr<const EncodedVideo> video);

    UsbPhoneInfo info() const;
    Stats stats() const;
    // Blocks until `condition(stats)` holds or `timeout` passes; true when it held.
    bool waitFor(const std::function<bool(const Stats&)>& condition,
                 std::chrono::milliseconds timeout) const;

    // The bus's side.
    // Drops off the bus now and comes back in the given mode after `delay`.
    void reenumerate(bool screenCaptureMode, std::chrono::milliseconds delay);
    bool isPresent() const;
    void countRestoredConfiguration();
    UsbError open(); // a channel is being opened
    void close();    // and released
    void unplug();
    // A still screen: no FEEDs while held (the sound goes on), as a phone sends nothing while
    // its screen does not change; released, frames follow at the phone's rate from now.
    void holdFrames(bool held);

    // The channel's side.
    UsbError read(std::span<std::uint8_t> buffer, std::size_t& received,
                  std::chrono::milliseconds timeout);
    UsbError write(std::span<const std::uint8_t> data);

private:
    using Clock = std::chrono::steady_clock;
    void resetSessionLocked();
    bool isPresentLocked() const { return !unplugged_ && Clock::now() >= absentUntil_; }
    void hostMessageLocked(const ScreenMessage& message);
    void replyLocked(const ScreenMessage& message);
    void produceDueLocked(Clock::time_point now);
    Clock::time_point nextDueLocked() const;
    void sendLocked(const Bytes& message);
    std::uint64_t syncLocked(std::uint64_t clockRef, std::uint32_t subtype,
                             std::span<const std::uint8_t> payload = {});
    void maybeDescribeStreamLocked();
    void sendFeedLocked(Clock::time_point now);
    void sendAudioLocked();
    std::int64_t phoneTimeNs(Clock::time_point at) const; // since the session began
    Clock::time_point hostTimeAt(std::int64_t phoneNs) const;
    Clock::time_point nextAudioDueLocked() const;
    void startAudioLocked(Clock::time_point now);
    void sendGarbageLocked();
    void violation(std::string what) { stats_.violations.push_back(std::move(what)); }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    UsbPhoneInfo info_;
    PhoneBehaviour behaviour_;
    std::shared_ptr<const EncodedVideo> video_;
    Stats stats_;
    Clock::time_point absentUntil_{};
    bool unplugged_ = false;
    bool channelOpen_ = false;

    // One session's state, reset at every open.
    std::deque<std::uint8_t> outbox_;
    MessageFramer fromHost_;
    std::map<std::uint64_t, std::uint32_t> pendingSyncs_; // correlation id -> subtype
    std::uint64_t nextCorrelation_ = 0x1'1000'0000;
    Clock::time_point sessionStart_;
    std::uint64_t hostAudioClock_ = 0;
    std::uint64_t hostVideoClock_ = 0;
    std::uint64_t hostClock_ = 0;
    bool afmtAnswered_ = false;
    bool streamDescribed_ = false;
    bool streaming_ = false;
    bool videoStopped_ = false;
    bool audioStopped_ = false;
    bool skewAsked_ = false;
    int credits_ = 0;
    std::size_t nextUnit_ = 0;
    Clock::time_point nextFrame_;
    bool framesHeld_ = false;
    bool audioFlowing_ = false;
    std::int64_t audioPts_ = 0;          // of the next EAT!, in 48 kHz frames
    std::int64_t audioPtsToPhoneNs_ = 0; // phone time of PTS 0
    std::int64_t nextMarkNs_ = 0;        // phone time of the next flash
    bool resumesAtKeyFrame_ = false;
    Clock::time_point nextTime_;
    bool garbageSent_ = false;
    bool unplugWhenDrained_ = false; // gone once what was sent has been read
};

} // namespace usbphone
