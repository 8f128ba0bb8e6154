/*
 * Plays a phone's end of a USB screen-capture session in memory. open() clears the session and
 * queues a PING. write() frames and parses host bytes, and the handlers update state and queue
 * answers. read() first produces sound, pictures and TIME requests that have come due, then hands
 * out bytes from outbox_, so timed output only appears while the host is reading. One mutex guards
 * the state, methods ending in Locked expect it to be held, and changed_ wakes blocked readers and
 * waitFor(). Host mistakes are mostly recorded as violations in stats_ rather than returned as
 * errors.
 */
#include "devices/usbphone/simulator/SimulatedPhone.h"

#include "devices/usbphone/protocol/FourCc.h"

#include <algorithm>
#include <string_view>

namespace usbphone {

namespace {
// Clock references the phone hands out: this one in CWPA, the video one in CVRP and the timebase
// in TBAS. HPA1 must name the audio clock and NEED the video clock, or a violation is recorded.
constexpr std::uint64_t kDeviceAudioClock = 0x1'13c5'fc10;
constexpr std::uint64_t kDeviceVideoClock = 0x1'1353'8da0;
constexpr std::uint64_t kDeviceTimebase = 0x1'0244'90c0;
constexpr std::uint32_t kAudioRate = 48000;
constexpr std::uint32_t kAudioFrames = 1024; // 4096 bytes of 16-bit stereo
// A click: 5 ms of a 2 kHz square wave, loud.
constexpr std::int64_t kClickNs = 5'000'000;
// About half of the 16-bit full scale, so neither the positive nor the negative half of the wave
// can overflow.
constexpr std::int16_t kClickLevel = 16000;
// 240000 frames, which is 5 s at 48 kHz.
constexpr std::int64_t kJumpFrames = 5 * std::int64_t{kAudioRate};
constexpr auto kTimePeriod = std::chrono::seconds(1);
// Video times count from the phone's boot, not from the session.
constexpr std::int64_t kVideoTimeOrigin = 85'327'114'000'000;
// The flags phones put in their own sound descriptions (AFMT, EAT!): signed integer, packed,
// non-mixable.
constexpr std::uint32_t kPhoneAudioFlags = 0x4c;

// HPA1's dictionary as hosts send it, written out here rather than built, so a change in the
// host's builder is caught.
constexpr const char* kHostAudioSetUp =
    "3d010000 74636964"
    "34000000 7679656b 1b000000 6b727473 42756666 65724168 65616449 6e746572 76616c"
    "11000000 76626d6e 06 e4a59bc4 20b0b23f"
    "28000000 7679656b 11000000 6b727473 64657669 63655549 44"
    "0f000000 76727473 56616c65 726961"
    "2e000000 7679656b 15000000 6b727473 53637265 656e4c61 74656e63 79"
    "11000000 76626d6e 06 7b14ae47 e17aa43f"
    "57000000 7679656b 0f000000 6b727473 666f726d 617473"
    "40000000 76746164 00000000 0070e740 6d63706c 0c000000 04000000 01000000"
    "04000000 02000000 10000000 00000000 00000000 0070e740 00000000 0070e740"
    "2b000000 7679656b 16000000 6b727473 45444944 41433353 7570706f 7274"
    "0d000000 76626d6e 03 00000000"
    "29000000 7679656b 12000000 6b727473 64657669 63654e61 6d65"
    "0f000000 76727473 56616c65 726961";

// Characters other than 0-9 and a-f are skipped, which lets the constant above be grouped with
// spaces. Upper-case digits would be skipped too, and an odd digit at the end is dropped.
Bytes fromHex(std::string_view text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int nibble = -1;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        if (nibble < 0)
            continue;
        if (high < 0) {
            high = nibble;
        } else {
            // The first digit of a pair is the high half: "3d" gives 3 << 4 | 13 = 0x3d.
            out.push_back(std::uint8_t(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

Bytes phoneAudioDescription()
{
    Bytes description = build::lpcmDescription();
    ByteWriter flags;
    flags.u32(kPhoneAudioFlags);
    // The flags follow the 8-byte sample rate and the 4-byte format code, hence offset 12. The
    // description must be at least 16 bytes long for this copy to stay inside it.
    std::copy(flags.bytes().begin(), flags.bytes().end(), description.begin() + 12);
    return description;
}

// A time of value/timescale seconds spelled out as a dictionary: (5, 30) is 5/30 s, about 167 ms.
// Flags of 1 mark the time as valid.
Dictionary cmTimeDictionary(std::int64_t value, std::int32_t timescale)
{
    Dictionary time;
    time.add(std::string("flags"), Value{Number::int32(1)});
    time.add(std::string("value"), Value{Number::int64(value)});
    time.add(std::string("timescale"), Value{Number::int32(timescale)});
    time.add(std::string("epoch"), Value{Number::int64(0)});
    return time;
}

Bytes u64Payload(std::uint64_t value)
{
    ByteWriter out;
    out.u64(value);
    return out.take();
}
} // namespace

SimulatedPhone::SimulatedPhone(UsbPhoneInfo info, PhoneBehaviour behaviour,
                               std::shared_ptr<const EncodedVideo> video)
    : info_(std::move(info)), behaviour_(behaviour), video_(std::move(video))
{
    // Keeps the phone's listed info in step with open(), which answers AccessDenied from the same
    // setting.
    info_.isAccessible = behaviour_.accessible;
}

UsbPhoneInfo SimulatedPhone::info() const
{
    std::lock_guard lock(mutex_);
    return info_;
}

SimulatedPhone::Stats SimulatedPhone::stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

// The condition runs with the mutex held, so it must look only at the Stats it is given. Calling
// back into stats() or another locking method from it would lock the same non-recursive mutex
// twice. It is tested once more when the timeout passes.
bool SimulatedPhone::waitFor(const std::function<bool(const Stats&)>& condition,
                             std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(stats_); });
}

void SimulatedPhone::reenumerate(bool screenCaptureMode, std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    // Until this moment isPresentLocked() is false and open() answers NotFound. With a delay of
    // zero the phone is back at once, but an open channel is still dropped.
    absentUntil_ = Clock::now() + delay;
    info_.isScreenCaptureMode = screenCaptureMode; // only seen once it is back
    ++stats_.reenumerations;
    // Re-enumerating drops whatever channel was open.
    channelOpen_ = false;
    // A read() that is waiting wakes here, finds the channel closed and returns Io.
    changed_.notify_all();
}

bool SimulatedPhone::isPresent() const
{
    std::lock_guard lock(mutex_);
    return isPresentLocked();
}

void SimulatedPhone::countRestoredConfiguration()
{
    std::lock_guard lock(mutex_);
    ++stats_.restoredConfigurations;
}

// The order of the checks decides which error wins: an absent phone, or one not in screen-capture
// mode, is NotFound even if it is also inaccessible or busy. Only one channel can be open at a
// time, so a second open() gets Busy until close() or a re-enumeration.
UsbError SimulatedPhone::open()
{
    std::lock_guard lock(mutex_);
    if (!isPresentLocked() || !info_.isScreenCaptureMode)
        return UsbError::NotFound;
    if (!behaviour_.accessible)
        return UsbError::AccessDenied;
    if (behaviour_.busy || channelOpen_)
        return UsbError::Busy;
    channelOpen_ = true;
    // Must come before the lock is released, so that no read() or write() on the new channel sees
    // what an earlier session left behind.
    resetSessionLocked();
    return UsbError::None;
}

void SimulatedPhone::close()
{
    std::lock_guard lock(mutex_);
    channelOpen_ = false;
    changed_.notify_all();
}

// Takes effect at once: bytes still in outbox_ are never delivered, because read() tests
// unplugged_ first. unplugWhenDrained_ is the gentler form that lets the host read them. Nothing
// clears unplugged_ again, so the phone stays gone for the life of the object.
void SimulatedPhone::unplug()
{
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    changed_.notify_all();
}

void SimulatedPhone::holdFrames(bool held)
{
    std::lock_guard lock(mutex_);
    framesHeld_ = held;
    // Frames missed while held are not made up. Without this, nextFrame_ would still lie in the
    // past on release; a later time already scheduled is kept. Credits from NEEDs received
    // meanwhile remain usable.
    if (!held)
        nextFrame_ = std::max(nextFrame_, Clock::now());
    changed_.notify_all();
}

// The next-frame, next-TIME, mark and audio times are not reset here, since they are set when
// streaming or sound starts. nextCorrelation_ deliberately keeps counting across sessions, so a
// late reply to an old request cannot match a new one.
void SimulatedPhone::resetSessionLocked()
{
    outbox_.clear();
    fromHost_ = MessageFramer();
    pendingSyncs_.clear();
    sessionStart_ = Clock::now();
    hostAudioClock_ = hostVideoClock_ = hostClock_ = 0;
    afmtAnswered_ = streamDescribed_ = streaming_ = audioFlowing_ = false;
    resumesAtKeyFrame_ = false;
    videoStopped_ = audioStopped_ = skewAsked_ = garbageSent_ = unplugWhenDrained_ = false;
    credits_ = 0;
    nextUnit_ = 0;
    // Queued after outbox_ is cleared, so PING is the first thing the host reads.
    if (behaviour_.answersPing)
        sendLocked(build::ping());
}

void SimulatedPhone::sendLocked(const Bytes& message)
{
    if (unplugWhenDrained_)
        return; // the cable is being pulled: nothing more gets out
    // The outbox is a plain byte stream without message boundaries: one read may end in the middle
    // of a message or span several, and the host has to frame them itself.
    outbox_.insert(outbox_.end(), message.begin(), message.end());
    changed_.notify_all();
}

// Sends a request that expects a reply. The subtype is filed under a fresh correlation id, which
// is how replyLocked() later knows what a reply answers and how to read its payload.
std::uint64_t SimulatedPhone::syncLocked(std::uint64_t clockRef, std::uint32_t subtype,
                                         std::span<const std::uint8_t> payload)
{
    const std::uint64_t id = nextCorrelation_++;
    pendingSyncs_[id] = subtype;
    sendLocked(build::sync(clockRef, subtype, id, payload));
    return id;
}

// Each pass checks for disconnection, then a closed channel, then queues whatever is due, then
// delivers, and only then looks at the deadline. A timeout of zero therefore still returns data
// that is ready or just due. `received` is written only when the result is None.
UsbError SimulatedPhone::read(std::span<std::uint8_t> buffer, std::size_t& received,
                              std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (unplugged_)
            return UsbError::Disconnected;
        if (!channelOpen_)
            return UsbError::Io;
        const auto now = Clock::now();
        produceDueLocked(now);
        if (unplugged_)
            continue;
        // Reached once the host has taken the last byte of what was sent before the cable went;
        // the next pass returns Disconnected.
        if (outbox_.empty() && unplugWhenDrained_) {
            unplugged_ = true;
            continue;
        }
        if (!outbox_.empty()) {
            // With 40000 bytes waiting, a 64 KiB buffer and a maxTransfer of 16384, three reads
            // return 16384, 16384 and 7232 bytes.
            const std::size_t count =
                std::min({buffer.size(), outbox_.size(), behaviour_.maxTransfer});
            std::copy_n(outbox_.begin(), count, buffer.begin());
            outbox_.erase(outbox_.begin(), outbox_.begin() + std::ptrdiff_t(count));
            received = count;
            return UsbError::None;
        }
        if (now >= deadline)
            return UsbError::Timeout;
        // Waiting releases the mutex, so write(), close() and unplug() can run and wake this
        // early. nextDueLocked() may return the largest time point when nothing is scheduled; the
        // deadline then bounds the wait.
        changed_.wait_until(lock, std::min(deadline, nextDueLocked()));
    }
}

// Accepts any split of the byte stream: a partial message stays in fromHost_ until the rest
// arrives, and several in one call are handled in order. Bad content still returns None and shows
// up only in stats_.violations.
UsbError SimulatedPhone::write(std::span<const std::uint8_t> data)
{
    std::lock_guard lock(mutex_);
    if (unplugged_)
        return UsbError::Disconnected;
    if (!channelOpen_)
        return UsbError::Io;
    fromHost_.append(data);
    while (auto bytes = fromHost_.next()) {
        auto message = parseScreenMessage(*bytes);
        if (!message) {
            // Framing is still intact here, so only this message is skipped and the following ones
            // are handled.
            violation("unreadable message: " + message.error());
            continue;
        }
        hostMessageLocked(*message);
    }
    if (fromHost_.failed()) {
        violation("unframeable bytes: " + fromHost_.error());
        // Once framing is lost there is no telling where the next message starts, so the buffered
        // bytes are dropped and framing starts afresh with the next write.
        fromHost_ = MessageFramer();
    }
    // A NEED or a reply may have made something due earlier than a waiting read() had planned for,
    // and waitFor() conditions may now hold.
    changed_.notify_all();
    return UsbError::None;
}

// Answers one host message. PING and REPLY are dealt with in the first switch; only ASYN messages
// go on to the second, which sorts them by subtype.
void SimulatedPhone::hostMessageLocked(const ScreenMessage& message)
{
    switch (message.kind) {
    case magic::kPing:
        ++stats_.pingsReceived;
        if (!behaviour_.answersPing)
            return;
        // The phone speaks of its audio clock first; the reply supplies hostAudioClock_, which
        // AFMT, EAT! and SKEW then quote.
        syncLocked(kEmptyClockRef, magic::kCwpa, u64Payload(kDeviceAudioClock));
        return;
    case magic::kReply:
        replyLocked(message);
        return;
    case magic::kAsyn:
        break;
    default:
        violation("host sent a message of kind " + std::to_string(message.kind));
        return;
    }

    switch (message.subtype) {
    case magic::kHpd1: {
        stats_.hpd1Received = true;
        ++stats_.hpd1Count;
        auto capabilities = parseDictionary(message.payload, magic::kDict);
        if (!capabilities) {
            violation("HPD1 unreadable: " + capabilities.error());
            return;
        }
        const Value* h264 = capabilities->find(std::string("H264DecoderSupports444"));
        // True only if the entry exists, is a boolean and is true. maybeDescribeStreamLocked()
        // sends no CVRP without it.
        stats_.hpd1HasH264444 = h264 && h264->as<bool>() && *h264->as<bool>();
        if (const Value* size = capabilities->find(std::string("DisplaySize"))) {
            if (const auto* dict = size->as<Dictionary>()) {
                const Value* w = dict->find(std::string("Width"));
                const Value* h = dict->find(std::string("Height"));
                if (w && w->as<Number>())
                    stats_.hpd1Width = std::uint32_t(w->as<Number>()->real);
                if (h && h->as<Number>())
                    stats_.hpd1Height = std::uint32_t(h->as<Number>()->real);
            }
        }
        // HPD1 may arrive before or after the AFMT reply. Both places make this call, and
        // whichever comes last triggers CVRP.
        maybeDescribeStreamLocked();
        return;
    }
    case magic::kHpa1:
        if (message.clockRef != kDeviceAudioClock)
            violation("HPA1 not on the phone's audio clock");
        // Zero stands for a clock the host has not given yet.
        if (hostAudioClock_ == 0)
            violation("HPA1 before the CWPA reply");
        if (behaviour_.strictHandshake &&
            !std::ranges::equal(message.payload, fromHex(kHostAudioSetUp))) {
            // Without AFMT there can be no AFMT reply, so CVRP, pictures and sound never follow.
            // The two violations above, by contrast, are only recorded and the handshake goes on.
            violation("HPA1 differs from the bytes hosts send");
            return; // a real phone goes quiet
        }
        stats_.hpa1Accepted = true;
        syncLocked(hostAudioClock_, magic::kAfmt, phoneAudioDescription());
        return;
    case magic::kNeed:
        ++stats_.needsReceived;
        if (message.clockRef != kDeviceVideoClock)
            violation("NEED not on the phone's video clock");
        if (!streamDescribed_)
            violation("NEED before CVRP");
        // One NEED buys one FEED: after three NEEDs at most three FEEDs go out, however much time
        // passes.
        ++credits_;
        return;
    case magic::kHpa0:
        stats_.hpa0Received = true;
        audioStopped_ = true;
        return;
    case magic::kHpd0:
        stats_.hpd0Received = true;
        // STOP is asked once, so a repeated HPD0 does not ask again, and only if the CVRP reply
        // has given a video clock to address it to.
        if (!videoStopped_ && hostVideoClock_ != 0)
            syncLocked(hostVideoClock_, magic::kStop);
        videoStopped_ = true;
        return;
    default:
        violation("unexpected ASYN " + std::to_string(message.subtype));
        return;
    }
}

// Handles the host's answer to an earlier syncLocked(). Several answers move the handshake on:
// CWPA gives the audio clock, AFMT opens the way to CVRP, CVRP starts the stream, and CLOK gives
// the clock for TIME requests.
void SimulatedPhone::replyLocked(const ScreenMessage& message)
{
    const auto pending = pendingSyncs_.find(message.correlationId);
    if (pending == pendingSyncs_.end()) {
        violation("reply to nothing asked");
        return;
    }
    const std::uint32_t subtype = pending->second;
    // Each request takes one reply; a second with the same id is recorded as a reply to nothing
    // asked.
    pendingSyncs_.erase(pending);
    ByteReader in(message.payload);
    switch (subtype) {
    case magic::kCwpa:
        hostAudioClock_ = in.u64();
        ++stats_.clockReplies;
        break;
    case magic::kAfmt: {
        auto answer = parseDictionary(message.payload, magic::kDict);
        const Value* error = answer ? answer->find(std::string("Error")) : nullptr;
        // A missing or non-numeric Error counts the same as a non-zero one. The violation is
        // recorded, but the handshake still goes on.
        if (!error || !error->as<Number>() || error->as<Number>()->integer != 0)
            violation("AFMT reply without Error 0");
        afmtAnswered_ = true;
        if (behaviour_.audioBeforeVideo)
            startAudioLocked(Clock::now());
        maybeDescribeStreamLocked();
        break;
    }
    case magic::kCvrp: {
        // Has to be read first, because the messages queued below are addressed to this clock.
        hostVideoClock_ = in.u64();
        ++stats_.clockReplies;
        // The clock set-up the real phone sends once the host has a video clock.
        Dictionary property;
        property.add(std::string("ObeyEmptyMediaMarkers"), Value{true});
        sendLocked(build::asyn(hostVideoClock_, magic::kSprp,
                               serializeDictionary(property, magic::kDict)));
        property = {};
        property.add(std::string("RenderEmptyMedia"), Value{false});
        sendLocked(build::asyn(hostVideoClock_, magic::kSprp,
                               serializeDictionary(property, magic::kDict)));
        sendLocked(build::asyn(hostVideoClock_, magic::kTbas, u64Payload(kDeviceTimebase)));
        ByteWriter rate;
        rate.f32(1.0f);
        rate.f32(1.0f);
        writeCmTime(rate, CmTime::fromNanoseconds(0));
        sendLocked(build::asyn(hostVideoClock_, magic::kSrat, rate.bytes()));
        syncLocked(hostVideoClock_, magic::kClok);
        streaming_ = true;
        const auto now = Clock::now();
        // The first picture is due at once and waits only for a NEED; the first periodic TIME
        // request is a full second away.
        nextFrame_ = now;
        nextTime_ = now + kTimePeriod;
        startAudioLocked(now);
        // Picks the first mark strictly after now. With a 1 s period and a phone time of 2.3 s, (2
        // + 1) * 1 s = 3 s. Zero means there are no marks.
        nextMarkNs_ =
            behaviour_.markPeriod.count() > 0
                ? (phoneTimeNs(now) / std::chrono::nanoseconds(behaviour_.markPeriod).count() + 1) *
                      std::chrono::nanoseconds(behaviour_.markPeriod).count()
                : 0;
        break;
    }
    case magic::kClok:
        hostClock_ = in.u64();
        ++stats_.clockReplies;
        syncLocked(hostClock_, magic::kTime);
        syncLocked(hostClock_, magic::kTime);
        break;
    case magic::kTime: {
        const CmTime time = readCmTime(in);
        if (!time.isValid())
            violation("TIME reply not a valid time");
        stats_.timeReplies.push_back(time);
        break;
    }
    case magic::kSkew:
        stats_.skewReplies.push_back(in.f64());
        break;
    case magic::kStop:
        stats_.stopAnswered = true;
        if (message.payload.size() != 4 || message.status != 0)
            violation("STOP reply not 8 zero bytes");
        // Ends both streams before the clocks are released, so that no FEED or EAT! follows the
        // RELS for its clock.
        streaming_ = audioFlowing_ = false;
        if (behaviour_.releasesClocks) {
            sendLocked(build::asyn(hostVideoClock_, magic::kRels));
            // The host may stop before it has answered CLOK; then there is no such clock to
            // release.
            if (hostClock_ != 0)
                sendLocked(build::asyn(hostClock_, magic::kRels));
        }
        return;
    default:
        break;
    }
    // One check after the switch covers the numeric reads in the cases above, so they need no
    // checks of their own.
    if (!in.ok())
        violation("reply too short");
}

// Sends CVRP at most once per session, and only when AFMT has been answered, HPD1 has come with
// the H.264 capability and the screen is awake. Calling it too early does nothing.
void SimulatedPhone::maybeDescribeStreamLocked()
{
    if (streamDescribed_ || !afmtAnswered_ || !stats_.hpd1Received || !behaviour_.screenAwake)
        return;
    // Recent phones wait for this capability before describing anything.
    if (!stats_.hpd1HasH264444)
        return;
    Dictionary description;
    description.add(std::string("PreparedQueueHighWaterLevel"), Value{cmTimeDictionary(5, 30)});
    description.add(std::string("PreparedQueueLowWaterLevel"), Value{cmTimeDictionary(3, 30)});
    // Without a video the stream is still described, only without a format, and no FEED will
    // follow.
    if (video_)
        description.add(std::string("FormatDescription"),
                        Value{FormatDescription::h264(video_->width, video_->height, video_->sps,
                                                      video_->pps)});
    ByteWriter payload;
    // The host learns the phone's video clock here and must name it in each NEED.
    payload.u64(kDeviceVideoClock);
    writeDictionary(payload, description, magic::kDict);
    syncLocked(kEmptyClockRef, magic::kCvrp, payload.bytes());
    streamDescribed_ = true;
}

// Tells read() how long it may sleep. Sound and pictures count only under the same conditions as
// in produceDueLocked(); keep the two in step, or read() may sleep past something that is due.
SimulatedPhone::Clock::time_point SimulatedPhone::nextDueLocked() const
{
    auto next = Clock::time_point::max();
    if (audioFlowing_ && !audioStopped_)
        next = nextAudioDueLocked();
    if (!streaming_)
        return next;
    if (credits_ > 0 && !videoStopped_ && !framesHeld_ && video_ && !video_->accessUnits.empty()) {
        next = std::min(next, nextFrame_);
        if (nextMarkNs_ > 0 && video_->flashUnit)
            next = std::min(next, hostTimeAt(nextMarkNs_));
    }
    return std::min(next, nextTime_);
}

// Late sound and late pictures are treated differently: all overdue EAT! are sent to keep the
// sound continuous, while at most one picture goes out per call. The loop ends because
// sendAudioLocked() moves audioPts_, and with it the due time, forward.
void SimulatedPhone::produceDueLocked(Clock::time_point now)
{
    while (audioFlowing_ && !audioStopped_ && now >= nextAudioDueLocked())
        sendAudioLocked();
    if (!streaming_)
        return;
    if (now >= nextTime_ && hostClock_ != 0 && !videoStopped_) {
        syncLocked(hostClock_, magic::kTime);
        nextTime_ = now + kTimePeriod;
    }
    if (credits_ > 0 && !videoStopped_ && !framesHeld_ && video_ && !video_->accessUnits.empty() &&
        now >= nextFrame_) {
        sendFeedLocked(now);
        // 30 frames per second gives 33333333 ns. The lower bound of 1 avoids dividing by zero.
        const auto period =
            std::chrono::nanoseconds(1'000'000'000 / std::max(1, behaviour_.framesPerSecond));
        nextFrame_ += period;
        // A picture due at 0 ms but sent at 100 ms would put the next at 33 ms, already past. It
        // is set to 133 ms instead, so a slow reader or a late NEED does not cause a burst.
        if (nextFrame_ < now)
            nextFrame_ = now + period;
    }
}

// Sends one picture: the flash if a mark has come, otherwise the next unit in the loop. The caller
// has checked that there is a credit and that the video has units.
void SimulatedPhone::sendFeedLocked(Clock::time_point now)
{
    // Garbage takes the place of one FEED, once per session, and uses no credit. With
    // garbageAfterFeeds at 3, it goes out where the fourth FEED would have been.
    if (behaviour_.garbage != PhoneGarbage::None && !garbageSent_ &&
        stats_.feedsSent >= behaviour_.garbageAfterFeeds) {
        sendGarbageLocked();
        return;
    }
    std::int64_t phoneNs = phoneTimeNs(now);
    std::size_t unitIndex = nextUnit_;
    const std::size_t units = video_->accessUnits.size();
    if (nextMarkNs_ > 0 && video_->flashUnit && phoneNs >= nextMarkNs_) {
        // The flash carries its mark's time exactly, as the click does.
        unitIndex = *video_->flashUnit;
        phoneNs = nextMarkNs_;
        // nextUnit_ is left alone here, so ordinary playback later picks up from where the flash
        // interrupted it.
        nextMarkNs_ += std::chrono::nanoseconds(behaviour_.markPeriod).count();
        resumesAtKeyFrame_ = true;
    } else {
        if (resumesAtKeyFrame_) {
            // What follows the flash must not refer to pictures the flash replaced.
            for (std::size_t i = 0; i < units && !video_->accessUnits[unitIndex].isKeyFrame; ++i)
                unitIndex = (unitIndex + 1) % units;
            resumesAtKeyFrame_ = false;
        }
        // The flash unit belongs to marks only, so the ordinary loop steps over it.
        if (video_->flashUnit && unitIndex == *video_->flashUnit)
            unitIndex = (unitIndex + 1) % units;
        nextUnit_ = (unitIndex + 1) % units;
    }
    const EncodedAccessUnit& unit = video_->accessUnits[unitIndex];

    const auto pts = CmTime::fromNanoseconds(kVideoTimeOrigin + phoneNs);
    SampleBuffer sample;
    sample.outputPresentation = pts;
    sample.timings.push_back(
        {CmTime{1, behaviour_.framesPerSecond, CmTime::kValid, 0}, pts, CmTime{}});
    // Key frames also carry the SPS and PPS below, so a decoder can start at any of them.
    sample.data = unit.avcc;
    sample.sampleCount = 1;
    sample.sampleSizes.push_back(std::uint32_t(unit.avcc.size()));
    if (unit.isKeyFrame)
        sample.format =
            FormatDescription::h264(video_->width, video_->height, video_->sps, video_->pps);
    Dictionary attachments;
    attachments.add(std::uint16_t(28), Value{Number::int32(0)});
    sample.attachments = std::move(attachments);
    ByteWriter payload;
    writeSampleBuffer(payload, sample);
    sendLocked(build::asyn(hostVideoClock_, magic::kFeed, payload.bytes()));

    --credits_;
    ++stats_.feedsSent;
    // Stays at 0 as long as no FEED goes out without a NEED, which is what tests can check.
    stats_.maxFeedsAheadOfNeeds =
        std::max(stats_.maxFeedsAheadOfNeeds, stats_.feedsSent - stats_.needsReceived);
    changed_.notify_all();
    // The FEED just queued can still be read: with 5, the host gets the fifth FEED whole and then
    // the disconnect.
    if (behaviour_.unplugAfterFeeds >= 0 && stats_.feedsSent >= behaviour_.unplugAfterFeeds)
        unplugWhenDrained_ = true;
}

// Converts host time to nanoseconds of phone time since the session began. At an audioRate of
// 48100 the factor is 48100 / 48000, so 10 s of host time are about 10.021 s on the phone.
std::int64_t SimulatedPhone::phoneTimeNs(Clock::time_point at) const
{
    const double rate = behaviour_.audioRate / kAudioRate;
    return std::int64_t(double((at - sessionStart_).count()) * rate);
}

// The inverse of phoneTimeNs(), used to turn phone times into moments to wake at. audioRate must
// be above zero.
SimulatedPhone::Clock::time_point SimulatedPhone::hostTimeAt(std::int64_t phoneNs) const
{
    const double rate = behaviour_.audioRate / kAudioRate;
    return sessionStart_ + std::chrono::nanoseconds(std::int64_t(double(phoneNs) / rate));
}

// Does nothing if sound already flows, so the call made at the CVRP reply leaves the times of
// sound begun at the AFMT answer unbroken.
void SimulatedPhone::startAudioLocked(Clock::time_point now)
{
    if (audioFlowing_ || !behaviour_.sendsAudio)
        return;
    audioFlowing_ = true;
    // A few frames past zero, as phones start; the first EAT! holds the sound from now.
    audioPts_ = kAudioFrames;
    // Ties PTS to phone time so that PTS 1024 falls on now. Starting at 500 ms, PTS 0 lies at 500
    // - 21.33 = 478.67 ms.
    audioPtsToPhoneNs_ = phoneTimeNs(now) - audioPts_ * 1'000'000'000 / kAudioRate;
}

SimulatedPhone::Clock::time_point SimulatedPhone::nextAudioDueLocked() const
{
    // An EAT! leaves once its last frame's phone time has come, less the lead.
    const std::int64_t endNs =
        audioPtsToPhoneNs_ + (audioPts_ + kAudioFrames) * 1'000'000'000 / kAudioRate;
    // Continuing that example, the first EAT! ends at PTS 2048, or 521.33 ms, so without a lead it
    // leaves 21.33 ms after the start. A lead greater than that makes the first ones due
    // immediately.
    return hostTimeAt(endNs - std::chrono::nanoseconds(behaviour_.audioLead).count());
}

// Builds and queues one EAT! of 1024 frames, or skips a stretch of sound when a gap is due.
// audioPts_ always refers to the first frame not yet sent.
void SimulatedPhone::sendAudioLocked()
{
    if (stats_.audioSent == behaviour_.audioGapAfter) {
        // These frames are never sent: the phone's times go on without them.
        behaviour_.audioGapAfter = -1;
        // A 100 ms gap skips 4800 frames. Due times derive from audioPts_, so the next EAT! also
        // leaves 100 ms later. The trigger is cleared first because audioSent does not change here
        // and would match again on the next call.
        audioPts_ += std::chrono::milliseconds(behaviour_.audioGap).count() * kAudioRate / 1000;
        return;
    }
    if (stats_.audioSent == behaviour_.audioJumpAfter) {
        behaviour_.audioJumpAfter = -1;
        audioPts_ += kJumpFrames;
        // Moving the mapping back by the same 5 s cancels the jump in phone time: only the written
        // PTS leaps, while sending times and clicks stay where they were.
        audioPtsToPhoneNs_ -= kJumpFrames * 1'000'000'000 / kAudioRate;
    }
    SampleBuffer sample;
    sample.outputPresentation = CmTime{audioPts_, kAudioRate, CmTime::kValid, 0};
    sample.data.assign(std::size_t{kAudioFrames} * 4, 0); // silence
    const std::int64_t markNs = std::chrono::nanoseconds(behaviour_.markPeriod).count();
    if (markNs > 0) {
        for (std::uint32_t frame = 0; frame < kAudioFrames; ++frame) {
            // Clicks are placed frame by frame in phone time, so one that crosses from one EAT!
            // into the next continues without a break.
            const std::int64_t phoneNs =
                audioPtsToPhoneNs_ + (audioPts_ + frame) * 1'000'000'000 / kAudioRate;
            const std::int64_t sinceMark = phoneNs % markNs;
            // Sound before the first full period stays silent, as the first mark is at markNs and
            // not at zero. This also keeps out negative phone times, whose remainder would be
            // negative.
            if (phoneNs < markNs || sinceMark >= kClickNs)
                continue;
            // Each half wave lasts 250000 ns. 3 ms after a mark, 3000000 / 250000 = 12 is even, so
            // the wave is high.
            const bool high = (sinceMark / 250'000) % 2 == 0; // 2 kHz
            const auto value = std::uint16_t(high ? kClickLevel : -kClickLevel);
            // Writes the same sample to both channels, low byte first: 16000 is 0x3e80 and becomes
            // 80 3e 80 3e.
            for (int byte = 0; byte < 4; ++byte)
                sample.data[frame * 4 + byte] = std::uint8_t(value >> (8 * (byte % 2)));
        }
    }
    audioPts_ += kAudioFrames;
    sample.sampleCount = kAudioFrames;
    // One size stands for all 1024 samples, each a 4-byte stereo frame, which matches the 4096
    // bytes of data.
    sample.sampleSizes.push_back(4);
    if (stats_.audioSent == 0 && behaviour_.audioFormatOnFirst) {
        FormatDescription format;
        format.mediaType = magic::kSound;
        format.audioDescription = phoneAudioDescription();
        sample.format = format;
    }
    ByteWriter payload;
    writeSampleBuffer(payload, sample);
    sendLocked(build::asyn(hostAudioClock_, magic::kEat, payload.bytes()));
    ++stats_.audioSent;
    // The host learns how far our audio clock drifts from its own once audio is flowing.
    if (stats_.audioSent == 3 && !skewAsked_) {
        skewAsked_ = true;
        syncLocked(hostAudioClock_, magic::kSkew);
    }
}

// Queues the chosen malformed output. The cases break different layers: the length field, the
// message kind, the sample buffer inside a sound message, or the end of the stream.
void SimulatedPhone::sendGarbageLocked()
{
    garbageSent_ = true;
    ByteWriter out;
    switch (behaviour_.garbage) {
    case PhoneGarbage::None:
        return;
    case PhoneGarbage::ShortLength:
        // Claims 4 bytes, though the length and kind fields alone take 8.
        out.u32(4);
        out.u32(magic::kAsyn);
        out.u64(0);
        break;
    case PhoneGarbage::HugeLength:
        out.u32(0xfffffff0u);
        out.u32(magic::kAsyn);
        out.u64(0);
        break;
    case PhoneGarbage::UnknownKind:
        out.openAtom(fourCc("zzzz"));
        out.u64(0);
        out.closeAtom(0);
        break;
    case PhoneGarbage::TruncatedFeed: {
        ByteWriter sbuf;
        // The FEED around this is framed correctly, so the mismatch only appears when the sample
        // buffer itself is parsed: it claims 5000 bytes and 16 are there.
        sbuf.u32(5000); // claims far more than follows
        sbuf.u32(magic::kSampleBuffer);
        sbuf.u32(32);
        sbuf.u32(magic::kOutputPts);
        out.bytes() = build::asyn(hostVideoClock_, magic::kFeed, sbuf.bytes());
        break;
    }
    case PhoneGarbage::TruncatedTail: {
        Bytes feed = build::asyn(hostVideoClock_, magic::kFeed, Bytes(64, 0));
        feed.resize(feed.size() / 2);
        out.bytes() = std::move(feed);
        // Must be queued before unplugWhenDrained_ is set, because sendLocked() drops everything
        // after that. The host reads half a message and then gets Disconnected.
        sendLocked(out.take());
        unplugWhenDrained_ = true; // the rest never comes
        return;
    }
    }
    sendLocked(out.take());
}

} // namespace usbphone
