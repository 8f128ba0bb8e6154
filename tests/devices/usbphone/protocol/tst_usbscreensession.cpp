// Whole sessions: the runner and engine over a simulated phone bus whose phones send H.264
// encoded from known pictures, decoded again here; and every way a phone can let us down.
#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/ScreenSessionRunner.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "tests/devices/usbphone/H264Decoder.h"

#include <QtTest>

#include <array>
#include <future>
#include <mutex>

using namespace usbphone;
using namespace std::chrono_literals;

// Makes PhoneBehaviour a type that QVariant can hold, so that a data row carries a whole phone
// set-up and the test fetches its own copy to adjust. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(usbphone::PhoneBehaviour)

namespace {

// The order is the test pattern: frame i of a session has to show kColours[i % 6]. Any two of them
// differ by 255 in at least one channel, so near() cannot take one for another.
const std::vector<QColor> kColours = {Qt::red,   Qt::green, Qt::blue,
                                      Qt::white, Qt::black, Qt::yellow};

// What the callbacks saw, from the session thread.
struct Recorder
{
    // Guards the four vectors below, which the session thread fills while the test thread polls
    // them.
    std::mutex mutex;
    std::vector<ScreenFormat> formats;
    std::vector<ScreenFrame> frames;
    std::vector<ScreenStateChange> states;
    std::vector<ScreenAudio> audio;

    // The lambdas keep a pointer to this Recorder, so it has to outlive the runner; the tests
    // declare it first, and the runner is then destroyed before it. The four are matched by
    // position: format, frame, state, audio.
    ScreenSessionRunner::Callbacks callbacks()
    {
        return {[this](const ScreenFormat& f) {
                    std::lock_guard lock(mutex);
                    formats.push_back(f);
                },
                [this](ScreenFrame&& f) {
                    std::lock_guard lock(mutex);
                    frames.push_back(std::move(f));
                },
                [this](const ScreenStateChange& s) {
                    std::lock_guard lock(mutex);
                    states.push_back(s);
                },
                [this](ScreenAudio&& a) {
                    std::lock_guard lock(mutex);
                    audio.push_back(std::move(a));
                }};
    }
    // Takes the lock itself, so it must not be called by a test that already holds the mutex:
    // std::mutex is not recursive.
    std::size_t frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Returns a copy, as a reference into the vector could dangle once the session thread adds a
    // state. Before the first change it gives a default ScreenStateChange, since back() on an
    // empty vector is undefined.
    ScreenStateChange lastState()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? ScreenStateChange{} : states.back();
    }
};

// Lossy coding shifts flat colours a little, so each channel may be off by up to 15: (250, 4, 3)
// passes for red, (239, 0, 0) does not, being 16 away. Alpha is not compared.
bool near(QColor a, QColor b)
{
    return std::abs(a.red() - b.red()) < 16 && std::abs(a.green() - b.green()) < 16 &&
           std::abs(a.blue() - b.blue()) < 16;
}

// Timeouts short enough for the failure tests: all four together come to 2.92 s, inside the 5 s
// those tests give the runner to finish.
ScreenSessionRunner::Options quickOptions()
{
    ScreenSessionRunner::Options options;
    options.engine.pingTimeout = 1000ms;
    options.engine.videoTimeout = 1500ms;
    options.engine.stopTimeout = 400ms;
    options.readTimeout = 20ms;
    return options;
}

} // namespace

// Each test builds its own bus and plugs a phone into it, then either lets a ScreenSessionRunner
// drive the channel while a Recorder collects what comes out, or plays the host by hand. The
// verdict comes from both ends: what the callbacks received and what the phone noted in its
// stats(). Only video_ is shared, encoded once and read-only afterwards.
class TestUsbScreenSession : public QObject
{
    Q_OBJECT

    std::shared_ptr<const EncodedVideo> video_;

    // The phone starts already switched, so a test can open the channel at once without going
    // through setScreenCaptureMode(). The returned pointer gives access to the phone's stats, and
    // its info() to the udid.
    std::shared_ptr<SimulatedPhone> plugInCaptureMode(SimulatedPhoneBus& bus,
                                                      PhoneBehaviour behaviour)
    {
        SimulatedPhoneBus::PhoneSetup setup;
        setup.behaviour = behaviour;
        setup.video = video_;
        setup.startsInScreenCaptureMode = true;
        return bus.plug(setup);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Both sides are multiples of 16 (10 by 18 macroblocks), so the pictures fill whole H.264
        // macroblocks and need no cropping.
        auto video = H264TestEncoder::encode(
            H264TestEncoder::solidColours(QSize(160, 288), kColours), int(kColours.size()));
        QVERIFY2(video, video.error().c_str());
        video_ = std::make_shared<EncodedVideo>(std::move(*video));
    }

    // The simulated phone's sound faults, as the session hands them on: times that leave a gap
    // or jump, a first EAT! without its format.
    void soundAsThePhoneStampsIt_data()
    {
        QTest::addColumn<bool>("formatOnFirst");
        QTest::addColumn<int>("gapAfter");
        QTest::addColumn<int>("jumpAfter");
        QTest::addColumn<std::int64_t>("oddStep"); // the step after the fifth EAT!
        QTest::newRow("no fdsc on the first") << false << -1 << -1 << std::int64_t(1024);
        // Times count sound frames at 48 kHz: 100 ms is 4800 of them, on top of the usual 1024, so
        // the odd step is 5824.
        QTest::newRow("a gap of 100 ms") << true << 5 << -1 << std::int64_t(1024 + 4800);
        // Five seconds are 240000 sound frames, which makes the odd step 241024.
        QTest::newRow("a jump of 5 s") << true << -1 << 5 << std::int64_t(1024 + 5 * 48000);
    }
    // Records at least ten sounds and compares the distance between neighbouring presentation
    // times. A fault set to come after the fifth sound shows between indexes 4 and 5, and every
    // other step has to stay at 1024.
    void soundAsThePhoneStampsIt()
    {
        QFETCH(bool, formatOnFirst);
        QFETCH(int, gapAfter);
        QFETCH(int, jumpAfter);
        QFETCH(std::int64_t, oddStep);
        SimulatedPhoneBus bus;
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        setup.behaviour.audioFormatOnFirst = formatOnFirst;
        setup.behaviour.audioGapAfter = gapAfter;
        setup.behaviour.audioJumpAfter = jumpAfter;
        bus.plug(setup);
        // This phone starts in its normal mode, and a channel opens only on one switched to screen
        // capture.
        QCOMPARE(bus.setScreenCaptureMode(setup.udid, true), UsbError::None);
        // Starts as a failure, so that the comparison with None below proves openScreenChannel()
        // really reported success.
        UsbError error = UsbError::Io;
        auto channel = bus.openScreenChannel(setup.udid, error);
        QCOMPARE(error, UsbError::None);
        Recorder recorder;
        ScreenSessionRunner runner(std::move(channel), {}, recorder.callbacks());
        runner.start();
        const auto audioCount = [&recorder] {
            std::lock_guard lock(recorder.mutex);
            return recorder.audio.size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(audioCount() >= 10, 10000);
        runner.stop();
        // Has to come before the lock below: a callback blocked on the mutex would keep the
        // session thread from ending, and wait() from returning.
        runner.wait();
        std::lock_guard lock(recorder.mutex);
        // Only the first ten are checked; how many more arrive before the stop differs from run to
        // run.
        for (std::size_t i = 1; i < 10; ++i) {
            const std::int64_t step =
                recorder.audio[i].presentation.value - recorder.audio[i - 1].presentation.value;
            QCOMPARE(step, i == 5 ? oddStep : std::int64_t(1024));
        }
    }

    // The full good path, judged from both ends: mode switch, handshake, two rounds of the picture
    // pattern, a clean stop, then the phone put back in its normal mode.
    void sessionShowsThePhonesPicturesAndStopsCleanly()
    {
        SimulatedPhoneBus bus;
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        setup.behaviour.framesPerSecond = 200; // fast, so pacing is what limits the flow
        auto phone = bus.plug(setup);
        const std::string udid = setup.udid;

        QCOMPARE(bus.setScreenCaptureMode(udid, true), UsbError::None);
        QCOMPARE(bus.phones().size(), std::size_t(1));
        QVERIFY(bus.phones()[0].isScreenCaptureMode);
        UsbError error = UsbError::Io;
        auto channel = bus.openScreenChannel(udid, error);
        QCOMPARE(error, UsbError::None);

        Recorder recorder;
        ScreenSessionRunner::Options options;
        options.engine.displayWidth = 1170;
        options.engine.displayHeight = 2532;
        // Taken before the runner exists, as stoppedAt is taken after its thread ended, so each
        // clock value the session gives the phone has to lie between the two. The comparison below
        // relies on steady_clock ticking in nanoseconds.
        const auto startedAt = std::chrono::steady_clock::now().time_since_epoch();
        ScreenSessionRunner runner(std::move(channel), options, recorder.callbacks());
        runner.start();
        const std::size_t wanted =
            2 * kColours.size(); // the pattern twice: a loop restarts cleanly
        QTRY_VERIFY_WITH_TIMEOUT(recorder.frameCount() >= wanted, 10000);
        // Twelve frames can arrive before the phone has asked for the clocks. Stopping without
        // this wait could leave the skew and time replies checked below empty.
        QVERIFY(phone->waitFor(
            [](const auto& s) { return !s.skewReplies.empty() && s.timeReplies.size() >= 2; }, 5s));
        // Has to be read before stop(), which moves the session out of Streaming.
        QCOMPARE(runner.state(), ScreenSessionState::Streaming);
        runner.stop();
        runner.wait();
        const auto stoppedAt = std::chrono::steady_clock::now().time_since_epoch();

        QCOMPARE(recorder.lastState().state, ScreenSessionState::Stopped);
        QCOMPARE(recorder.lastState().failure, ScreenFailure::None);
        // Taken once the session thread has ended, so the counts compared below belong to the same
        // finished session.
        const auto stats = phone->stats();
        // The message may be evaluated even when the check passes, so the conditional keeps
        // violations[0] from being read in an empty list.
        QVERIFY2(stats.violations.empty(),
                 stats.violations.empty() ? "" : stats.violations[0].c_str());
        QCOMPARE(stats.hpd1Width, 1170u);
        QCOMPARE(stats.hpd1Height, 2532u);
        QCOMPARE(stats.hpd1Count, 2); // after the ping and with CWPA
        QVERIFY(stats.hpa1Accepted);  // the strict phone took our audio set-up
        QVERIFY(stats.hpa0Received && stats.hpd0Received && stats.stopAnswered);
        // One NEED before the first FEED and one after each: never ahead, never behind.
        QVERIFY(stats.maxFeedsAheadOfNeeds <= 0);
        // For 12 FEEDs the phone may count 13 NEEDs, the first one and one per FEED, or 12 when
        // the stop came before the last FEED was answered.
        QVERIFY2(
            stats.needsReceived >= stats.feedsSent && stats.needsReceived <= stats.feedsSent + 1,
            qPrintable(
                QString("%1 NEEDs for %2 FEEDs").arg(stats.needsReceived).arg(stats.feedsSent)));
        QVERIFY(stats.audioSent > 0);
        // Under a second of sound measured: the clocks are taken to agree.
        QCOMPARE(stats.skewReplies, std::vector<double>{48000.0});
        {
            // Every EAT! read came out as sound, in order, 1024 frames apart.
            std::lock_guard lock(recorder.mutex);
            // The phone may have sent sound that was still unread at the stop, so fewer may come
            // out than were sent, never more.
            QVERIFY(!recorder.audio.empty() && int(recorder.audio.size()) <= stats.audioSent);
            for (std::size_t i = 0; i < recorder.audio.size(); ++i) {
                QCOMPARE(recorder.audio[i].frames(), 1024u);
                QCOMPARE(recorder.audio[i].presentation.timescale, 48000);
                // The first sound is stamped 1024, not 0; the second 2048, and so on without a
                // gap.
                QCOMPARE(recorder.audio[i].presentation.value, std::int64_t(1024 * (i + 1)));
            }
        }
        // TIME replies come from the monotonic clock, in nanoseconds.
        for (const CmTime& time : stats.timeReplies) {
            QCOMPARE(time.timescale, 1'000'000'000);
            QVERIFY(time.value >= startedAt.count() && time.value <= stoppedAt.count());
        }

        std::vector<ScreenFrame> frames;
        {
            // The frames are copied inside this short scope, so the checks and the decoding that
            // follow run without the lock.
            std::lock_guard lock(recorder.mutex);
            frames = recorder.frames;
            // One format although the pattern ran at least twice: the key frame that begins the
            // second round must not announce it again.
            QCOMPARE(recorder.formats.size(), std::size_t(1));
            QCOMPARE(recorder.formats[0].width, 160u);
            QCOMPARE(recorder.formats[0].height, 288u);
        }
        QVERIFY(frames[0].isKeyFrame);
        // Frame 6 begins the second round of the pattern, so it has to be a key frame that can be
        // decoded without the round before it.
        QVERIFY(frames[kColours.size()].isKeyFrame);
        // Strictly rising, also from frame 5 to frame 6: the pictures start over, their times do
        // not.
        for (std::size_t i = 1; i < frames.size(); ++i)
            QVERIFY(frames[i].presentationNs > frames[i - 1].presentationNs);
        std::vector<Bytes> units;
        // Exactly the first 12, from the opening key frame on and with none left out, since the
        // others build on earlier pictures. Frames that came in after the count was reached are
        // ignored.
        for (std::size_t i = 0; i < wanted; ++i)
            units.push_back(frames[i].annexB);
        const auto pictures = test::decodeH264(units);
        // Also guards the indexing below, as a failed QCOMPARE leaves the test.
        QCOMPARE(pictures.size(), wanted);
        for (std::size_t i = 0; i < wanted; ++i) {
            // The centre of a 160 by 288 picture, far from any edge. Frame 7, for instance, is
            // compared with kColours[1], green.
            const QColor seen = pictures[i].pixelColor(80, 144);
            const QColor expected = kColours[i % kColours.size()];
            QVERIFY2(near(seen, expected), qPrintable(QString("frame %1: %2 instead of %3")
                                                          .arg(i)
                                                          .arg(seen.name(), expected.name())));
        }

        QCOMPARE(bus.restoreConfiguration(udid), UsbError::None);
        QCOMPARE(bus.setScreenCaptureMode(udid, false), UsbError::None);
        QVERIFY(!bus.phones()[0].isScreenCaptureMode);
        // Read after both calls above: restoring counts once, and leaving capture mode adds
        // nothing to it.
        QCOMPARE(phone->stats().restoredConfigurations, 1);
    }

    // The strict phone takes only HPA1 as hosts send it; it answers with its own AFMT.
    void strictPhoneRefusesAnyOtherAudioSetUp_data()
    {
        QTest::addColumn<bool>("strict");
        QTest::addColumn<bool>("rounded"); // BufferAheadInterval 0.073, not …01
        QTest::addColumn<bool>("accepted");
        QTest::newRow("strict, as hosts send it") << true << false << true;
        QTest::newRow("strict, rounded interval") << true << true << false;
        QTest::newRow("lenient, rounded interval") << false << true << true;
    }
    // Plays the host by hand instead of using a runner, so that one value of HPA1 can be altered.
    // The order matters: ping for ping, a reply to CWPA, and only then HPA1, which is addressed to
    // the clock that CWPA named.
    void strictPhoneRefusesAnyOtherAudioSetUp()
    {
        QFETCH(bool, strict);
        QFETCH(bool, rounded);
        QFETCH(bool, accepted);
        SimulatedPhoneBus bus;
        PhoneBehaviour behaviour;
        behaviour.strictHandshake = strict;
        auto phone = plugInCaptureMode(bus, behaviour);
        UsbError error;
        auto channel = bus.openScreenChannel(phone->info().udid, error);
        QVERIFY(channel);
        // What the phone sends, one whole message at a time (empty when nothing comes).
        MessageFramer framer;
        // Asks the framer before reading, because one read may bring several messages or only part
        // of one. Each failed or timed-out read uses up a try of 100 ms, so 50 tries wait about 5
        // s. The call after the loop picks up a message completed by the last read.
        const auto nextMessage = [&](int reads) {
            std::array<std::uint8_t, 4096> buffer{};
            for (int i = 0; i < reads; ++i) {
                if (auto bytes = framer.next())
                    return *bytes;
                std::size_t received = 0;
                if (channel->read(buffer, received, 100ms) == UsbError::None)
                    framer.append(std::span(buffer.data(), received));
            }
            return framer.next().value_or(Bytes{});
        };
        const Bytes ping = nextMessage(50);
        QCOMPARE(parseScreenMessage(ping)->kind, magic::kPing);
        QCOMPARE(channel->write(build::ping(), 1s), UsbError::None);
        const Bytes cwpaBytes = nextMessage(50);
        const auto cwpa = parseScreenMessage(cwpaBytes);
        QVERIFY(cwpa && cwpa->subtype == magic::kCwpa);
        // CWPA's payload begins with the 64-bit reference of the phone's audio clock; HPA1 is sent
        // to it below.
        const std::uint64_t audioClock = ByteReader(cwpa->payload).u64();
        // 0x7001 is the clock this test offers in return. The correlation id ties the reply to the
        // request, and AFMT has to come back addressed to 0x7001.
        QCOMPARE(channel->write(build::clockReply(cwpa->correlationId, 0x7001), 1s),
                 UsbError::None);
        Dictionary setUp = build::audioCapabilities();
        // Relies on the interval being the first entry that audioCapabilities() builds; another
        // order there would alter some other value.
        if (rounded)
            setUp.entries[0].value = Value{Number::float64(0.073)};
        QCOMPARE(channel->write(build::asyn(audioClock, magic::kHpa1,
                                            serializeDictionary(setUp, magic::kDict)),
                                1s),
                 UsbError::None);
        // The phone answers within the write, so one read tells whether AFMT came.
        const Bytes afmtBytes = nextMessage(1);
        // Three signs that have to agree: a refusal is not counted as accepted, is noted as a
        // violation and brings no AFMT.
        QCOMPARE(phone->stats().hpa1Accepted, accepted);
        QCOMPARE(phone->stats().violations.empty(), accepted);
        QCOMPARE(!afmtBytes.empty(), accepted);
        const auto afmt = parseScreenMessage(afmtBytes);
        if (accepted) {
            QCOMPARE(afmt->subtype, magic::kAfmt);
            QCOMPARE(afmt->clockRef, 0x7001u);
            // The reader moves on with each call, so these reads must keep the payload's order:
            // the rate in 8 bytes, then the format and the flags in 4 each.
            ByteReader description(afmt->payload);
            QCOMPARE(description.f64(), 48000.0);
            QCOMPARE(description.u32(), magic::kLpcm);
            QCOMPARE(description.u32(), 0x4cu); // the phone's own flags
        }
    }

    void switchingModesReenumeratesThePhone()
    {
        SimulatedPhoneBus bus;
        // Long enough for the polling below to catch the moment when the bus is empty.
        bus.setReenumerationDelay(300ms);
        auto phone = bus.plug({});
        const std::string udid = phone->info().udid;
        // The call blocks until the phone is back, hence the second thread. Declared after bus and
        // udid, the future is destroyed first, and its destructor waits for the call, so the
        // captured references hold even if a check below leaves the test early.
        auto switching =
            std::async(std::launch::async, [&] { return bus.setScreenCaptureMode(udid, true); });
        QTRY_VERIFY_WITH_TIMEOUT(bus.phones().empty(), 2000); // gone while it re-enumerates
        QCOMPARE(switching.get(), UsbError::None);            // back, found by its serial
        QCOMPARE(bus.phones().size(), std::size_t(1));
        QVERIFY(bus.phones()[0].isScreenCaptureMode);
        QCOMPARE(phone->stats().reenumerations, 1);
    }

    void openingCanBeRefused_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("accessible");
        QTest::addColumn<bool>("inCaptureMode");
        QTest::addColumn<bool>("alreadyOpen");
        QTest::addColumn<UsbError>("expected");
        QTest::newRow("held by another process") << true << true << true << false << UsbError::Busy;
        QTest::newRow("already opened by us") << false << true << true << true << UsbError::Busy;
        QTest::newRow("no permission") << false << false << true << false << UsbError::AccessDenied;
        QTest::newRow("not switched to screen capture")
            << false << true << false << false << UsbError::NotFound;
    }
    // Each row gives one reason for refusal, and the open has to return no channel and name that
    // reason. An unknown phone is NotFound in every row, whatever state the plugged one is in.
    void openingCanBeRefused()
    {
        QFETCH(bool, busy);
        QFETCH(bool, accessible);
        QFETCH(bool, inCaptureMode);
        QFETCH(bool, alreadyOpen);
        QFETCH(UsbError, expected);
        SimulatedPhoneBus bus;
        SimulatedPhoneBus::PhoneSetup setup;
        setup.behaviour.busy = busy;
        setup.behaviour.accessible = accessible;
        setup.startsInScreenCaptureMode = inCaptureMode;
        bus.plug(setup);
        // A phone we may not open is still listed, only marked as not accessible.
        QCOMPARE(bus.phones().at(0).isAccessible, accessible);
        UsbError error = UsbError::None;
        // Lives until the end of the test: destroying it would release the interface, and the
        // second open would no longer find it busy.
        std::unique_ptr<UsbScreenChannel> first;
        if (alreadyOpen) {
            first = bus.openScreenChannel(setup.udid, error);
            QVERIFY(first);
        }
        QVERIFY(!bus.openScreenChannel(setup.udid, error));
        QCOMPARE(error, expected);
        QVERIFY(!bus.openScreenChannel("no-such-phone", error));
        QCOMPARE(error, UsbError::NotFound);
        if (!accessible)
            QCOMPARE(bus.setScreenCaptureMode(setup.udid, true), UsbError::AccessDenied);
    }

    // Each way a phone can misbehave ends the session in a clear state, never a hang.
    void misbehavingPhonesEndTheSession_data()
    {
        QTest::addColumn<PhoneBehaviour>("behaviour");
        QTest::addColumn<bool>("stopAfterFrames");
        QTest::addColumn<ScreenSessionState>("state");
        QTest::addColumn<ScreenFailure>("failure");
        // Read in two ways: the exact number of frames when the phone ends the session, the least
        // to wait for when the test stops it.
        QTest::addColumn<int>("framesBefore");

        PhoneBehaviour b;
        b.unplugAfterFeeds = 3;
        QTest::newRow("unplugged mid-stream")
            << b << false << ScreenSessionState::Failed << ScreenFailure::Disconnected << 3;
        // Back to the defaults before each row, so that one phone's fault does not carry over into
        // the next.
        b = {};
        b.answersPing = false;
        QTest::newRow("never pings")
            << b << false << ScreenSessionState::Failed << ScreenFailure::NoPing << 0;
        b = {};
        b.screenAwake = false;
        QTest::newRow("screen asleep")
            << b << false << ScreenSessionState::Failed << ScreenFailure::NoVideo << 0;
        b = {};
        b.releasesClocks = false;
        // The session still counts as Stopped, since we asked for it; the failure only records
        // that the phone did not answer in time.
        QTest::newRow("keeps its clocks at stop")
            << b << true << ScreenSessionState::Stopped << ScreenFailure::StopTimeout << 2;
        const std::pair<const char*, PhoneGarbage> garbage[] = {
            {"garbage: length below a header", PhoneGarbage::ShortLength},
            {"garbage: huge length", PhoneGarbage::HugeLength},
            {"garbage: unknown kind", PhoneGarbage::UnknownKind},
            {"garbage: truncated FEED", PhoneGarbage::TruncatedFeed},
        };
        for (const auto& [name, kind] : garbage) {
            b = {};
            b.garbage = kind;
            b.garbageAfterFeeds = 2;
            QTest::newRow(name) << b << false << ScreenSessionState::Failed
                                << ScreenFailure::ProtocolError << 2;
        }
        b = {};
        b.garbage = PhoneGarbage::TruncatedTail;
        b.garbageAfterFeeds = 2;
        // An unfinished message is not yet a wrong one, so the loss of the phone is what gets
        // reported, not a protocol error.
        QTest::newRow("half a message, then gone")
            << b << false << ScreenSessionState::Failed << ScreenFailure::Disconnected << 2;
    }
    void misbehavingPhonesEndTheSession()
    {
        QFETCH(PhoneBehaviour, behaviour);
        QFETCH(bool, stopAfterFrames);
        QFETCH(ScreenSessionState, state);
        QFETCH(ScreenFailure, failure);
        QFETCH(int, framesBefore);
        SimulatedPhoneBus bus;
        // Set here for all rows, over what the fetched behaviour holds.
        behaviour.framesPerSecond = 100;
        auto phone = plugInCaptureMode(bus, behaviour);
        UsbError error;
        auto channel = bus.openScreenChannel(phone->info().udid, error);
        QVERIFY(channel);
        Recorder recorder;
        ScreenSessionRunner runner(std::move(channel), quickOptions(), recorder.callbacks());
        runner.start();
        if (stopAfterFrames) {
            QTRY_VERIFY_WITH_TIMEOUT(recorder.frameCount() >= std::size_t(framesBefore), 5000);
            runner.stop();
        }
        // Polled with a limit before wait(), so a session that hangs fails here.
        QTRY_VERIFY_WITH_TIMEOUT(runner.isFinished(), 5000);
        runner.wait();
        const auto last = recorder.lastState();
        QCOMPARE(last.state, state);
        QCOMPARE(last.failure, failure);
        QVERIFY(!last.message.empty());
        // Each frame sent before the fault has to reach the callbacks and none after it. When the
        // test does the stopping, more may slip in, so no exact count holds.
        if (!stopAfterFrames)
            QCOMPARE(recorder.frameCount(), std::size_t(framesBefore));
        // Whatever the phone did wrong, our side has to have kept to the protocol.
        QVERIFY(phone->stats().violations.empty());
    }

    // The phone is pulled from outside at a moment it did not plan, unlike the row where it leaves
    // after a set number of FEEDs.
    void unpluggingFromTheBusEndsTheSession()
    {
        SimulatedPhoneBus bus;
        auto phone = plugInCaptureMode(bus, {});
        UsbError error;
        Recorder recorder;
        ScreenSessionRunner runner(bus.openScreenChannel(phone->info().udid, error), quickOptions(),
                                   recorder.callbacks());
        runner.start();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.frameCount() >= 2, 5000);
        bus.unplug(phone->info().udid);
        QVERIFY(bus.phones().empty());
        QTRY_VERIFY_WITH_TIMEOUT(runner.isFinished(), 5000);
        QCOMPARE(recorder.lastState().failure, ScreenFailure::Disconnected);
        // Compared letter for letter, typographic apostrophe included, so rewording the message
        // means changing it here too.
        QCOMPARE(QString::fromStdString(recorder.lastState().message),
                 QStringLiteral("L’iPhone a été débranché."));
    }

    void destroyingARunningSessionStopsIt()
    {
        SimulatedPhoneBus bus;
        auto phone = plugInCaptureMode(bus, {});
        UsbError error;
        // Declared outside the inner scope because the runner's destructor still reports the stop
        // through these callbacks.
        Recorder recorder;
        {
            ScreenSessionRunner runner(bus.openScreenChannel(phone->info().udid, error),
                                       quickOptions(), recorder.callbacks());
            runner.start();
            QTRY_VERIFY_WITH_TIMEOUT(recorder.frameCount() >= 1, 5000);
        }
        // Read without polling: the destructor may return only after the session has stopped and
        // its last state is recorded.
        QCOMPARE(recorder.lastState().state, ScreenSessionState::Stopped);
        QVERIFY(phone->stats().stopAnswered);
        // The interface was released: it opens again.
        QVERIFY(bus.openScreenChannel(phone->info().udid, error));
    }
};

// No window system is needed, as QColor and images work without one.
QTEST_GUILESS_MAIN(TestUsbScreenSession)
#include "tst_usbscreensession.moc"
