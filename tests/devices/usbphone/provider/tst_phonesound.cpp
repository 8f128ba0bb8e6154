// The USB phone's sound through zvusbscreensrc to a real sound server (a PulseAudio of the
// test's own), and the picture going on whatever the sound does.
#include "devices/usbphone/provider/PhoneSound.h"
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/provider/UsbPhoneRegistry.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "platform/gstreamer/GStreamer.h"
#include "tests/support/PulseServer.h"

#include <gst/app/gstappsink.h>

#include <QScopeGuard>
#include <QtTest>

#include <atomic>
#include <thread>

using namespace usbphone;
using namespace std::chrono_literals;

namespace {

// zvusbscreensrc straight into an appsink that counts the frames.
struct VideoPipeline
{
    gst::Ptr<GstElement> pipeline;
    std::atomic<int> frames{0};

    explicit VideoPipeline(const std::string& udid)
    {
        pipeline = gst::adopt(gst_pipeline_new(nullptr));
        GstElement* source = gst_element_factory_make("zvusbscreensrc", nullptr);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(source, "udid", udid.c_str(), nullptr);
        g_object_set(sink, "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
        gst_element_link(source, sink);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = [](GstAppSink* appSink, gpointer data) {
            gst_sample_unref(gst_app_sink_pull_sample(appSink));
            ++static_cast<VideoPipeline*>(data)->frames;
            return GST_FLOW_OK;
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    }
    ~VideoPipeline() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }
    bool play()
    {
        return gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    }
};

// Onsets of clicks (the first loud sample after 50 ms of quiet) in a recording.
std::vector<std::size_t> clickOnsets(const std::vector<std::int16_t>& samples)
{
    std::vector<std::size_t> onsets;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) > 4000) {
            if (quiet >= 2400)
                onsets.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

// How many of the last clicks came 250 ms (±3) apart, one after the other.
int steadyTail(const std::vector<std::size_t>& onsets)
{
    int run = 0;
    for (std::size_t i = onsets.size(); i > 1; --i) {
        const double gapMs = double(onsets[i - 1] - onsets[i - 2]) / 48.0;
        if (std::abs(gapMs - 250) > 3)
            break;
        ++run;
    }
    return run;
}

// The gaps between clicks and what the output counted, for a failure's message.
QString describe(const std::vector<std::size_t>& onsets, const PhoneSoundOutput::Stats& stats)
{
    QString text = QStringLiteral("gaps (ms):");
    for (std::size_t i = 1; i < onsets.size(); ++i)
        text += QStringLiteral(" %1").arg(double(onsets[i] - onsets[i - 1]) / 48.0);
    return text + QStringLiteral("; %1 played, %2 late, %3 restarts, %4 dry")
                      .arg(stats.chunksPlayed)
                      .arg(stats.chunksLate)
                      .arg(stats.restarts)
                      .arg(stats.underruns);
}

// The sounds each session's output gives, as the session ends.
struct SoundWatch
{
    std::mutex mutex;
    PhoneSoundOutput* current = nullptr;
    PhoneSoundOutput::Stats stats()
    {
        std::lock_guard lock(mutex);
        return current ? current->stats() : PhoneSoundOutput::Stats{};
    }
};

} // namespace

class TestPhoneSound : public QObject
{
    Q_OBJECT

    std::shared_ptr<const EncodedVideo> video_;

    // Plugs a phone, plays its source with each sound output made with `options`.
    std::shared_ptr<SimulatedPhoneBus> plug(PhoneBehaviour behaviour,
                                            const PhoneSoundOptions& options, SoundWatch& watch)
    {
        auto bus = std::make_shared<SimulatedPhoneBus>();
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        setup.behaviour = behaviour;
        bus->plug(setup);
        registerUsbPhoneProvider(bus);
        usbPhoneRegistry().setSoundFactory([options, &watch](const std::string& udid) {
            auto output = std::make_unique<PhoneSoundOutput>("iPhone " + udid, options);
            std::lock_guard lock(watch.mutex);
            watch.current = output.get();
            return output;
        });
        return bus;
    }

private Q_SLOTS:
    void initTestCase()
    {
        initGStreamer();
        auto video = H264TestEncoder::encode(
            H264TestEncoder::solidColours(QSize(64, 64), {Qt::black, Qt::white}), 1);
        QVERIFY2(video, video.error().c_str());
        video->flashUnit = 1;
        video_ = std::make_shared<EncodedVideo>(std::move(*video));
    }

    void cleanup()
    {
        usbPhoneRegistry().setSoundFactory({});
        registerUsbPhoneProvider(nullptr);
    }

    // Named by the options, or the desktop's own (the application's way: the server comes from
    // the environment, as a desktop session sets it).
    void soundReachesTheSoundServerInTime_data()
    {
        QTest::addColumn<bool>("isDesktopDefault");
        QTest::addColumn<int>("pauseMs");
        QTest::newRow("named server") << false << 0;
        QTest::newRow("desktop's default output") << true << 0;
        QTest::newRow("sound that stops for two seconds") << false << 2000;
    }
    void soundReachesTheSoundServerInTime()
    {
        QFETCH(bool, isDesktopDefault);
        QFETCH(int, pauseMs);
        if (!test::PulseServer::isInstalled())
            QSKIP("pulseaudio and parec are not installed (scripts/setup)");
        test::PulseServer pulse;
        QTRY_VERIFY_WITH_TIMEOUT(pulse.isReady(), 10000);
        pulse.startRecording();

        PhoneBehaviour behaviour;
        behaviour.markPeriod = 250ms;
        if (pauseMs > 0) {
            behaviour.audioGapAfter = 40;
            behaviour.audioGap = std::chrono::milliseconds(pauseMs);
        }
        PhoneSoundOptions options;
        // Restored on the way out, whatever happens: no other test sees it.
        const QByteArray previousServer = qgetenv("PULSE_SERVER");
        const bool hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
        const auto restore = qScopeGuard([&] {
            if (hadServer)
                qputenv("PULSE_SERVER", previousServer);
            else
                qunsetenv("PULSE_SERVER");
        });
        if (isDesktopDefault)
            qputenv("PULSE_SERVER", pulse.address().toUtf8());
        else
            options.pulseServer = pulse.address().toStdString();
        SoundWatch watch;
        auto bus = plug(behaviour, options, watch);
        VideoPipeline video(bus->phones().at(0).udid);
        QVERIFY(video.play());

        // Clicks 250 ms of phone time apart are heard 250 ms apart, eight in a row: the sound
        // arrives whole, neither cut nor stretched beyond the drift correction's bound, and
        // goes on so after the phone's sound stopped and came back. (A loaded machine may
        // starve the output now and then, so the run is waited for rather than required at
        // once.)
        QTRY_VERIFY2_WITH_TIMEOUT(
            steadyTail(clickOnsets(pulse.recorded())) >= 8,
            qPrintable(describe(clickOnsets(pulse.recorded()), watch.stats())), 30000);
        // The desktop's mixer shows the stream under the application's name.
        const QString streams = pulse.sinkInputs();
        QVERIFY2(streams.contains(QStringLiteral("application.name = \"ZaderoviVA\"")) &&
                     streams.contains(QStringLiteral("media.name = \"ZaderoviVA\"")),
                 qPrintable(streams));
        const auto stats = watch.stats();
        QVERIFY(stats.isPlaying && !stats.hasFailed);
        QVERIFY(stats.chunksPlayed > 0);
        QVERIFY(video.frames > 0);
    }

    void thePictureGoesOnWithoutSound_data()
    {
        QTest::addColumn<bool>("phoneSendsSound");
        QTest::addColumn<bool>("soundFails");
        QTest::newRow("no sound server") << true << true;
        QTest::newRow("a phone sending no sound") << false << false;
    }
    void thePictureGoesOnWithoutSound()
    {
        QFETCH(bool, phoneSendsSound);
        QFETCH(bool, soundFails);
        QTemporaryDir nowhere;
        PhoneBehaviour behaviour;
        behaviour.sendsAudio = phoneSendsSound;
        PhoneSoundOptions options;
        options.pulseServer = "unix:" + nowhere.filePath("none").toStdString();
        if (soundFails)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("no sound, the picture goes on: .+"));
        QTest::failOnWarning(QRegularExpression("no sound"));
        SoundWatch watch;
        auto bus = plug(behaviour, options, watch);
        VideoPipeline video(bus->phones().at(0).udid);
        QVERIFY(video.play());
        QTRY_COMPARE_WITH_TIMEOUT(watch.stats().hasFailed || !phoneSendsSound, true, 20000);
        const int framesThen = video.frames;
        QTRY_VERIFY_WITH_TIMEOUT(video.frames > framesThen + 30, 20000);
        const auto stats = watch.stats();
        QCOMPARE(stats.hasFailed, soundFails);
        QVERIFY(!stats.isPlaying);
        QCOMPARE(stats.chunksPlayed, 0u);
    }

    // A sound server that stopped answering holds the sound's start without end (its client
    // library has no deadline): the picture goes on, and the session still ends when the phone
    // goes, the sound left behind.
    void aHungSoundServerHoldsNothingUp()
    {
        if (!test::PulseServer::isInstalled())
            QSKIP("pulseaudio is not installed (scripts/setup)");
        test::PulseServer pulse;
        QTRY_VERIFY_WITH_TIMEOUT(pulse.isReady(), 10000);
        pulse.freeze();
        PhoneSoundOptions options;
        options.pulseServer = pulse.address().toStdString();
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression("the sound server does not answer; .+ left behind"));
        SoundWatch watch;
        auto bus = plug(PhoneBehaviour{}, options, watch);
        auto video = std::make_unique<VideoPipeline>(bus->phones().at(0).udid);
        QVERIFY(video->play());
        // The output is stuck: sound waiting for it overflows, while pictures keep coming.
        QTRY_VERIFY_WITH_TIMEOUT(watch.stats().chunksQueueFull > 0, 20000);
        const int framesThen = video->frames;
        QTRY_VERIFY_WITH_TIMEOUT(video->frames > framesThen + 30, 20000);
        // The session ends on a thread of its own, watched rather than waited for.
        std::atomic<bool> ended{false};
        std::thread ending([&] {
            video.reset();
            ended = true;
        });
        const auto leave = qScopeGuard([&] {
            if (ended)
                ending.join();
            else
                ending.detach(); // hung: the failure below says so
        });
        QTRY_VERIFY_WITH_TIMEOUT(ended, 20000);
    }
};

QTEST_GUILESS_MAIN(TestPhoneSound)
#include "tst_phonesound.moc"
