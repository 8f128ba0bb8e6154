// The host-side engine against a scripted phone: what it answers to each message, in order,
// its timeouts on an injected clock, its stop sequence and its refusal of bad data.
#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"
#include "devices/usbphone/protocol/ScreenProtocolEngine.h"
#include "tests/devices/usbphone/SpsWriter.h"

#include <QtTest>

using namespace usbphone;
using namespace std::chrono_literals;

// Plays the phone's side of the screen protocol with messages built in memory and checks the bytes
// and events the engine gives back. Harness passes each message to receive() with a time it owns,
// then drains the outgoing messages and events, so deadlines are reached by adding to a variable.
// Most tests begin with toStreaming(), which runs the handshake and keeps the clock references the
// engine hands out, as later messages must be addressed to them. Calls made straight on the
// engine, such as requestStop() or tick(), need a collect() before their effects show in the
// harness.
Q_DECLARE_METATYPE(usbphone::Bytes)

namespace {

// The references the scripted phone gives for its own clocks. They differ so that a test can tell
// which one the engine addressed: HPA1 and HPA0 go to the audio clock, NEED to the video clock.
constexpr std::uint64_t kAudioClock = 0xa0d10;
constexpr std::uint64_t kVideoClock = 0x71de0;
const Bytes kSps = test::writeSps({});
// 16384 × 16384: a gibibyte for each decoded picture.
const Bytes kHugeSps = test::writeSps({.widthInMacroblocks = 1024, .heightInMapUnits = 1024});
// The low five bits of a NAL's first byte are its type: 0x68 gives 8, a PPS; 0x65 gives 5, a slice
// of a key (IDR) picture; 0x41 gives 1, a slice of another picture.
const Bytes kPps{0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x21};
const Bytes kSlice{0x41, 0x9a, 0x02};

Bytes payloadU64(std::uint64_t value)
{
    ByteWriter out;
    out.u64(value);
    return out.take();
}

// The phone's video clock comes first in the payload, then the dictionary with the format. The
// stated width and height are independent of the SPS, so a test can pair an ordinary size with an
// SPS that is huge or unreadable.
Bytes cvrp(std::uint64_t id, std::uint32_t width = 1170, std::uint32_t height = 2532,
           const Bytes& sps = kSps)
{
    Dictionary description;
    description.add(std::string("FormatDescription"),
                    Value{FormatDescription::h264(width, height, sps, kPps)});
    ByteWriter payload;
    payload.u64(kVideoClock);
    writeDictionary(payload, description, magic::kDict);
    return build::sync(kEmptyClockRef, magic::kCvrp, id, payload.bytes());
}

// One picture as the phone sends it. An empty list of NALs makes a sample without data, the marker
// that still asks for a NEED. The format is left out unless given, since the stream was described
// by CVRP.
Bytes feed(std::uint64_t hostClock, const std::vector<Bytes>& nals, std::int64_t ptsNs,
           std::optional<FormatDescription> format = std::nullopt)
{
    SampleBuffer sample;
    sample.outputPresentation = CmTime::fromNanoseconds(ptsNs);
    sample.timings.push_back(
        {CmTime{1, 60, CmTime::kValid, 0}, CmTime::fromNanoseconds(ptsNs), {}});
    // Inside a sample each NAL follows its own length (AVCC), while the engine hands out start
    // codes (Annex B). The tests build the input here and the expected output with annexB().
    for (const auto& nal : nals)
        h264::appendAvcc(sample.data, nal);
    sample.sampleCount = 1;
    sample.sampleSizes = {std::uint32_t(sample.data.size())};
    sample.format = std::move(format);
    ByteWriter payload;
    writeSampleBuffer(payload, sample);
    return build::asyn(hostClock, magic::kFeed, payload.bytes());
}

Bytes annexB(const std::vector<Bytes>& nals)
{
    Bytes out;
    for (const auto& nal : nals)
        h264::appendAnnexB(out, nal);
    return out;
}

// One EAT! of stereo frames (1024 silent ones unless told) with its sound format, as phones
// send the first one.
Bytes audioSample(std::uint64_t clockRef, std::int64_t pts = 1024, bool withFormat = true,
                  Bytes data = Bytes(4096, 0), const Bytes& description = build::lpcmDescription())
{
    SampleBuffer sample;
    sample.outputPresentation = CmTime{pts, 48000, CmTime::kValid, 0};
    sample.data = std::move(data);
    // A frame is 4 bytes, two 16-bit channels, so 4096 bytes count as 1024 frames. The division
    // rounds down: 4099 bytes also give 1024, and 3 bytes give 0. The single size entry below
    // stands for all the frames, which are equally long.
    sample.sampleCount = std::uint32_t(sample.data.size() / 4);
    sample.sampleSizes.push_back(4);
    FormatDescription format;
    format.mediaType = magic::kSound;
    format.audioDescription = description;
    if (withFormat)
        sample.format = format;
    ByteWriter payload;
    writeSampleBuffer(payload, sample);
    return build::asyn(clockRef, magic::kEat, payload.bytes());
}

// One message the engine sent. clockOrId holds the correlation id for a reply and the clock
// reference for any other kind, so check kind first where the two could be confused.
struct Sent
{
    std::uint32_t kind;
    std::uint32_t subtype;
    std::uint64_t clockOrId;
    Bytes payload;
};

// The engine with a clock the test moves, and what it sent, parsed.
struct Harness
{
    ScreenProtocolEngine engine;
    std::chrono::nanoseconds now = 1000s;
    std::vector<Sent> sent;
    std::vector<ScreenEvent> events;
    // Both stay zero until toStreaming() reads them from the engine's replies: hostVideoClock from
    // CVRP's and hostClock from CLOK's. FEED, STOP and RELS are then addressed to them.
    std::uint64_t hostVideoClock = 0;
    std::uint64_t hostClock = 0;

    explicit Harness(ScreenEngineOptions options = {}) : engine(options) {}

    // Appends to sent and events without clearing either. A failed QVERIFY2 returns from this
    // function alone: the test is marked failed, but its caller carries on with what was collected
    // so far.
    void collect()
    {
        for (auto& bytes : engine.takeOutgoing()) {
            auto message = parseScreenMessage(bytes);
            QVERIFY2(message, message.error().c_str());
            const std::uint64_t clockOrId =
                message->kind == magic::kReply ? message->correlationId : message->clockRef;
            sent.push_back({message->kind, message->subtype, clockOrId,
                            Bytes(message->payload.begin(), message->payload.end())});
        }
        for (auto& event : engine.takeEvents())
            events.push_back(std::move(event));
    }
    // Clears sent first, so the result is what this one message caused. Events are not cleared and
    // pile up over the whole test, which lets a test send several messages and then look at the
    // full sequence.
    std::vector<Sent> phoneSends(const Bytes& bytes)
    {
        sent.clear();
        engine.receive(bytes, now);
        collect();
        return sent;
    }
    std::vector<ScreenStateChange> states() const
    {
        std::vector<ScreenStateChange> out;
        for (const auto& event : events)
            if (auto* change = std::get_if<ScreenStateChange>(&event))
                out.push_back(*change);
        return out;
    }
    // Needs at least one state change in events, as back() on an empty vector is undefined. After
    // toStreaming(), which empties events, that means something must have changed the state since.
    const ScreenStateChange lastState() const { return states().back(); }
    // Picks the events of one type out of the variant and keeps their order; the others stay in
    // events.
    template <typename T> std::vector<T> eventsOf() const
    {
        std::vector<T> out;
        for (const auto& event : events)
            if (auto* e = std::get_if<T>(&event))
                out.push_back(*e);
        return out;
    }

    // Up to a described stream, checked in detail by handshakeAnswersEachRequest.
    void toStreaming()
    {
        // The order matters: the CVRP reply supplies the clock that CLOK is addressed to. Clearing
        // both lists at the end means that a test's counts start from zero and do not include the
        // handshake.
        engine.start(now);
        phoneSends(build::ping());
        phoneSends(build::sync(kEmptyClockRef, magic::kCwpa, 1, payloadU64(kAudioClock)));
        phoneSends(build::sync(kEmptyClockRef, magic::kAfmt, 2, build::lpcmDescription()));
        auto replies = phoneSends(cvrp(3));
        // CVRP is answered with NEED and then the reply, so the reply is the second message. at()
        // throws if it is absent, where an index would read past the end.
        hostVideoClock = ByteReader(replies.at(1).payload).u64();
        replies = phoneSends(build::sync(hostVideoClock, magic::kClok, 4));
        hostClock = ByteReader(replies.at(0).payload).u64();
        sent.clear();
        events.clear();
    }
};

// Replies to CWPA, CVRP and CLOK begin with the eight-byte reference of the clock the engine made
// for the phone.
std::uint64_t replyClock(const Sent& sent)
{
    ByteReader in(sent.payload);
    return in.u64();
}

} // namespace

class TestScreenProtocolEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handshakeAnswersEachRequest()
    {
        // The size is given here so that the DisplaySize the engine announces can be checked
        // against known numbers. Each request below has its own id, 0x51 to 0x54, so a reply that
        // answers the wrong one is noticed.
        Harness h(ScreenEngineOptions{.displayWidth = 1280, .displayHeight = 800});
        h.engine.start(h.now);
        h.collect();
        QCOMPARE(h.engine.state(), ScreenSessionState::WaitingForPing);
        QVERIFY(h.sent.empty()); // the phone speaks first

        // The capabilities, sent after our PING and again with CWPA.
        Dictionary displaySize;
        // The capabilities are compared as serialized bytes. The order in which keys are added and
        // the number type, float64 here, are therefore part of what is checked.
        displaySize.add(std::string("Width"), Value{Number::float64(1280)});
        displaySize.add(std::string("Height"), Value{Number::float64(800)});
        Dictionary expectedCapabilities;
        expectedCapabilities.add(std::string("Valeria"), Value{true});
        expectedCapabilities.add(std::string("HEVCDecoderSupports444"), Value{true});
        expectedCapabilities.add(std::string("H264DecoderSupports444"), Value{true});
        expectedCapabilities.add(std::string("DisplaySize"), Value{displaySize});
        const auto checkCapabilities = [&](const Sent& hpd1) {
            QCOMPARE(hpd1.kind, magic::kAsyn);
            QCOMPARE(hpd1.subtype, magic::kHpd1);
            QCOMPARE(hpd1.clockOrId, kEmptyClockRef);
            QCOMPARE(hpd1.payload, serializeDictionary(expectedCapabilities, magic::kDict));
        };

        // PING: our PING, then our capabilities right away.
        auto sent = h.phoneSends(build::ping());
        QCOMPARE(sent.size(), std::size_t(2));
        QCOMPARE(sent[0].kind, magic::kPing);
        checkCapabilities(sent[1]);
        QCOMPARE(h.engine.state(), ScreenSessionState::Negotiating);

        // CWPA: the capabilities again, a clock of ours, then HPA1 on the phone's audio clock.
        sent =
            h.phoneSends(build::sync(kEmptyClockRef, magic::kCwpa, 0x51, payloadU64(kAudioClock)));
        QCOMPARE(sent.size(), std::size_t(3));
        checkCapabilities(sent[0]);
        QCOMPARE(sent[1].kind, magic::kReply);
        QCOMPARE(sent[1].clockOrId, 0x51u);
        // This is the engine's clock, not the phone's kAudioClock. The phone addresses AFMT and
        // its sound to it, while HPA1 just below goes the other way, to the phone's clock.
        const std::uint64_t audioClock = replyClock(sent[1]);
        QCOMPARE(sent[2].subtype, magic::kHpa1);
        QCOMPARE(sent[2].clockOrId, kAudioClock);
        QCOMPARE(sent[2].payload, serializeDictionary(build::audioCapabilities(), magic::kDict));

        // AFMT: {"Error": 0}.
        sent = h.phoneSends(build::sync(audioClock, magic::kAfmt, 0x52, build::lpcmDescription()));
        QCOMPARE(sent.size(), std::size_t(1));
        auto answer = parseDictionary(sent[0].payload, magic::kDict);
        QVERIFY(answer);
        QCOMPARE(answer->find(std::string("Error"))->as<Number>()->integer, 0);

        // CVRP: the first NEED before the reply; the format comes out.
        sent = h.phoneSends(cvrp(0x53));
        QCOMPARE(sent.size(), std::size_t(2));
        // NEED asks the phone for a picture, so it carries the phone's own video clock. The reply
        // after it carries the reference that the engine chose.
        QCOMPARE(sent[0].subtype, magic::kNeed);
        QCOMPARE(sent[0].clockOrId, kVideoClock);
        QCOMPARE(sent[1].clockOrId, 0x53u);
        const std::uint64_t videoClock = replyClock(sent[1]);
        // References are how the two sides tell clocks apart, so a repeated one, or one equal to
        // the empty reference, would make later messages ambiguous.
        QVERIFY(videoClock != audioClock && videoClock != kEmptyClockRef);
        QCOMPARE(h.engine.state(), ScreenSessionState::Streaming);
        const auto formats = h.eventsOf<ScreenFormat>();
        QCOMPARE(formats.size(), std::size_t(1));
        QVERIFY(formats[0] == (ScreenFormat{1170, 2532, kSps, kPps}));

        // Clock set-up messages need nothing; audio is read but not answered.
        for (auto subtype : {magic::kSprp, magic::kTbas, magic::kSrat, magic::kTjmp})
            QVERIFY(h.phoneSends(build::asyn(videoClock, subtype, payloadU64(0))).empty());
        QVERIFY(h.phoneSends(audioSample(audioClock)).empty());

        // CLOK: yet another clock.
        sent = h.phoneSends(build::sync(videoClock, magic::kClok, 0x54));
        QCOMPARE(sent.size(), std::size_t(1));
        const std::uint64_t clock = replyClock(sent[0]);
        QVERIFY(clock != videoClock && clock != audioClock);

        const auto states = h.states();
        // WaitingForPing, Negotiating and Streaming. The set-up messages, the sound and CLOK must
        // not have added a change of their own.
        QCOMPARE(states.size(), std::size_t(3));
        QCOMPARE(states[2].state, ScreenSessionState::Streaming);
        QVERIFY(states[2].message.empty());
    }

    void requestsGetTheirReplies_data()
    {
        QTest::addColumn<std::uint32_t>("subtype");
        QTest::addColumn<Bytes>("expectedPayload");
        ByteWriter time;
        // 1234 s written as nanoseconds over a scale of 1,000,000,000. The test moves the clock
        // from 1000 s to 1234 s only after the handshake, so the answer must come from the time
        // passed with this very request.
        writeCmTime(time, CmTime{1234'000'000'000, 1'000'000'000, CmTime::kValid, 0});
        QTest::newRow("TIME: the injected monotonic clock") << magic::kTime << time.take();
        ByteWriter skew;
        skew.f64(48000.0);
        QTest::newRow("SKEW: no sound measured, clocks agree") << magic::kSkew << skew.take();
        QTest::newRow("OG: zeros") << magic::kOg << Bytes(4, 0);
        QTest::newRow("unknown: zeros, so the phone goes on") << fourCc("abcd") << Bytes(4, 0);
    }
    void requestsGetTheirReplies()
    {
        QFETCH(std::uint32_t, subtype);
        QFETCH(Bytes, expectedPayload);
        Harness h;
        h.toStreaming();
        h.now = 1234s;
        const auto sent = h.phoneSends(build::sync(h.hostClock, subtype, 0x99));
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].kind, magic::kReply);
        QCOMPARE(sent[0].clockOrId, 0x99u);
        QCOMPARE(sent[0].payload, expectedPayload);
    }

    void soundBecomesAudioEvents_data()
    {
        QTest::addColumn<bool>("firstHasFormat");
        QTest::addColumn<Bytes>("afmtDescription");
        QTest::addColumn<int>("dataBytes");
        QTest::addColumn<int>("expectedEvents");
        QTest::addColumn<int>("expectedFrames");
        // A one-channel description, sent by AFMT only. Its row expects no audio events, yet the
        // session must live on and reach Streaming when CVRP comes.
        Bytes mono = build::lpcmDescription();
        mono[28] = 1; // channels
        mono[20] = 2; // bytes per frame
        // The next three rows leave one source for the sound's format each: the sample itself,
        // AFMT, or neither, in which case the engine falls back on the format it asked for. Three
        // samples are sent, so three events of 4096 / 4 = 1024 frames are expected.
        QTest::newRow("format on the first EAT!") << true << Bytes{} << 4096 << 3 << 1024;
        QTest::newRow("no fdsc: AFMT's format")
            << false << build::lpcmDescription() << 4096 << 3 << 1024;
        QTest::newRow("no description at all: what HPA1 asked for")
            << false << Bytes{} << 4096 << 3 << 1024;
        QTest::newRow("a sound we cannot play is left out") << false << mono << 4096 << 0 << 0;
        QTest::newRow("a partial frame is cut off") << true << Bytes{} << 4099 << 3 << 1024;
        QTest::newRow("less than a frame: nothing") << true << Bytes{} << 3 << 0 << 0;
    }
    void soundBecomesAudioEvents()
    {
        QFETCH(bool, firstHasFormat);
        QFETCH(Bytes, afmtDescription);
        QFETCH(int, dataBytes);
        QFETCH(int, expectedEvents);
        QFETCH(int, expectedFrames);
        Harness h;
        h.engine.start(h.now);
        h.phoneSends(build::ping());
        h.phoneSends(build::sync(kEmptyClockRef, magic::kCwpa, 1, payloadU64(kAudioClock)));
        h.phoneSends(build::sync(kEmptyClockRef, magic::kAfmt, 2, afmtDescription));
        QCOMPARE(h.sent.size(), std::size_t(1)); // the AFMT answer, whatever it described
        // Sound may come before the picture is described.
        for (int i = 0; i < 3; ++i) {
            // About the length of one chunk, 1024 / 48000 s. The moving clock gives each event an
            // arrival time of its own to check: 1000.021 s, 1000.042 s and 1000.063 s.
            h.now += 21ms;
            // Each chunk is filled with its own number, so an event that carried another chunk's
            // samples would show.
            const Bytes data(std::size_t(dataBytes), std::uint8_t(i + 1));
            QVERIFY(h.phoneSends(audioSample(0x1, std::int64_t{1024} * (i + 1),
                                             firstHasFormat && i == 0, data))
                        .empty()); // no NEED, no answer
        }
        const auto audio = h.eventsOf<ScreenAudio>();
        QCOMPARE(int(audio.size()), expectedEvents);
        for (std::size_t i = 0; i < audio.size(); ++i) {
            QCOMPARE(int(audio[i].frames()), expectedFrames);
            QCOMPARE(audio[i].samples.size(), std::size_t(expectedFrames) * 4);
            QCOMPARE(audio[i].samples.front(), std::uint8_t(i + 1));
            QCOMPARE(audio[i].presentation,
                     (CmTime{std::int64_t(1024 * (i + 1)), 48000, CmTime::kValid, 0}));
            QCOMPARE(audio[i].arrivalNs, std::chrono::nanoseconds(1000s + 21ms * (i + 1)).count());
        }
        // Sound alone does not make the session Streaming; it takes the picture's description,
        // sent next.
        QCOMPARE(h.lastState().state, ScreenSessionState::Negotiating);
        auto replies = h.phoneSends(cvrp(3));
        QCOMPARE(h.lastState().state, ScreenSessionState::Streaming); // the picture goes on
    }

    void skewIsMeasuredFromTheSoundsArrival()
    {
        // A phone whose clock runs at 48100 Hz against ours: 47 EAT!s after the first, over a
        // second of our time.
        Harness h;
        h.toStreaming();
        const auto start = h.now;
        // The last of the 48 chunks arrives 47 × 1024 / 48100 = 1.0006 s after the first, just
        // past the second that a measurement needs. One chunk fewer would span 0.979 s, and the
        // answer would still be the plain 48000.
        for (int i = 0; i <= 47; ++i) {
            h.now =
                start + std::chrono::nanoseconds(std::int64_t(i) * 1024 * 1'000'000'000 / 48100);
            h.phoneSends(audioSample(0x1, std::int64_t{1024} * (i + 1), i == 0));
        }
        const auto sent = h.phoneSends(build::sync(0x1, magic::kSkew, 0x77));
        QCOMPARE(sent.size(), std::size_t(1));
        const double skew = ByteReader(sent[0].payload).f64();
        // 48000 × 48000 / 48100 is about 47900.21. The tolerance leaves room for arrival times cut
        // to whole nanoseconds.
        QVERIFY2(std::abs(skew - 48000.0 * 48000.0 / 48100.0) < 0.01,
                 qPrintable(QString::number(skew)));
    }

    void feedsBecomeAnnexBFramesAndEachGetsOneNeed()
    {
        Harness h;
        h.toStreaming();
        // A key frame: SPS and PPS in front (in-band copies not repeated).
        auto sent = h.phoneSends(feed(h.hostVideoClock, {kSps, kIdr}, 5'000'000'000));
        // Then a delta frame, audio, an empty marker, and a key frame with a new format.
        sent = h.phoneSends(feed(h.hostVideoClock, {kSlice}, 5'016'666'666));
        QCOMPARE(h.phoneSends(audioSample(0x1)).size(), std::size_t(0));
        // The marker holds no NAL, so it yields no frame, but it must still be answered with NEED.
        // That is why four feeds give three frames below.
        sent = h.phoneSends(feed(h.hostVideoClock, {}, 5'020'000'000));
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].subtype, magic::kNeed);
        // The phone turned on its side: 2532 / 16 rounds up to 159 macroblocks and 1170 / 16 to
        // 74. The new parameter sets arrive in the FEED's format and not among its NALs, so the
        // engine has to put them in front of the key frame itself.
        const Bytes newSps = test::writeSps({.widthInMacroblocks = 159, .heightInMapUnits = 74});
        sent = h.phoneSends(feed(h.hostVideoClock, {kIdr}, 5'033'333'333,
                                 FormatDescription::h264(2532, 1170, newSps, kPps)));
        QCOMPARE(sent.size(), std::size_t(1));
        QCOMPARE(sent[0].subtype, magic::kNeed);
        QCOMPARE(sent[0].clockOrId, kVideoClock);

        const auto frames = h.eventsOf<ScreenFrame>();
        QCOMPARE(frames.size(), std::size_t(3));
        // The feed carried kSps as a NAL, yet one SPS is expected here, followed by the PPS that
        // the feed did not contain.
        QCOMPARE(frames[0].annexB, annexB({kSps, kPps, kIdr}));
        QVERIFY(frames[0].isKeyFrame);
        QCOMPARE(frames[0].presentationNs, 5'000'000'000);
        QCOMPARE(frames[1].annexB, annexB({kSlice}));
        QVERIFY(!frames[1].isKeyFrame);
        QCOMPARE(frames[2].annexB, annexB({newSps, kPps, kIdr}));
        const auto formats = h.eventsOf<ScreenFormat>();
        // toStreaming() cleared the format that CVRP reported, so this one is the change of size.
        // The first key frame, with the SPS already known, must not report a format again.
        QCOMPARE(formats.size(), std::size_t(1));
        QCOMPARE(formats[0].width, 2532u);
    }

    void stopEndsWhenBothClocksAreReleased_data()
    {
        QTest::addColumn<bool>("relsBeforeStop");
        QTest::newRow("STOP then RELS") << false;
        QTest::newRow("RELS then STOP") << true;
    }
    void stopEndsWhenBothClocksAreReleased()
    {
        QFETCH(bool, relsBeforeStop);
        Harness h;
        h.toStreaming();
        // Called on the engine directly, hence the collect() after it. sent was emptied by
        // toStreaming(), so HPA0 and HPD0 are at 0 and 1.
        h.engine.requestStop(h.now);
        h.collect();
        QCOMPARE(h.sent.size(), std::size_t(2));
        QCOMPARE(h.sent[0].subtype, magic::kHpa0);
        QCOMPARE(h.sent[0].clockOrId, kAudioClock);
        QCOMPARE(h.sent[1].subtype, magic::kHpd0);
        QCOMPARE(h.engine.state(), ScreenSessionState::Stopping);

        const Bytes stop = build::sync(h.hostVideoClock, magic::kStop, 0x77);
        // One release for each clock the phone was given through CVRP and CLOK. The engine may
        // stop only after both of these and the phone's STOP, in whichever order they come.
        const Bytes rels1 = build::asyn(h.hostVideoClock, magic::kRels);
        const Bytes rels2 = build::asyn(h.hostClock, magic::kRels);
        if (!relsBeforeStop) {
            const auto sent = h.phoneSends(stop);
            QCOMPARE(sent.size(), std::size_t(1));
            QCOMPARE(sent[0].payload, Bytes(4, 0));
        }
        h.phoneSends(rels1);
        QCOMPARE(h.engine.state(), ScreenSessionState::Stopping);
        h.phoneSends(rels2);
        if (relsBeforeStop) {
            // Both clocks are released, but the phone's STOP is still due. Ending here would leave
            // that request without its reply.
            QCOMPARE(h.engine.state(), ScreenSessionState::Stopping);
            const auto sent = h.phoneSends(stop);
            QCOMPARE(sent.size(), std::size_t(1)); // answered even as it ends
        }
        QCOMPARE(h.engine.state(), ScreenSessionState::Stopped);
        QCOMPARE(h.lastState().failure, ScreenFailure::None);
    }

    void deadlinesEndInAClearState_data()
    {
        QTest::addColumn<int>("stage"); // 0: no PING, 1: pinged, no CVRP, 2: stopping, no RELS
        QTest::addColumn<std::chrono::milliseconds>("wait");
        QTest::addColumn<ScreenSessionState>("state");
        QTest::addColumn<ScreenFailure>("failure");
        // Each deadline has two rows, one millisecond before it and exactly on it: 5 s for the
        // PING, 10 s for the picture's description, 3 s for the releases. A deadline thus counts
        // as passed when it is reached.
        QTest::newRow("no PING yet")
            << 0 << 4999ms << ScreenSessionState::WaitingForPing << ScreenFailure::None;
        QTest::newRow("never a PING")
            << 0 << 5000ms << ScreenSessionState::Failed << ScreenFailure::NoPing;
        QTest::newRow("no picture yet")
            << 1 << 9999ms << ScreenSessionState::Negotiating << ScreenFailure::None;
        QTest::newRow("screen asleep")
            << 1 << 10000ms << ScreenSessionState::Failed << ScreenFailure::NoVideo;
        QTest::newRow("still stopping")
            << 2 << 2999ms << ScreenSessionState::Stopping << ScreenFailure::None;
        // Giving up on the releases still ends as Stopped, not Failed, since a stop was asked for.
        // The failure value alone records that the phone did not finish its part.
        QTest::newRow("clocks never released")
            << 2 << 3000ms << ScreenSessionState::Stopped << ScreenFailure::StopTimeout;
    }
    void deadlinesEndInAClearState()
    {
        QFETCH(int, stage);
        QFETCH(std::chrono::milliseconds, wait);
        QFETCH(ScreenSessionState, state);
        QFETCH(ScreenFailure, failure);
        Harness h;
        if (stage == 2) {
            h.toStreaming();
            h.engine.requestStop(h.now);
            // With STOP already received, the releases are all that is still awaited, so the
            // deadline tested is theirs.
            h.phoneSends(build::sync(h.hostVideoClock, magic::kStop, 0x77));
        } else {
            h.engine.start(h.now);
            if (stage == 1)
                h.phoneSends(build::ping());
        }
        h.now += wait;
        // No message arrives to wake the engine, so tick() is what makes it compare the time with
        // its deadline.
        h.engine.tick(h.now);
        h.collect();
        QCOMPARE(h.engine.state(), state);
        QCOMPARE(h.lastState().failure, failure);
        QCOMPARE(QString::fromStdString(h.lastState().message),
                 QString::fromStdString(ScreenProtocolEngine::failureMessage(failure)));
        if (failure != ScreenFailure::None)
            QVERIFY(!h.lastState().message.empty());
    }

    void badDataFailsTheSession_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<bool>("afterStreaming");
        // Integers and four-letter codes are little-endian, so "asyn" is written backwards. The
        // length counts itself and the code, 8 bytes at least, which makes 4 impossible.
        Bytes shortLength{4, 0, 0, 0, 'n', 'y', 's', 'a'};
        QTest::newRow("length below a header") << shortLength << false;
        Bytes unknown = build::asyn(1, magic::kNeed);
        // Byte 4 is the first after the length, so this spoils the message's kind and leaves its
        // framing intact.
        unknown[4] = 'z';
        QTest::newRow("unknown kind") << unknown << false;
        QTest::newRow("SYNC cut short")
            << Bytes{12, 0, 0, 0, 'c', 'n', 'y', 's', 1, 0, 0, 0} << false;
        QTest::newRow("CWPA without clock") << build::sync(1, magic::kCwpa, 1) << false;
        QTest::newRow("CVRP with a broken dictionary")
            << build::sync(1, magic::kCvrp, 1, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0})
            << false;
        // The length in front is rewritten to match the shortened message. The framing then holds,
        // and what the engine has to notice is the sample ending too early inside it. Two bytes
        // are enough, as the message is far below 65536 bytes.
        Bytes truncatedFeed = feed(1, {kIdr}, 0);
        truncatedFeed.resize(truncatedFeed.size() - 3);
        truncatedFeed[0] = std::uint8_t(truncatedFeed.size());
        truncatedFeed[1] = std::uint8_t(truncatedFeed.size() >> 8);
        QTest::newRow("FEED cut short") << truncatedFeed << true;
        SampleBuffer badNal;
        // The length prefix, big-endian here, announces 9 bytes where one follows.
        badNal.data = {0, 0, 0, 9, 0x65};
        ByteWriter payload;
        writeSampleBuffer(payload, badNal);
        QTest::newRow("NAL longer than the sample")
            << build::asyn(1, magic::kFeed, payload.bytes()) << true;
        // Pictures beyond 4096 × 4096 and sizes that cannot be read are refused wherever an SPS
        // comes: the stream's description, a new format, a key frame's own parameter sets.
        QTest::newRow("CVRP beyond 4096") << cvrp(1, 16384, 16384, kHugeSps) << false;
        // The stated size is an ordinary one, so only reading the SPS itself can lead to the
        // refusal.
        QTest::newRow("CVRP with a size that cannot be read")
            << cvrp(1, 1170, 2532, Bytes{0x67, 0x42, 0xc0, 0x1f, 0xab}) << false;
        QTest::newRow("FEED format beyond 4096")
            << feed(1, {kIdr}, 0, FormatDescription::h264(16384, 16384, kHugeSps, kPps)) << true;
        QTest::newRow("in-band SPS beyond 4096") << feed(1, {kHugeSps, kIdr}, 0) << true;
        // 257 × 16 = 4112 rows but only 16 columns. The area is tiny, so this row fails unless
        // each side is held to the limit separately.
        const Bytes tall = test::writeSps({.widthInMacroblocks = 1, .heightInMapUnits = 257});
        QTest::newRow("one side beyond 4096") << feed(1, {tall, kIdr}, 0) << true;
        Bytes truncatedAudio = audioSample(1);
        truncatedAudio.resize(truncatedAudio.size() - 100);
        truncatedAudio[0] = std::uint8_t(truncatedAudio.size());
        truncatedAudio[1] = std::uint8_t(truncatedAudio.size() >> 8);
        QTest::newRow("EAT! cut short") << truncatedAudio << true;
    }
    void badDataFailsTheSession()
    {
        QFETCH(Bytes, bytes);
        QFETCH(bool, afterStreaming);
        Harness h;
        if (afterStreaming) {
            h.toStreaming();
        } else {
            h.engine.start(h.now);
            h.phoneSends(build::ping());
        }
        const auto sent = h.phoneSends(bytes);
        QCOMPARE(h.engine.state(), ScreenSessionState::Failed);
        QCOMPARE(h.lastState().failure, ScreenFailure::ProtocolError);
        QVERIFY(!h.lastState().detail.empty());
        // Refusal must come before delivery: no part of a bad picture may reach the decoder as a
        // frame.
        QVERIFY(h.eventsOf<ScreenFrame>().empty());
        // Nothing more is read once failed.
        QVERIFY(h.phoneSends(build::sync(1, magic::kTime, 5)).empty());
    }

    // Clocks the phone asks for are capped: past 64 not yet released, memory would grow with
    // each request.
    void clockRequestsAreCapped_data()
    {
        // Both requests make the engine hand out a clock, and both count towards the same limit.
        QTest::addColumn<std::uint32_t>("subtype");
        QTest::newRow("CLOK") << magic::kClok;
        QTest::newRow("CVRP") << magic::kCvrp;
    }
    void clockRequestsAreCapped()
    {
        QFETCH(std::uint32_t, subtype);
        Harness h;
        h.toStreaming(); // two clocks already: the video one and one CLOK
        auto ask = [&](std::uint64_t id) {
            return h.phoneSends(subtype == magic::kCvrp
                                    ? cvrp(id)
                                    : build::sync(h.hostVideoClock, magic::kClok, id));
        };
        // Two clocks held plus 62 more make exactly 64, and each of these requests must still be
        // answered. The state check after the loop shows that the limit does not strike early; the
        // request with id 0x200 would be the 65th clock and ends the session.
        for (std::uint64_t id = 0x100; id < 0x100 + 62; ++id)
            QVERIFY(!ask(id).empty());
        QCOMPARE(h.engine.state(), ScreenSessionState::Streaming);
        ask(0x200);
        QCOMPARE(h.engine.state(), ScreenSessionState::Failed);
        QCOMPARE(h.lastState().failure, ScreenFailure::ProtocolError);
        QVERIFY(!h.lastState().detail.empty());
    }

    void channelErrors_data()
    {
        QTest::addColumn<UsbError>("error");
        QTest::addColumn<ScreenSessionState>("state");
        QTest::addColumn<ScreenFailure>("failure");
        // A read that found nothing in time is normal while the phone is quiet, so the stream must
        // carry on.
        QTest::newRow("timeout is no error")
            << UsbError::Timeout << ScreenSessionState::Streaming << ScreenFailure::None;
        QTest::newRow("unplugged")
            << UsbError::Disconnected << ScreenSessionState::Failed << ScreenFailure::Disconnected;
        QTest::newRow("transfer error")
            << UsbError::Io << ScreenSessionState::Failed << ScreenFailure::UsbIo;
    }
    void channelErrors()
    {
        QFETCH(UsbError, error);
        QFETCH(ScreenSessionState, state);
        QFETCH(ScreenFailure, failure);
        Harness h;
        h.toStreaming();
        h.engine.channelFailed(error, h.now);
        h.collect();
        QCOMPARE(h.engine.state(), state);
        // The timeout row changes no state, and toStreaming() emptied the events, so lastState()
        // would have nothing to return there.
        if (state == ScreenSessionState::Failed) {
            QCOMPARE(h.lastState().failure, failure);
            QVERIFY(!h.lastState().message.empty());
        }
    }

    void stopBeforeTheStreamIsDescribedEndsAtOnce()
    {
        Harness h;
        h.engine.start(h.now);
        h.engine.requestStop(h.now);
        h.collect();
        // Without a described stream there are no clocks for the phone to release, so the engine
        // does not wait in Stopping.
        QCOMPARE(h.engine.state(), ScreenSessionState::Stopped);
        QVERIFY(h.sent.empty());

        // This second session has gone through CWPA, so the phone's audio clock is known and HPA0
        // can be addressed, although no picture was described.
        Harness pinged;
        pinged.engine.start(pinged.now);
        pinged.phoneSends(build::ping());
        pinged.phoneSends(build::sync(kEmptyClockRef, magic::kCwpa, 1, payloadU64(kAudioClock)));
        // phoneSends() leaves the answer to CWPA in sent and collect() only appends, so without
        // this the count below would include the handshake.
        pinged.sent.clear();
        pinged.engine.requestStop(pinged.now);
        pinged.collect();
        QCOMPARE(pinged.engine.state(), ScreenSessionState::Stopped);
        QCOMPARE(pinged.sent.size(), std::size_t(2)); // HPA0, HPD0 all the same
    }
};

QTEST_GUILESS_MAIN(TestScreenProtocolEngine)
#include "tst_screenprotocolengine.moc"
