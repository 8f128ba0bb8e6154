// The USB iPhones as GStreamer capture devices: listed with the screen-capture marker, streamed
// through the device's own element as raw video, given back as the system had them, and their
// failures reported as the errors the capture session turns into states. Over simulated phones.
#include "devices/usbphone/provider/UsbPhoneProvider.h"
#include "devices/usbphone/simulator/H264TestEncoder.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "platform/gstreamer/GStreamer.h"
#include "protocol/DeviceProperties.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace usbphone;
using namespace std::chrono_literals;

// Makes the behaviour a Qt meta type, so that openFailures can carry it as a column of its data
// table. The macro has to stand outside the anonymous namespace.
Q_DECLARE_METATYPE(usbphone::PhoneBehaviour)

namespace {

// What one lookup saw. The flags are a snapshot that later changes do not touch, so a test that
// wants the state after an opening calls findDevice again. The device reference is its own and
// outlives the monitor.
struct Listed
{
    gst::Ptr<GstDevice> device;
    bool isScreenCapture = false;
    bool isInUse = false;
    QString name;
    QString kind;
};

// The monitor is never started, so gst_device_monitor_get_devices probes the providers afresh on
// every call and shows the state of that moment. Empty when no device carries the udid.
std::optional<Listed> findDevice(const std::string& udid)
{
    gst::Ptr<GstDeviceMonitor> monitor(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
    GList* devices = gst_device_monitor_get_devices(monitor.get());
    std::optional<Listed> found;
    for (GList* item = devices; item; item = item->next) {
        auto* device = GST_DEVICE(item->data);
        gst::StructurePtr properties(gst_device_get_properties(device));
        const gchar* id =
            properties ? gst_structure_get_string(properties.get(), DeviceProperty::kId) : nullptr;
        // Other video sources of the machine may have no properties or no such id. The null test
        // comes first because a std::string must not be compared with a null pointer.
        if (!id || udid != id)
            continue;
        Listed listed;
        // The list's own references go with g_list_free_full below, so the device kept here needs
        // one more.
        listed.device.reset(GST_DEVICE(gst_object_ref(device)));
        gboolean value = FALSE;
        // The getter returns FALSE and leaves `value` alone when the field is missing. Testing its
        // result first keeps a TRUE read here from passing for the in-use flag below.
        listed.isScreenCapture =
            gst_structure_get_boolean(properties.get(), DeviceProperty::kScreenCapture, &value) &&
            value;
        listed.isInUse =
            gst_structure_get_boolean(properties.get(), DeviceProperty::kInUse, &value) && value;
        listed.kind =
            QString::fromUtf8(gst_structure_get_string(properties.get(), DeviceProperty::kKind));
        gst::CharPtr name(gst_device_get_display_name(device));
        listed.name = QString::fromUtf8(name.get());
        found = std::move(listed);
    }
    g_list_free_full(devices, gst_object_unref);
    return found;
}

// The device's element → BGRA frames in an appsink.
struct Pipeline
{
    gst::Ptr<GstElement> pipeline;
    // Borrowed: the pipeline owns the sink once it is added, so the pointer is good for as long as
    // the pipeline is.
    GstElement* sink = nullptr;

    explicit Pipeline(GstDevice* device)
    {
        pipeline = gst::adopt(gst_pipeline_new(nullptr));
        GstElement* source = gst_device_create_element(device, nullptr);
        GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        // Four bytes a pixel in a known order, which centreColour counts on.
        gst::CapsPtr caps(gst_caps_from_string("video/x-raw,format=BGRA"));
        // One buffer with dropping keeps just the newest frame, so the stream never blocks while
        // the test is not pulling. Without sync, frames are handed over as they come instead of
        // waiting for the clock.
        g_object_set(sink, "caps", caps.get(), "max-buffers", 1, "drop", TRUE, "sync", FALSE,
                     nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), source, convert, sink, nullptr);
        gst_element_link_many(source, convert, sink, nullptr);
    }
    // Going to NULL is synchronous: the streaming has stopped when this returns. Tests put the
    // pipeline in an inner scope so that they can check the phone's counters after its end.
    ~Pipeline() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

    // The first error on the bus within `timeout`, as (domain, code, message).
    std::optional<std::tuple<GQuark, int, QString>> error(GstClockTime timeout)
    {
        gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline.get()));
        // Messages of other types that come before the error are thrown away, and a null result
        // means that the timeout passed without one.
        gst::MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), timeout, GST_MESSAGE_ERROR));
        if (!message)
            return std::nullopt;
        GError* raw = nullptr;
        gst_message_parse_error(message.get(), &raw, nullptr);
        gst::ErrorPtr error(raw);
        return std::make_tuple(error->domain, error->code, QString::fromUtf8(error->message));
    }
};

// Reads the pixel in the middle, taking rows as width × 4 bytes without padding. For 160 × 288
// that is (144 × 160 + 80) × 4 = byte 92480. The bytes lie as blue, green, red, alpha, hence red
// at offset + 2.
QColor centreColour(GstSample* sample)
{
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int width = 0, height = 0;
    gst_structure_get_int(structure, "width", &width);
    gst_structure_get_int(structure, "height", &height);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    const std::size_t offset = (std::size_t(height / 2) * std::size_t(width) + width / 2) * 4;
    const QColor colour(map.data[offset + 2], map.data[offset + 1], map.data[offset]);
    gst_buffer_unmap(buffer, &map);
    return colour;
}

// A bus that announces every change of its phones, as the real one does where hotplug events
// arrive; the test makes the announcements.
class AnnouncingBus : public SimulatedPhoneBus
{
public:
    // The subscription as an object: the count goes up when it is made, and destroying it brings
    // the count down and drops the callback. It holds a plain pointer, so the bus has to outlive
    // it.
    struct Watch : PhoneChangeWatch
    {
        // Takes no lock: watchPhoneChanges makes the watch while holding the mutex, which cannot
        // be locked twice by one thread.
        explicit Watch(AnnouncingBus* bus) : bus_(bus) { ++bus_->watches; }
        ~Watch() override
        {
            std::lock_guard lock(bus_->mutex);
            --bus_->watches;
            bus_->onChange = nullptr;
        }
        AnnouncingBus* bus_;
    };

    // Keeps a single callback; a second call would replace the first.
    PhoneChangeWatching watchPhoneChanges(std::function<void()> callback) override
    {
        std::lock_guard lock(mutex);
        onChange = std::move(callback);
        PhoneChangeWatching watching;
        watching.watches.push_back(std::make_unique<Watch>(this));
        watching.isComplete = true;
        return watching;
    }
    // Runs the callback on the caller's thread with the mutex held. A watch being destroyed on
    // another thread therefore waits for it to finish, and the callback itself must not start or
    // end a watch, which would deadlock.
    void announce()
    {
        std::lock_guard lock(mutex);
        if (onChange)
            onChange();
    }

    std::mutex mutex;
    std::function<void()> onChange;
    // Atomic, so that a test can read it without the mutex.
    std::atomic<int> watches{0};
};

} // namespace

// One encoded video serves the tests that need no special pictures, while the bus is new for each
// test: init registers it with the provider and cleanup takes it away, after a failed test too.
class TestUsbPhoneProvider : public QObject
{
    Q_OBJECT

    std::shared_ptr<const EncodedVideo> video_;
    std::shared_ptr<SimulatedPhoneBus> bus_;

private Q_SLOTS:
    void initTestCase()
    {
        initGStreamer();
        auto video = H264TestEncoder::encode(
            H264TestEncoder::solidColours(QSize(160, 288), {QColor(220, 30, 30)}), 1);
        // A failure here makes Qt Test skip all the test functions, so none of them runs without a
        // video.
        QVERIFY2(video, video.error().c_str());
        video_ = std::make_shared<EncodedVideo>(std::move(*video));
    }

    void init()
    {
        bus_ = std::make_shared<SimulatedPhoneBus>();
        bus_->setReenumerationDelay(100ms);
        registerUsbPhoneProvider(bus_);
    }

    void cleanup() { registerUsbPhoneProvider(nullptr); }

    // Follows a phone through a whole session: found in the list, played until a picture comes,
    // then checked once the pipeline has gone.
    void listsStreamsAndGivesThePhoneBack()
    {
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        // The accent shows that the name stays UTF-8 from the phone to the device's display name.
        setup.productName = "iPhone de Léa";
        auto phone = bus_->plug(setup);

        std::optional<Listed> listed = findDevice(setup.udid);
        QVERIFY(listed);
        QVERIFY(listed->isScreenCapture);
        QCOMPARE(listed->kind, QStringLiteral("usb-iphone"));
        QVERIFY(!listed->isInUse);
        QCOMPARE(listed->name, QStringLiteral("iPhone de Léa"));

        {
            Pipeline pipeline(listed->device.get());
            QCOMPARE_NE(gst_element_set_state(pipeline.pipeline.get(), GST_STATE_PLAYING),
                        GST_STATE_CHANGE_FAILURE);
            GstSample* sample =
                gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline.sink), 10 * GST_SECOND);
            QVERIFY2(sample, "no picture from the phone");
            const QColor colour = centreColour(sample);
            gst_sample_unref(sample);
            // Conversion and lossy coding shift the colour a little: red may be 197 to 243 for the
            // 220 sent, green and blue at most 59 for 30. Red and blue swapped would fail, with a
            // red near 30.
            QVERIFY2(std::abs(colour.red() - 220) < 24 && colour.green() < 60 && colour.blue() < 60,
                     qPrintable(colour.name()));
        }
        // Stopped: the configuration restored and the phone switched back to its usual mode.
        QVERIFY(phone->stats().restoredConfigurations >= 1);
        QVERIFY(phone->stats().hpd0Received);
        // The return to the usual mode may come after the pipeline has stopped, so it is waited
        // for. The list can be empty meanwhile, hence the test before taking its first phone.
        QTRY_VERIFY_WITH_TIMEOUT(!bus_->phones().empty() && !bus_->phones()[0].isScreenCaptureMode,
                                 3000);
        const std::vector<std::string> violations = phone->stats().violations;
        QVERIFY2(violations.empty(), violations.empty() ? "" : violations.front().c_str());
    }

    // A decoder that cannot keep up (a third of the phone's rate) makes the source skip to key
    // frames; the compressed pad still carries every frame the phone sent, for a recording.
    void skippedFramesStillReachTheCompressedPad()
    {
        std::vector<QImage> pictures = H264TestEncoder::solidColours(
            QSize(160, 288), {QColor(220, 30, 30), QColor(30, 220, 30), QColor(30, 30, 220)});
        // Red, green, blue, then 57 more reds: one second of video at 60 frames a second.
        pictures.resize(60, pictures.front());
        auto video = H264TestEncoder::encode(pictures, 10);
        QVERIFY2(video, video.error().c_str());
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = std::make_shared<EncodedVideo>(std::move(*video));
        setup.behaviour.framesPerSecond = 60;
        bus_->plug(setup);
        std::optional<Listed> listed = findDevice(setup.udid);
        QVERIFY(listed);

        gst::Ptr<GstElement> pipeline = gst::adopt(gst_pipeline_new(nullptr));
        GstElement* phone = gst_device_create_element(listed->device.get(), nullptr);
        GstElement* decodedSink = gst_element_factory_make("fakesink", nullptr);
        GstElement* compressedSink = gst_element_factory_make("fakesink", nullptr);
        // No clock and no wait for a first buffer in either sink, so the only slowness is the one
        // the probe below adds.
        for (GstElement* sink : {decodedSink, compressedSink})
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), phone, decodedSink, compressedSink, nullptr);
        QVERIFY(gst_element_link_pads(phone, "src", decodedSink, "sink"));
        QVERIFY(gst_element_link_pads(phone, kCompressedPadName, compressedSink, "sink"));

        // Filled by the probes on streaming threads and read by the test's thread, hence the
        // mutex.
        struct Seen
        {
            std::mutex mutex;
            std::vector<std::uint64_t> phoneTimes; // of the compressed frames, in order
            int decoded = 0;
        } seen;
        gst::Ptr<GstPad> decodedPad(gst_element_get_static_pad(decodedSink, "sink"));
        gst_pad_add_probe(
            decodedPad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) {
                // Showing a picture takes 50 ms here: the source's backlog must be skipped.
                std::this_thread::sleep_for(50ms);
                auto* seen = static_cast<Seen*>(data);
                // Locked only after the sleep, or the compressed pad's probe would be held up by
                // the slow decoder side as well.
                std::lock_guard lock(seen->mutex);
                ++seen->decoded;
                return GST_PAD_PROBE_OK;
            },
            &seen, nullptr);
        gst::Ptr<GstPad> compressedPad(gst_element_get_static_pad(compressedSink, "sink"));
        gst_pad_add_probe(
            compressedPad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                // Made once and kept for the life of the process, as it is needed for every
                // buffer.
                static GstCaps* phoneTime = gst_caps_new_empty_simple(kPhoneTimestampCaps);
                auto* seen = static_cast<Seen*>(data);
                GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(
                    GST_PAD_PROBE_INFO_BUFFER(info), phoneTime);
                std::lock_guard lock(seen->mutex);
                // A missing timestamp counts as 0 and cannot go unseen: two in a row give a step
                // of 0, and a 0 next to a real time gives a huge step. Both fail the check at the
                // end.
                seen->phoneTimes.push_back(meta ? meta->timestamp : 0);
                return GST_PAD_PROBE_OK;
            },
            &seen, nullptr);

        QCOMPARE_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING),
                    GST_STATE_CHANGE_FAILURE);
        auto compressedCount = [&seen] {
            std::lock_guard lock(seen.mutex);
            return seen.phoneTimes.size();
        };
        // 120 frames are two seconds of the phone's time, twice the length of the video.
        QTRY_VERIFY_WITH_TIMEOUT(compressedCount() >= 120, 30000);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);

        std::lock_guard lock(seen.mutex);
        // Skipped for the decoder…
        QVERIFY2(
            seen.decoded < int(seen.phoneTimes.size()) / 2,
            qPrintable(
                QStringLiteral("%1 decoded of %2").arg(seen.decoded).arg(seen.phoneTimes.size())));
        // …yet every frame on the compressed pad: the phone's times follow one another at its
        // frame interval, without a gap.
        const std::uint64_t interval = 1'000'000'000 / 60;
        for (std::size_t i = 1; i < seen.phoneTimes.size(); ++i) {
            // Unsigned: a time that went backwards wraps to a huge step and fails the upper bound.
            const std::uint64_t step = seen.phoneTimes[i] - seen.phoneTimes[i - 1];
            QVERIFY2(step > 0 && step < interval * 3 / 2,
                     qPrintable(
                         QStringLiteral("frame %1: %2 ns after the one before").arg(i).arg(step)));
        }
    }

    // With usbmuxd beside us (a fake one that does not list the simulated phone: no handshake)
    // and the phone kept in its capture configuration, stopping sets no configuration.
    void sharedWithUsbmuxdChangesNoConfiguration()
    {
        const QByteArray address = qgetenv("USBMUXD_SOCKET_ADDRESS");
        QVERIFY2(address.startsWith("UNIX:"), "CTest names the fake usbmuxd's socket");
        QProcess usbmuxd;
        usbmuxd.start(QStringLiteral("python3"),
                      {QStringLiteral(ZV_FAKE_USBMUXD), QStringLiteral("--socket"),
                       QString::fromLocal8Bit(address.mid(5)), QStringLiteral("--udid"),
                       QStringLiteral("00008130-00000000000000FF"), QStringLiteral("--name"),
                       QStringLiteral("Autre")});
        // Runs on every way out, failed checks included, and before the QProcess is destroyed.
        const auto endUsbmuxd = qScopeGuard([&] {
            usbmuxd.closeWriteChannel(); // it removes its socket as it ends
            if (!usbmuxd.waitForFinished(10000))
                usbmuxd.kill();
        });
        // The line says that the socket is there; the phone is plugged and opened only after it.
        QVERIFY(usbmuxd.waitForReadyRead(10000));
        QVERIFY(usbmuxd.readLine().contains("listening"));

        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        auto phone = bus_->plug(setup);
        std::optional<Listed> listed = findDevice(setup.udid);
        QVERIFY(listed);
        {
            Pipeline pipeline(listed->device.get());
            QCOMPARE_NE(gst_element_set_state(pipeline.pipeline.get(), GST_STATE_PLAYING),
                        GST_STATE_CHANGE_FAILURE);
            // A picture proves that the session really ran; without one, the zero below would
            // prove nothing.
            GstSample* sample =
                gst_app_sink_try_pull_sample(GST_APP_SINK(pipeline.sink), 10 * GST_SECOND);
            QVERIFY2(sample, "no picture from the phone");
            gst_sample_unref(sample);
        }
        // The same stop without usbmuxd restores at least one configuration, as
        // listsStreamsAndGivesThePhoneBack checks.
        QCOMPARE(phone->stats().restoredConfigurations, 0);
        QVERIFY(phone->stats().hpd0Received);
    }

    void openFailures_data()
    {
        QTest::addColumn<PhoneBehaviour>("behaviour");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("isListedInUseAfter");
        PhoneBehaviour busy;
        busy.busy = true;
        // Only a phone that another process holds is listed as in use afterwards; one that may not
        // be opened is not.
        QTest::newRow("held by another process") << busy << int(GST_RESOURCE_ERROR_BUSY) << true;
        PhoneBehaviour denied;
        denied.accessible = false;
        QTest::newRow("node not accessible")
            << denied << int(GST_RESOURCE_ERROR_OPEN_READ_WRITE) << false;
    }

    void openFailures()
    {
        QFETCH(PhoneBehaviour, behaviour);
        QFETCH(int, code);
        QFETCH(bool, isListedInUseAfter);
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        setup.behaviour = behaviour;
        bus_->plug(setup);
        // Both phones are still listed: the failure shows only when the element starts.
        std::optional<Listed> listed = findDevice(setup.udid);
        QVERIFY(listed);

        Pipeline pipeline(listed->device.get());
        // The result is left unchecked, since what counts is the error that reaches the bus.
        gst_element_set_state(pipeline.pipeline.get(), GST_STATE_PLAYING);
        const auto error = pipeline.error(10 * GST_SECOND);
        QVERIFY(error);
        // The domain comes first, because a code means something only within its domain.
        QCOMPARE(std::get<0>(*error), GST_RESOURCE_ERROR);
        QCOMPARE(std::get<1>(*error), code);
        QVERIFY(!std::get<2>(*error).isEmpty());
        // A new lookup, made while the failed pipeline still exists.
        QCOMPARE(findDevice(setup.udid)->isInUse, isListedInUseAfter);
    }

    void unpluggedMidStreamEndsInAnError()
    {
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        // The phone leaves by itself while streaming; any error with a message will do, whatever
        // its code.
        setup.behaviour.unplugAfterFeeds = 20;
        bus_->plug(setup);
        std::optional<Listed> listed = findDevice(setup.udid);
        QVERIFY(listed);
        Pipeline pipeline(listed->device.get());
        gst_element_set_state(pipeline.pipeline.get(), GST_STATE_PLAYING);
        const auto error = pipeline.error(10 * GST_SECOND);
        QVERIFY(error);
        QVERIFY(!std::get<2>(*error).isEmpty());
    }

    // Where the bus announces its changes the provider listens for them, and stops listening
    // when it stops.
    void announcedChangesAreListed()
    {
        auto bus = std::make_shared<AnnouncingBus>();
        registerUsbPhoneProvider(bus);
        gst::Ptr<GstDeviceMonitor> monitor(gst_device_monitor_new());
        gst_device_monitor_add_filter(monitor.get(), "Video/Source", nullptr);
        // Started, unlike the monitor in findDevice, so its list is kept up by the providers and
        // not probed at each request.
        QVERIFY(gst_device_monitor_start(monitor.get()));
        QCOMPARE(bus->watches.load(), 1);

        SimulatedPhoneBus::PhoneSetup setup;
        setup.productName = "iPhone annoncé";
        bus->plug(setup);
        // Plugging announces nothing on this bus, so the call follows it, when the phone is there
        // to be found.
        bus->announce();
        const auto isListed = [&] {
            GList* devices = gst_device_monitor_get_devices(monitor.get());
            bool found = false;
            for (GList* item = devices; item; item = item->next) {
                gst::CharPtr name(gst_device_get_display_name(GST_DEVICE(item->data)));
                found = found || QString::fromUtf8(name.get()) == QStringLiteral("iPhone annoncé");
            }
            g_list_free_full(devices, gst_object_unref);
            return found;
        };
        QTRY_VERIFY_WITH_TIMEOUT(isListed(), 20000);

        gst_device_monitor_stop(monitor.get());
        // Checked as soon as the stop returns: the provider must have dropped its watch by then.
        QCOMPARE(bus->watches.load(), 0);
    }
};

// Needs no display: the application object is a QCoreApplication.
QTEST_GUILESS_MAIN(TestUsbPhoneProvider)
#include "tst_usbphoneprovider.moc"
