/*
 * Drives a capture session from the first PING to its end. receive() cuts the input into messages
 * and passes them through handle() to the SYNC and ASYN handlers, which queue replies in outgoing_
 * and results in events_ for the caller to collect. State changes go through setState(), which
 * also reports them, while tick() turns a passed deadline into a failure or a forced stop. CWPA
 * and CVRP supply the phone's clocks that later messages must name, and CVRP starts the cycle in
 * which FEED is answered with NEED. A stop is complete once the phone has sent STOP and released
 * the clocks counted in unreleasedClocks_.
 */
#include "devices/usbphone/protocol/ScreenProtocolEngine.h"

#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"

#include <utility>

namespace usbphone {

namespace {

// The phone's SPS chooses the size of every decoded picture; beyond this side a picture would
// cost a gibibyte or more in each of several places downstream.
constexpr std::uint64_t kMaxPictureSide = 4096;
// A phone holds a handful of our clocks; each request for one is remembered until released.
constexpr std::size_t kMaxUnreleasedClocks = 64;

// Why the pictures `sps` describes are refused; empty when they are not.
std::string refusedSps(std::span<const std::uint8_t> sps)
{
    const auto size = h264::parseSpsSize(sps);
    if (!size)
        return "picture size unreadable: " + size.error();
    // Either side alone is enough to refuse: 4096x4096 passes, 4097x16 does not.
    if (size->width > kMaxPictureSide || size->height > kMaxPictureSide)
        return "pictures of " + std::to_string(size->width) + "x" + std::to_string(size->height) +
               " are beyond " + std::to_string(kMaxPictureSide) + "x" +
               std::to_string(kMaxPictureSide);
    return {};
}

} // namespace

ScreenProtocolEngine::ScreenProtocolEngine(ScreenEngineOptions options) : options_(options) {}

std::string ScreenProtocolEngine::failureMessage(ScreenFailure failure)
{
    switch (failure) {
    case ScreenFailure::None:
        return {};
    case ScreenFailure::NoPing:
        return "L’iPhone ne répond pas. Débranchez-le puis rebranchez-le.";
    case ScreenFailure::NoVideo:
        return "L’iPhone n’envoie aucune image. Déverrouillez-le et allumez son écran.";
    case ScreenFailure::Disconnected:
        return "L’iPhone a été débranché.";
    case ScreenFailure::UsbIo:
        return "La liaison USB avec l’iPhone a échoué.";
    case ScreenFailure::ProtocolError:
        return "L’iPhone a envoyé des données illisibles.";
    case ScreenFailure::StopTimeout:
        return "L’iPhone n’a pas confirmé la fin de la recopie.";
    }
    return {};
}

// Sends nothing, since the phone speaks first; it only arms the ping deadline. A second call is
// ignored and so cannot push that deadline back.
void ScreenProtocolEngine::start(Nanos now)
{
    if (state_ != ScreenSessionState::Idle)
        return;
    deadline_ = now + options_.pingTimeout;
    hasDeadline_ = true;
    setState(ScreenSessionState::WaitingForPing);
}

// Bytes that come before start() or after the end are dropped, not kept for later. Input may end
// in the middle of a message: the framer holds the remainder until the next call.
void ScreenProtocolEngine::receive(std::span<const std::uint8_t> bytes, Nanos now)
{
    if (isFinished() || state_ == ScreenSessionState::Idle)
        return;
    framer_.append(bytes);
    // The state is tested again for each message because handling one can end the session; those
    // queued behind it are then left unhandled.
    while (!isFinished()) {
        auto bytesOfMessage = framer_.next();
        if (!bytesOfMessage)
            break;
        // The message's payload is a view into bytesOfMessage, which lives for this iteration
        // only, so handlers must copy whatever they keep.
        auto message = parseScreenMessage(*bytesOfMessage);
        if (!message) {
            fail(ScreenFailure::ProtocolError, message.error());
            return;
        }
        handle(*message, now);
    }
    if (framer_.failed())
        fail(ScreenFailure::ProtocolError, framer_.error());
    // Deadlines are checked after the messages, so a CVRP that arrives in the same read as the
    // video deadline still counts: it clears the deadline first.
    tick(now);
}

void ScreenProtocolEngine::tick(Nanos now)
{
    if (isFinished() || !hasDeadline_ || now < deadline_)
        return;
    switch (state_) {
    case ScreenSessionState::WaitingForPing:
        fail(ScreenFailure::NoPing);
        break;
    case ScreenSessionState::Negotiating:
        fail(ScreenFailure::NoVideo);
        break;
    // A phone that never completes the stop still leaves the session Stopped, not Failed; only the
    // failure code tells the two endings apart.
    case ScreenSessionState::Stopping:
        setState(ScreenSessionState::Stopped, ScreenFailure::StopTimeout);
        break;
    default:
        break;
    }
}

// Repeated calls while Stopping, or after the end, do nothing, so they cannot extend the stop
// deadline. The queued messages must still be written even if the session is already finished on
// return.
void ScreenProtocolEngine::requestStop(Nanos now)
{
    switch (state_) {
    case ScreenSessionState::Idle:
    case ScreenSessionState::WaitingForPing:
        // Nothing was set up on the phone: nothing to take down.
        setState(ScreenSessionState::Stopped);
        return;
    case ScreenSessionState::Negotiating:
    case ScreenSessionState::Streaming:
        break;
    default:
        return;
    }
    // HPA0 has to name the phone's audio clock, so it is sent only if CWPA supplied one.
    if (hasDeviceAudioClock_)
        send(build::hpa0(deviceAudioClock_));
    send(build::hpd0());
    deadline_ = now + options_.stopTimeout;
    hasDeadline_ = true;
    setState(ScreenSessionState::Stopping);
    // Before the stream was described the phone holds no clock of ours and sends no STOP.
    if (!hasDeviceVideoClock_)
        setState(ScreenSessionState::Stopped);
}

// None and Timeout leave the session untouched. NotFound counts as unplugged, like Disconnected;
// other errors become UsbIo.
void ScreenProtocolEngine::channelFailed(UsbError error, Nanos)
{
    if (isFinished() || error == UsbError::None || error == UsbError::Timeout)
        return;
    // Clocks may still be unreleased here; the phone's STOP is enough, because a phone that is
    // gone can release nothing more.
    if (state_ == ScreenSessionState::Stopping && stopAnswered_) {
        // The phone went away after confirming the stop: that is an ending, not a failure.
        setState(ScreenSessionState::Stopped);
        return;
    }
    fail(error == UsbError::Disconnected || error == UsbError::NotFound
             ? ScreenFailure::Disconnected
             : ScreenFailure::UsbIo);
}

// Hands over the queue in sending order and leaves it empty, so each message is given out once.
std::vector<Bytes> ScreenProtocolEngine::takeOutgoing()
{
    return std::exchange(outgoing_, {});
}
std::vector<ScreenEvent> ScreenProtocolEngine::takeEvents()
{
    return std::exchange(events_, {});
}

// Each call gives a different number, which lets unreleasedClocks_ identify a clock by its
// reference alone.
std::uint64_t ScreenProtocolEngine::newClockRef()
{
    return nextClockRef_++;
}

// Does not check the transition, so callers must make sure the session has not already ended.
// Entering a final state disarms the deadline; any other change leaves it as it is, and callers
// set or clear it themselves.
void ScreenProtocolEngine::setState(ScreenSessionState state, ScreenFailure failure,
                                    std::string detail)
{
    // Must come before isFinished(), which reads state_.
    state_ = state;
    if (isFinished())
        hasDeadline_ = false;
    events_.push_back(
        ScreenStateChange{state, failure, failureMessage(failure), std::move(detail)});
}

void ScreenProtocolEngine::fail(ScreenFailure failure, std::string detail)
{
    setState(ScreenSessionState::Failed, failure, std::move(detail));
}

void ScreenProtocolEngine::handle(const ScreenMessage& message, Nanos now)
{
    switch (message.kind) {
    case magic::kPing:
        // Only the first PING is answered; a later one would otherwise restart the negotiation and
        // its deadline.
        if (state_ == ScreenSessionState::WaitingForPing) {
            send(build::ping());
            // Recent phones want the capabilities right after the ping, older ones with CWPA;
            // both are sent, and the phone describes no stream without them.
            sendDisplayCapabilities();
            // Replaces the ping deadline, which is still armed. With the default options, a PING
            // at 2 s moves the limit from 5 s to 12 s.
            deadline_ = now + options_.videoTimeout;
            setState(ScreenSessionState::Negotiating);
        }
        break;
    case magic::kSync:
        handleSync(message, now);
        break;
    case magic::kAsyn:
        handleAsyn(message, now);
        break;
    default:
        break; // replies to nothing we asked
    }
}

// Every branch replies under the request's correlation id unless it fails the session. Requests
// are served while Stopping too, since the phone can still be waiting for answers then.
void ScreenProtocolEngine::handleSync(const ScreenMessage& message, Nanos now)
{
    const auto id = message.correlationId;
    switch (message.subtype) {
    case magic::kCwpa: {
        auto request = parseClockRequest(message);
        if (!request)
            return fail(ScreenFailure::ProtocolError, request.error());
        deviceAudioClock_ = request->deviceClockRef;
        hasDeviceAudioClock_ = true;
        sendDisplayCapabilities();
        // This clock is not put in unreleasedClocks_, so a stop does not wait for its release.
        send(build::clockReply(id, newClockRef()));
        send(build::hpa1(deviceAudioClock_));
        break;
    }
    case magic::kAfmt:
        // The phone waits for this answer whatever it describes; a description we cannot
        // read leaves the sound to the first EAT!'s own.
        if (auto format = parseAudioFormat(message.payload))
            audioFormat_ = *format;
        // The answer is {"Error": 0} even for a format we cannot play; handleAudio leaves such
        // sound out later.
        send(build::errorReply(id, 0));
        break;
    case magic::kCvrp: {
        auto request = parseClockRequest(message);
        if (!request)
            return fail(ScreenFailure::ProtocolError, request.error());
        deviceVideoClock_ = request->deviceClockRef;
        hasDeviceVideoClock_ = true;
        // The description is present here because parseClockRequest fails a CVRP without a
        // readable one. If it holds no format or no AVC record, streaming still starts and the
        // format is taken from a later FEED.
        if (const FormatDescription* format = formatOf(*request->description)) {
            if (auto record = format->avcConfigRecord()) {
                auto config = h264::parseAvcConfig(*record);
                if (!config)
                    return fail(ScreenFailure::ProtocolError, config.error());
                if (auto why = refusedSps(config->sps); !why.empty())
                    return fail(ScreenFailure::ProtocolError, why);
                format_ = ScreenFormat{format->width, format->height, config->sps, config->pps};
                events_.push_back(*format_);
            }
        }
        // CVRP and CLOK share this limit: with 64 clocks outstanding, the next request ends the
        // session.
        if (unreleasedClocks_.size() >= kMaxUnreleasedClocks)
            return fail(ScreenFailure::ProtocolError, "too many clocks asked for");
        const auto videoClock = newClockRef();
        unreleasedClocks_.insert(videoClock);
        // This first NEED starts the frame cycle; after it, handleFeed sends one for each FEED it
        // can read.
        send(build::need(deviceVideoClock_));
        send(build::clockReply(id, videoClock));
        // The test keeps a CVRP that arrives during a stop from reviving the stream, and a
        // repeated one from reporting Streaming twice.
        if (state_ == ScreenSessionState::Negotiating) {
            hasDeadline_ = false;
            setState(ScreenSessionState::Streaming);
        }
        break;
    }
    case magic::kClok: {
        if (unreleasedClocks_.size() >= kMaxUnreleasedClocks)
            return fail(ScreenFailure::ProtocolError, "too many clocks asked for");
        const auto clock = newClockRef();
        unreleasedClocks_.insert(clock);
        send(build::clockReply(id, clock));
        break;
    }
    case magic::kTime:
        // The same `now` stamps the audio arrivals, so the phone and the caller see one time base.
        send(build::timeReply(id, CmTime::fromNanoseconds(now.count())));
        break;
    case magic::kSkew:
        // Before any sound both differences are zero, and audioSkew answers 48000.
        send(build::skewReply(id, audioSkew((lastAudioArrival_ - firstAudioArrival_).count(),
                                            audioFramesSinceFirst_)));
        break;
    case magic::kStop:
        send(build::zeroReply(id));
        // A STOP we did not ask for is answered, but it does not end the session.
        if (state_ == ScreenSessionState::Stopping) {
            stopAnswered_ = true;
            finishStopIfDone();
        }
        break;
    case magic::kOg:
    default:
        // Unknown requests still get a reply: the phone waits for one.
        send(build::zeroReply(id));
        break;
    }
}

void ScreenProtocolEngine::handleAsyn(const ScreenMessage& message, Nanos now)
{
    switch (message.subtype) {
    case magic::kFeed:
        handleFeed(message);
        break;
    case magic::kRels:
        // Releasing a reference that is not in the set has no effect. Releases also count before a
        // stop, so the set holds just what is still outstanding.
        unreleasedClocks_.erase(message.clockRef);
        if (state_ == ScreenSessionState::Stopping)
            finishStopIfDone();
        break;
    case magic::kEat:
        handleAudio(message, now);
        break;
    default:
        break; // SPRP, SRAT, TBAS, TJMP: nothing for us to do
    }
}

void ScreenProtocolEngine::sendDisplayCapabilities()
{
    send(build::hpd1(options_.displayWidth, options_.displayHeight));
}

void ScreenProtocolEngine::handleFeed(const ScreenMessage& message)
{
    // A FEED outside Streaming gets no NEED, so once a stop is asked no further picture is
    // requested.
    if (state_ != ScreenSessionState::Streaming)
        return;
    auto sample = parseSampleMessage(message);
    if (!sample)
        return fail(ScreenFailure::ProtocolError, sample.error());
    // One NEED per FEED keeps exactly one frame in flight.
    send(build::need(deviceVideoClock_));

    if (sample->format) {
        if (auto record = sample->format->avcConfigRecord()) {
            auto config = h264::parseAvcConfig(*record);
            if (!config)
                return fail(ScreenFailure::ProtocolError, config.error());
            if (auto why = refusedSps(config->sps); !why.empty())
                return fail(ScreenFailure::ProtocolError, why);
            ScreenFormat format{sample->format->width, sample->format->height, config->sps,
                                config->pps};
            // An empty format_ differs from any format, so the first one is reported too. The
            // event goes out before the frame that depends on it, and an unchanged format is not
            // repeated.
            if (format_ != format) {
                format_ = format;
                events_.push_back(format);
            }
        }
    }
    if (sample->data.empty())
        return; // an empty media marker
    auto nals = h264::splitAvcc(sample->data);
    if (!nals)
        return fail(ScreenFailure::ProtocolError, nals.error());

    ScreenFrame frame;
    // This pass has to finish before any output is written: parameter sets can stand ahead of the
    // IDR unit, and whether to drop them depends on having found one.
    for (auto nal : *nals) {
        if (h264::nalType(nal) == h264::Idr)
            frame.isKeyFrame = true;
        // Parameter sets inside the frame data bypass the check made on the format, so their
        // picture size is checked here as well.
        if (h264::nalType(nal) == h264::Sps)
            if (auto why = refusedSps(nal); !why.empty())
                return fail(ScreenFailure::ProtocolError, why);
    }
    // The extra 8 allow four bytes in front of each of the two parameter sets: 1000 bytes of data
    // with an SPS of 20 and a PPS of 4 reserve 1032.
    frame.annexB.reserve(sample->data.size() +
                         (format_ ? format_->sps.size() + format_->pps.size() + 8 : 0));
    if (frame.isKeyFrame && format_) {
        h264::appendAnnexB(frame.annexB, format_->sps);
        h264::appendAnnexB(frame.annexB, format_->pps);
    }
    for (auto nal : *nals) {
        const int type = h264::nalType(nal);
        // Without a known format nothing was put in front, so the frame's own parameter sets are
        // kept.
        if (frame.isKeyFrame && format_ && (type == h264::Sps || type == h264::Pps))
            continue; // already in front
        h264::appendAnnexB(frame.annexB, nal);
    }
    // A time that has no nanosecond value becomes 0, so 0 does not prove that the phone sent a
    // zero time.
    frame.presentationNs = sample->presentationTime().nanoseconds().value_or(0);
    events_.push_back(std::move(frame));
}

void ScreenProtocolEngine::handleAudio(const ScreenMessage& message, Nanos now)
{
    auto sample = parseSampleMessage(message);
    if (!sample)
        return fail(ScreenFailure::ProtocolError, "audio: " + sample.error());
    // Sound is accepted during Negotiating as well, because it may arrive before the stream is
    // described.
    if (state_ != ScreenSessionState::Negotiating && state_ != ScreenSessionState::Streaming)
        return;
    // A readable description here replaces whatever AFMT or an earlier EAT! gave; an unreadable
    // one leaves it in place.
    if (sample->format && sample->format->mediaType == magic::kSound) {
        if (auto format = parseAudioFormat(sample->format->audioDescription))
            audioFormat_ = *format;
    }
    // Without any description the phone sends what HPA1 asked for.
    if (audioFormat_ && !audioFormat_->isPlayable())
        return; // a sound we cannot play is left out; the picture goes on
    // The first message only starts the clock, and its frames are not counted, because n arrivals
    // span n − 1 intervals. Three messages of 1024 frames arriving 21.33 ms apart give 2048 frames
    // over 42.67 ms, which is 48 kHz; counting all 3072 would give 72 kHz.
    if (!hasAudio_) {
        hasAudio_ = true;
        firstAudioArrival_ = now;
    } else {
        audioFramesSinceFirst_ += std::int64_t(sample->data.size() / kAudioBytesPerFrame);
    }
    lastAudioArrival_ = now;
    if (sample->data.size() < kAudioBytesPerFrame)
        return;
    ScreenAudio audio;
    audio.presentation = sample->presentationTime();
    audio.samples = std::move(sample->data);
    // Cuts off an incomplete last frame: 4099 bytes become 4096, or 1024 frames.
    audio.samples.resize(audio.samples.size() - audio.samples.size() % kAudioBytesPerFrame);
    audio.arrivalNs = now.count();
    events_.push_back(std::move(audio));
}

// STOP and the last RELS can come in either order, so both handlers call this and whichever
// arrives second ends the session. They call it only while Stopping.
void ScreenProtocolEngine::finishStopIfDone()
{
    if (stopAnswered_ && unreleasedClocks_.empty())
        setState(ScreenSessionState::Stopped);
}

} // namespace usbphone
