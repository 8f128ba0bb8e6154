// The virtual phones as GStreamer devices: listed while they run, gone when they quit or die,
// busy when started so, and their element delivers stamped frames from shared memory.

#include "tests/devices/virtualphone-registry/DescriptorExhaustion.h"
#include "tests/support/PhoneProcess.h"

#include "devices/virtualphone-provider/VirtualPhoneProvider.h"
#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "platform/gstreamer/GStreamer.h"
#include "protocol/DeviceProperties.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <thread>

namespace {

// Starts real phone processes and follows them through a GStreamer device monitor, from being
// listed to delivering frames. The runtime folder is redirected to a temporary one before the
// provider is registered, and each test gets its own monitor in monitor_. phones() turns the
// monitor's devices into plain values, which tests poll because a process's start or end takes
// time to come through; busSaw() looks for the matching bus messages. Other tests work on the
// phones folder, the sorting or the provider directly.
template <typename T> using Handle = gst::Ptr<T>;

// Holds copies of what a device reports, so an entry stays valid after the device is gone.
struct Listed
{
    QString name;
    QString id;
    bool inUse = false;
    QString caps;
};

// The shared-memory area a phone recorded in its folder, in /dev/shm.
QString segmentPath(const QString& phoneId)
{
    // The name is read from the phone's own folder, so this must be called before that folder is
    // removed; an unreadable file gives an empty path.
    QFile file(*VirtualPhoneDirectory::phonesFolder() + QLatin1Char('/') + phoneId +
               QStringLiteral("/segment"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QStringLiteral("/dev/shm/") + QString::fromUtf8(file.readAll());
}

// Reads the clock the frame stamps are compared with. Seconds are widened before the
// multiplication: 12 s and 5 ns give 12000000005.
qint64 monotonicNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

class VirtualPhoneProviderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(runtime_.isValid());
        // Must come before the provider is registered and any phone starts: child processes
        // inherit the variable, and both sides have to meet in the same folder.
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        registerVirtualPhoneProvider();
        registerVirtualPhoneProvider(); // a second call changes nothing
    }

    void init()
    {
        monitor_ = gst::adopt(gst_device_monitor_new());
        // Filters must be set before the monitor starts. Without caps, the class alone selects
        // devices, so real cameras of the machine can pass too; virtualDevices() sorts them out.
        gst_device_monitor_add_filter(monitor_.get(), "Video/Source", nullptr);
        QVERIFY(gst_device_monitor_start(monitor_.get()));
    }

    void cleanup()
    {
        // The monitor may already be gone: one test calls cleanup() itself, and QTest calls it
        // again afterwards.
        if (monitor_)
            gst_device_monitor_stop(monitor_.get());
        monitor_.reset();
    }

    void phoneAppearsAndVanishesWithItsProcess()
    {
        QVERIFY(phones().isEmpty());
        // Kept outside the block because the file that holds this path disappears with the phone's
        // folder, while the path is checked after that.
        QString segment;
        {
            PhoneProcess phone({QStringLiteral("--name"), QStringLiteral("Mon iPhone"),
                                QStringLiteral("--size"), QStringLiteral("390x844")});
            QVERIFY(phone.waitUntilListed());
            // The phone being in its folder and the monitor listing it are separate steps, so the
            // second is polled for up to ten seconds.
            QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 1, 10000);
            const Listed listed = phones().first();
            QCOMPARE(listed.name, QStringLiteral("Mon iPhone"));
            QCOMPARE(listed.id, phone.id());
            QCOMPARE(listed.inUse, false);
            QVERIFY2(listed.caps.contains(QStringLiteral("width=(int)390")) &&
                         listed.caps.contains(QStringLiteral("height=(int)844")),
                     qPrintable(listed.caps));
            QVERIFY(busSaw(GST_MESSAGE_DEVICE_ADDED, QStringLiteral("Mon iPhone")));
            segment = segmentPath(phone.id());
            // Shows that the area existed, without which its absence at the end would prove
            // nothing.
            QVERIFY2(QFileInfo::exists(segment), qPrintable(segment));

            QVERIFY(phone.stop());
            // An orderly quit, unlike the killed phone further down: here the phone has to leave
            // nothing behind.
            QCOMPARE(phone.process().exitCode(), 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(phones().isEmpty(), 10000);
        QVERIFY(busSaw(GST_MESSAGE_DEVICE_REMOVED, QStringLiteral("Mon iPhone")));
        // Hidden entries are included, so a folder left half prepared under a dotted name would be
        // found as well.
        QVERIFY(QDir(*VirtualPhoneDirectory::phonesFolder())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());
        QVERIFY(!QFileInfo::exists(segment));
    }

    // Started from a desktop session, the phone still draws offscreen and keeps its name.
    void phoneIgnoresTheDesktopsPlatform()
    {
        const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
        // The variable is changed just while the phone is constructed and put back before any
        // check can leave the test, so later phones do not get it.
        qputenv("QT_QPA_PLATFORM", "xcb");
        PhoneProcess phone({QStringLiteral("--name"), QStringLiteral("Bureau"),
                            QStringLiteral("--size"), QStringLiteral("390x844")});
        qputenv("QT_QPA_PLATFORM", platform);
        QVERIFY(phone.waitUntilListed());
        QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 1, 10000);
        QCOMPARE(phones().first().name, QStringLiteral("Bureau"));
    }

    void busyPhoneIsListedAsInUse()
    {
        PhoneProcess phone(
            {QStringLiteral("--busy"), QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 1, 10000);
        // No name was passed, so this is the phone's default one.
        QCOMPARE(phones().first().name, QStringLiteral("iPhone virtuel"));
        QCOMPARE(phones().first().inUse, true);
    }

    // A phone that dies without cleaning up leaves its folder; its released lock gives it away.
    void killedPhoneVanishesAndItsFolderIsCleaned()
    {
        PhoneProcess phone({QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 1, 10000);
        // Both paths are taken while the phone lives; the segment's name could not be read once
        // the folder is cleaned.
        const QString folder =
            *VirtualPhoneDirectory::phonesFolder() + QLatin1Char('/') + phone.id();
        const QString segment = segmentPath(phone.id());
        ::kill(static_cast<pid_t>(phone.pid()), SIGKILL);
        // Waits for the process to be really over, since the kernel releases its lock only then.
        QVERIFY(phone.process().waitForFinished(10000));
        // SIGKILL lets the phone run no cleanup, so folder and area outlive it; their removal
        // below is done by others.
        QVERIFY(QFileInfo::exists(folder));
        QVERIFY2(QFileInfo::exists(segment), qPrintable(segment));
        QTRY_VERIFY_WITH_TIMEOUT(phones().isEmpty(), 10000);
        // Polled on its own, as the device can leave the list before the folder is deleted. The
        // area is then checked without waiting, so it must be gone no later than the folder.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(folder), 10000);
        QVERIFY(!QFileInfo::exists(segment)); // removed with the folder, megabytes of RAM
    }

    // The watcher's thread also ends when it could get no descriptor to be woken through: the
    // application must not hang on exit.
    void providerStartedWithoutDescriptorsStillStops()
    {
        cleanup(); // the fixture's monitor runs the same provider, which starts only once
        const Handle<GstDeviceProvider> provider(
            gst_device_provider_factory_get_by_name("zaderoviva-virtual-phones"));
        // The lookup is by registered name and gives null if registration did not happen.
        QVERIFY(provider);
        {
            // The shortage covers the start alone. Descriptors are back before the thread below is
            // created.
            const DescriptorExhaustion exhausted;
            QVERIFY(gst_device_provider_start(provider.get()));
        }
        // Shared with the thread, which may outlive this function if the stop hangs; the promise
        // must then still exist. The thread holds its own reference to the provider for the same
        // reason.
        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        // Detached: were it to hang, the test fails instead of hanging with it.
        std::thread([provider = gst::Ptr<GstDeviceProvider>(
                         GST_DEVICE_PROVIDER(gst_object_ref(provider.get()))),
                     stopped] {
            gst_device_provider_stop(provider.get());
            stopped->set_value();
        }).detach();
        // Waiting on the future bounds the test to ten seconds; joining the thread would have no
        // such limit.
        QVERIFY(done.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    }

    // A folder that looks like a phone's but whose lock nobody holds (a crash before this run).
    void staleFolderIsIgnoredAndRemoved()
    {
        // Prepared under a hidden name and moved into place whole, as a phone does: the
        // provider's watcher would otherwise clean up the half-made folder under our feet.
        const QString phonesFolder = *VirtualPhoneDirectory::phonesFolder();
        const QString folder = phonesFolder + QStringLiteral("/.prep-stale-test");
        QVERIFY(QDir().mkpath(folder));
        VirtualPhoneDescription description;
        // The id matches the name the folder is given once in place.
        description.id = QStringLiteral("vphone-stale");
        description.name = QStringLiteral("Fantôme");
        description.width = 390;
        description.height = 844;
        QFile json(folder + QStringLiteral("/phone.json"));
        QVERIFY(json.open(QIODevice::WriteOnly));
        json.write(QJsonDocument(description.toJson()).toJson());
        json.close();
        QFile lock(folder + QStringLiteral("/lock"));
        // The lock file is created but never locked, so its mere presence must not count as a sign
        // of life.
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.close();
        const QString placed = phonesFolder + QStringLiteral("/vphone-stale");
        QVERIFY(QDir().rename(folder, placed));

        // Listing the running phones also removes dead folders, so the folder can be checked right
        // after without polling.
        QVERIFY(VirtualPhoneDirectory::runningPhones().isEmpty());
        QVERIFY(!QFileInfo::exists(placed));
        QVERIFY(phones().isEmpty());
    }

    void twoPhonesAreBothListed()
    {
        PhoneProcess twelve({QStringLiteral("--name"), QStringLiteral("iPhone 12"),
                             QStringLiteral("--size"), QStringLiteral("390x844")});
        PhoneProcess nine({QStringLiteral("--name"), QStringLiteral("iPhone 9"),
                           QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(twelve.waitUntilListed());
        QVERIFY(nine.waitUntilListed());
        QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 2, 10000);
        QStringList names;
        for (const Listed& listed : phones())
            names.append(listed.name);
        // The monitor's order is not relied on. This sort compares character by character, so
        // "iPhone 12" comes before "iPhone 9".
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("iPhone 12"), QStringLiteral("iPhone 9")}));

        QList<VirtualPhoneDescription> running = VirtualPhoneDirectory::runningPhones();
        // Here the order is the reverse of the plain sort above: the digits compare as numbers,
        // and 9 is less than 12.
        VirtualPhoneDirectory::sortForMirroring(running);
        QCOMPARE(running.first().name, QStringLiteral("iPhone 9"));

        // Stopping one phone must not take the other off the list.
        QVERIFY(nine.stop());
        QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 1, 10000);
        QCOMPARE(phones().first().name, QStringLiteral("iPhone 12"));
    }

    void sortForMirroring_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<bool>>("busy");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("digit runs by value")
            << QStringList{"iPhone 12", "iPhone 9"} << QList<bool>{false, false}
            << QStringList{"iPhone 9", "iPhone 12"};
        // "A" and "a2" agree in their first letter once case is ignored, so the shorter one goes
        // first.
        QTest::newRow("letters without case")
            << QStringList{"b", "A", "a2"} << QList<bool>{false, false, false}
            << QStringList{"A", "a2", "b"};
        // Being free outweighs the name: "Z" passes "A" because "A" is busy.
        QTest::newRow("free before busy")
            << QStringList{"A", "Z"} << QList<bool>{true, false} << QStringList{"Z", "A"};
        // The three names are equal without case, so any change of order would show that the sort
        // is not stable.
        QTest::newRow("equal names keep their order")
            << QStringList{"iPhone", "IPHONE", "iphone"} << QList<bool>{false, false, false}
            << QStringList{"iPhone", "IPHONE", "iphone"};
    }

    void sortForMirroring()
    {
        QFETCH(QStringList, names);
        QFETCH(QList<bool>, busy);
        QFETCH(QStringList, expected);
        QList<VirtualPhoneDescription> phones;
        // Names and busy flags are parallel lists, so a row needs as many of one as of the other.
        for (qsizetype i = 0; i < names.size(); ++i) {
            VirtualPhoneDescription phone;
            phone.name = names.at(i);
            phone.isBusy = busy.at(i);
            phones.append(phone);
        }
        VirtualPhoneDirectory::sortForMirroring(phones);
        QStringList sorted;
        for (const VirtualPhoneDescription& phone : phones)
            sorted.append(phone.name);
        QCOMPARE(sorted, expected);
    }

    // The device's element reads the phone's frames from shared memory, as plain BGRA frames
    // carrying the time they were drawn.
    void elementDeliversStampedFrames()
    {
        PhoneProcess phone({QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        QTRY_COMPARE_WITH_TIMEOUT(phones().size(), 1, 10000);
        std::vector<Handle<GstDevice>> devices = virtualDevices();
        // There is exactly one device, as just checked, so the front one is the phone.
        Handle<GstDevice> device = std::move(devices.front());

        Handle<GstElement> pipeline = gst::adopt(gst_pipeline_new(nullptr));
        // The element stays a raw pointer because the pipeline takes ownership when it is added,
        // as it does for the sink.
        GstElement* source = gst_device_create_element(device.get(), "phone");
        QVERIFY(source);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // Frames are handed over as they arrive instead of waiting for the clock. At most two are
        // queued and the oldest is dropped, so a slow reader does not block the source.
        g_object_set(sink, "sync", FALSE, "max-buffers", 2, "drop", TRUE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
        QVERIFY(gst_element_link(source, sink));
        // The change may still be in progress when this returns, so anything but failure is
        // accepted; the pull below waits for the first frame.
        QVERIFY(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) !=
                GST_STATE_CHANGE_FAILURE);

        const qint64 before = monotonicNowNs();
        // The phone draws at once for a new reader, then once a second.
        GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
        QVERIFY(sample);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        // Four bytes per pixel and no padding between rows: 390 × 844 × 4 is 1316640 bytes.
        QCOMPARE(gst_buffer_get_size(buffer), gsize(390 * 844 * 4));
        const GstStructure* caps = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
        QCOMPARE(QString::fromUtf8(gst_structure_get_string(caps, "format")),
                 QStringLiteral("BGRA"));

        // The stamp is found by its caps, which therefore must be those the source attached. They
        // are needed for the lookup alone; the stamp itself belongs to the buffer.
        GstCaps* monotonic = gst_caps_new_empty_simple(kMonotonicTimestampCaps);
        GstReferenceTimestampMeta* stamp =
            gst_buffer_get_reference_timestamp_meta(buffer, monotonic);
        gst_caps_unref(monotonic);
        QVERIFY(stamp);
        // A frame may have been drawn shortly before the clock was read, hence five seconds of
        // slack. It cannot come from the future, hence the upper bound.
        QVERIFY(qint64(stamp->timestamp) > before - 5'000'000'000LL);
        QVERIFY(qint64(stamp->timestamp) <= monotonicNowNs());

        // The picture is the phone's screen: an opaque, non-black wallpaper.
        GstMapInfo map;
        QVERIFY(gst_buffer_map(buffer, &map, GST_MAP_READ));
        // The image uses the mapped memory without copying it, so the pixel must be read before
        // the buffer is unmapped. On a little-endian machine, BGRA bytes are what Format_ARGB32
        // expects.
        const QImage image(map.data, 390, 844, qsizetype{390} * 4, QImage::Format_ARGB32);
        const QColor middle = image.pixelColor(195, 600);
        // Unmapped and released before the colour checks, because a failing check returns at once
        // and would skip this.
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
        QCOMPARE(middle.alpha(), 255);
        QVERIFY(middle.blue() > 30);

        // A pipeline must be brought back to the null state before its last reference goes.
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }

private:
    // Keeps the devices that carry the phone id property, which leaves out other video sources.
    std::vector<Handle<GstDevice>> virtualDevices() const
    {
        std::vector<Handle<GstDevice>> found;
        GList* devices = gst_device_monitor_get_devices(monitor_.get());
        for (GList* item = devices; item; item = item->next) {
            GstDevice* device = GST_DEVICE(item->data);
            GstStructure* properties = gst_device_get_properties(device);
            // Takes a reference of its own, since freeing the list below drops the one the list
            // holds.
            if (properties && gst_structure_has_field(properties, DeviceProperty::kId))
                found.emplace_back(GST_DEVICE(gst_object_ref(device)));
            if (properties)
                gst_structure_free(properties);
        }
        g_list_free_full(devices, gst_object_unref);
        return found;
    }

    QList<Listed> phones() const
    {
        QList<Listed> listed;
        for (const Handle<GstDevice>& device : virtualDevices()) {
            Listed entry;
            gchar* name = gst_device_get_display_name(device.get());
            entry.name = QString::fromUtf8(name);
            g_free(name);
            GstStructure* properties = gst_device_get_properties(device.get());
            // The properties and the id exist for sure: virtualDevices() let through no device
            // without them.
            entry.id = QString::fromUtf8(gst_structure_get_string(properties, DeviceProperty::kId));
            // Stays false when the device does not have the field.
            gboolean inUse = FALSE;
            gst_structure_get_boolean(properties, DeviceProperty::kInUse, &inUse);
            entry.inUse = inUse;
            gst_structure_free(properties);
            GstCaps* caps = gst_device_get_caps(device.get());
            gchar* text = gst_caps_to_string(caps);
            entry.caps = QString::fromUtf8(text);
            g_free(text);
            gst_caps_unref(caps);
            listed.append(entry);
        }
        return listed;
    }

    // Whether the monitor's bus carried such a message for a device of that name (consumes the
    // messages read).
    bool busSaw(GstMessageType type, const QString& name)
    {
        Handle<GstBus> bus(gst_device_monitor_get_bus(monitor_.get()));
        // Popping by type discards the messages of other types met on the way, so the "added"
        // message must be looked for before the "removed" one. It does not wait: an empty bus ends
        // the loop, so callers first poll phones().
        while (GstMessage* message = gst_bus_pop_filtered(bus.get(), type)) {
            GstDevice* device = nullptr;
            if (type == GST_MESSAGE_DEVICE_ADDED)
                gst_message_parse_device_added(message, &device);
            else
                gst_message_parse_device_removed(message, &device);
            // Parsing gave a reference to the device, which is released here along with the name
            // and the message, also when the name matches.
            gchar* shown = gst_device_get_display_name(device);
            const bool match = QString::fromUtf8(shown) == name;
            g_free(shown);
            gst_object_unref(device);
            gst_message_unref(message);
            if (match)
                return true;
        }
        return false;
    }

    // Declared before the monitor and so destroyed after it: the folder is deleted once the
    // monitor is released.
    QTemporaryDir runtime_;
    Handle<GstDeviceMonitor> monitor_;
};

QTEST_GUILESS_MAIN(VirtualPhoneProviderTest)
#include "tst_virtualphoneprovider.moc"
