/*
 * Tests video capture through GStreamer with fake devices: which ones are listed, which nodes are
 * opened, how frames arrive and where errors are reported. A typical test adds a fake device,
 * finds it through a CaptureDeviceMonitor, makes an input from it with inputFor and wires that
 * into a RunningSession, whose delegate records frames under a mutex. The fakes live in one
 * registry, installed once and emptied after each test, so tests must add the devices they need.
 * Results that come from other threads are awaited with the QTRY_ macros, which keep the event
 * loop turning so that main-thread callbacks can run.
 */
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"
#include "platform/gstreamer/CameraPermission.h"
#include "platform/gstreamer/CaptureDeviceInput.h"
#include "platform/gstreamer/CaptureDeviceMonitor.h"
#include "platform/gstreamer/CaptureSession.h"
#include "tests/support/EffectiveUser.h"
#include "tests/support/FakeDeviceProvider.h"
#include "tests/support/YuvFrames.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <set>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

// Lets a FakeDevice be a test data column. It stands outside the namespaces because the macro
// specialises a Qt template.
Q_DECLARE_METATYPE(FakeDevice)

namespace {

// Gives null when the monitor does not list the id, which RunningSession::configure turns into a
// plain false.
std::shared_ptr<CaptureDeviceInput> inputFor(const CaptureDeviceMonitor& monitor, const QString& id)
{
    for (const CaptureDevice& device : monitor.devices())
        if (device.uniqueID == id)
            return CaptureDeviceInput::create(device, nullptr);
    return nullptr;
}

// A session on one fake device, with one output whose delegate keeps the newest frame.
struct RunningSession
{
    std::shared_ptr<CaptureSession> session = CaptureSession::create();
    std::shared_ptr<CaptureVideoDataOutput> output = std::make_shared<CaptureVideoDataOutput>();
    // Guards the three members below: the delegate writes them on the "frames" queue while the
    // test reads them from its own thread.
    std::mutex mutex;
    VideoFramePtr lastFrame;
    int frames = 0;
    std::set<const uchar*> pixelsSeen; // where the output's frames lay

    // Must come before startRunning. False means the input was null or refused, and the session is
    // then left without input or output.
    bool configure(std::shared_ptr<CaptureDeviceInput> input)
    {
        output->setAlwaysDiscardsLateVideoFrames(true);
        output->setSampleBufferDelegate(
            [this](const VideoFramePtr& frame) {
                std::lock_guard lock(mutex);
                lastFrame = frame;
                ++frames;
                pixelsSeen.insert(frame->data);
            },
            QStringLiteral("frames"));
        session->beginConfiguration();
        // The null check has to come first, since canAddInput is handed the object itself.
        if (!input || !session->canAddInput(*input)) {
            // The refusal path commits too, so that beginConfiguration is never left unpaired.
            session->commitConfiguration();
            return false;
        }
        session->addInput(std::move(input));
        session->addOutput(output);
        session->commitConfiguration();
        return true;
    }
    int frameCount()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
};

} // namespace

class CaptureDevicesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { FakeDeviceProvider::install(); }
    // Runs after each test, failed ones included, so a device left by one test is not listed in
    // the next.
    void cleanup() { FakeDeviceProvider::removeAll(); }

    void listsDevicesWithTheirProviderProperties()
    {
        FakeDeviceProvider::add({.name = "Caméra A", .id = "a", .isSuspended = true});
        CaptureDeviceMonitor monitor;
        // One device is added before the monitor exists and one after: the monitor must list both.
        FakeDeviceProvider::add({.name = "iPhone B", .id = "b", .isInUse = true});
        std::vector<CaptureDevice> devices = monitor.devices();
        QCOMPARE(devices.size(), 2u);
        // The test assumes no listing order; sorting by id puts "a" at index 0 and "b" at index 1.
        std::sort(devices.begin(), devices.end(),
                  [](const auto& l, const auto& r) { return l.uniqueID < r.uniqueID; });
        QCOMPARE(devices[0].localizedName, QStringLiteral("Caméra A"));
        QVERIFY(devices[0].isConnected && devices[0].isSuspended);
        QVERIFY(!devices[0].isInUseByAnotherApplication);
        QCOMPARE(devices[1].localizedName, QStringLiteral("iPhone B"));
        QVERIFY(!devices[1].isSuspended && devices[1].isInUseByAnotherApplication);

        // Flags change in place, as when another application lets go.
        FakeDeviceProvider::update({.name = "iPhone B", .id = "b", .isInUse = false});
        // The same monitor is asked again, so the new flag must reach it without the device
        // leaving and coming back.
        for (const CaptureDevice& device : monitor.devices())
            if (device.uniqueID == "b")
                QVERIFY(!device.isInUseByAnotherApplication);
    }

    void notifiesArrivalsAndDeparturesOnTheMainThread()
    {
        CaptureDeviceMonitor monitor;
        // Plain variables are enough as long as both callbacks run on the main thread, which
        // offMainThread checks.
        int connected = 0, disconnected = 0;
        bool offMainThread = false;
        monitor.setOnDeviceConnected([&] {
            offMainThread |= !MainQueue::isMainThread();
            ++connected;
        });
        monitor.setOnDeviceDisconnected([&] {
            offMainThread |= !MainQueue::isMainThread();
            ++disconnected;
        });
        // Plugged in from another thread, as a provider's own thread would.
        std::thread plug([] { FakeDeviceProvider::add({.name = "iPhone", .id = "p"}); });
        plug.join();
        // The device has been added by now, but its callback still needs the main thread, so the
        // count is waited for.
        QTRY_COMPARE(connected, 1);
        FakeDeviceProvider::remove("p");
        QTRY_COMPARE(disconnected, 1);
        QVERIFY(!offMainThread);
        // Checked again after the departure, which must not count as another arrival.
        QCOMPARE(connected, 1);
    }

    // Only phones and the devices the user named are listed; the others' nodes are never
    // opened, not even to see whether they are busy.
    void listsPhonesAndNamedDevicesOnlyAndProbesOnlyThose()
    {
        QTemporaryDir dir;
        for (const char* name : {"video0", "video1"}) {
            QFile node(dir.filePath(name));
            QVERIFY(node.open(QIODevice::WriteOnly));
        }
        FakeDeviceProvider::add({.name = "Caméra",
                                 .id = "camera",
                                 .isScreenCapture = false,
                                 .devicePath = dir.filePath("video0")});
        FakeDeviceProvider::add({.name = "Carte",
                                 .id = "card",
                                 .isScreenCapture = false,
                                 .devicePath = dir.filePath("video1")});
        FakeDeviceProvider::add({.name = "iPhone", .id = "phone"});
        CaptureDeviceMonitor monitor;
        // Watching starts once the nodes have been created, so the test's own opens are not
        // recorded. Non-blocking, because opened() reads until nothing is left and would otherwise
        // wait there for ever.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_OPEN) >=
                0);
        // Drains the pending events, so each call gives only the names opened since the one
        // before.
        const auto opened = [watch] {
            QStringList names;
            // The events are read in place through an inotify_event pointer, which needs that
            // type's alignment.
            alignas(inotify_event) char buffer[4096];
            ssize_t length = 0;
            while ((length = ::read(watch, buffer, sizeof buffer)) > 0)
                for (char* at = buffer; at < buffer + length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    names << QString::fromLocal8Bit(event->name);
                    // Events vary in length: a fixed header, then a name field of len bytes,
                    // padding included. For "video1" that is 16 + 16, so the next event starts 32
                    // bytes on.
                    at += sizeof(inotify_event) + event->len;
                }
            return names;
        };
        const auto ids = [](const std::vector<CaptureDevice>& devices) {
            QStringList ids;
            for (const CaptureDevice& device : devices)
                ids << device.uniqueID;
            ids.sort();
            return ids;
        };

        // With nobody opted in, the camera and the card are left out and neither node is touched.
        QCOMPARE(ids(monitor.devices()), QStringList{"phone"});
        QCOMPARE(opened(), QStringList());

        // The opt-in goes by the device's name, "Carte", not by its id, "card".
        const std::vector<CaptureDevice> named = monitor.devices({.optedInNames = {"Carte"}});
        QCOMPARE(ids(named), (QStringList{"card", "phone"}));
        for (const CaptureDevice& device : named) {
            QCOMPARE(device.isScreenCapture, device.uniqueID == "phone");
            // The fake phone was given no path, so its node path is empty.
            QCOMPARE(device.nodePath,
                     device.uniqueID == "card" ? dir.filePath("video1") : QString());
        }
        // The exact list also shows that video0, whose device was not named, stayed unopened.
        QCOMPARE(opened(), QStringList{"video1"}); // its busy probe
        ::close(watch);
    }

    void cameraPermissionFollowsTheGivenNodes()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString allowed = dir.filePath("video0");
        const QString forbidden = dir.filePath("video1");
        for (const QString& path : {allowed, forbidden})
            QFile(path).open(QIODevice::WriteOnly);
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        ::chmod(QFile::encodeName(allowed).constData(), 0666);
        ::chmod(QFile::encodeName(forbidden).constData(), 0);
        // Starts as true, so that false at the end can only have come from the callback.
        bool granted = true;
        {
            // Root is not held back by mode bits, so in a run as root the forbidden node would
            // open; the checks are made inside this scope for that reason.
            AsUnprivilegedUser nobody;
            // With no nodes to ask about, nothing can be denied.
            QCOMPARE(cameraAuthorizationStatus({}), CameraAuthorizationStatus::Authorized);
            QCOMPARE(cameraAuthorizationStatus({allowed, dir.filePath("video9")}),
                     CameraAuthorizationStatus::Authorized); // a node gone meanwhile
            // One forbidden node is enough to deny the whole list.
            QCOMPARE(cameraAuthorizationStatus({allowed, forbidden}),
                     CameraAuthorizationStatus::Denied);
            requestCameraAccess([&](bool answer) { granted = answer; }, {forbidden});
        }
        QVERIFY(!granted); // answered at once
    }

    void sessionDeliversFramesWithoutCopies()
    {
        FakeDeviceProvider::add({.name = "iPhone", .id = "p", .size = {64, 48}, .pattern = "red"});
        CaptureDeviceMonitor monitor;
        RunningSession run;
        QVERIFY(run.configure(inputFor(monitor, "p")));
        // Connected before the start, so the first frame cannot slip by.
        QSignalSpy previewed(run.session->previewFeed(), &FrameFeed::frameAvailable);
        QString error;
        QVERIFY2(run.session->startRunning(&error), qPrintable(error));
        QVERIFY(run.session->isRunning());
        QTRY_VERIFY(previewed.count() > 0);
        QTRY_VERIFY(run.frameCount() > 3);

        VideoFramePtr preview = run.session->previewFeed()->latestFrame();
        QCOMPARE(preview->size(), QSize(64, 48));
        // The source's own layout, converted on demand: a red picture reads as red.
        QVERIFY(preview->stride >= 64);
        // Close, not equal: colours that go through YUV and back are rounded on the way.
        QVERIFY(closeColours(preview->toImage().pixel(10, 10), qRgb(255, 0, 0)));

        // Both branches see the same buffers: the preview's pixels are where one of the
        // output's frames lay.
        {
            std::lock_guard lock(run.mutex);
            // An address found among the output's frames means the same memory was handed to both;
            // a copy would lie elsewhere.
            QVERIFY(run.pixelsSeen.count(preview->data) == 1);
        }

        // Once stopped, the preview still has the last picture (a copy of it).
        preview.reset();
        run.session->stopRunning();
        QVERIFY(!run.session->isRunning());
        // The copy is made on the main thread: its pixels are none of the pipeline's.
        auto isCopy = [&run] {
            std::lock_guard lock(run.mutex);
            return run.pixelsSeen.count(run.session->previewFeed()->latestFrame()->data) == 0;
        };
        // Stopping returns before the copy need be there, so this keeps looking, with the event
        // loop running, until the feed's pixels are at an address the output never saw.
        QTRY_VERIFY(isCopy());
        const VideoFramePtr kept = run.session->previewFeed()->latestFrame();
        QCOMPARE(kept->size(), QSize(64, 48));
        QVERIFY(closeColours(kept->image().pixel(10, 10), qRgb(255, 0, 0)));
    }

    void startFailuresAreReportedByStartNotAsRuntimeErrors_data()
    {
        // Both devices have the id "p", so one test body can look up either.
        QTest::addColumn<FakeDevice>("device");
        QTest::newRow("cannot open its device")
            << FakeDevice{.name = "iPhone", .id = "p", .failsToStart = true};
        QTest::newRow("gives audio")
            << FakeDevice{.name = "Micro", .id = "p", .isIncompatible = true};
    }
    void startFailuresAreReportedByStartNotAsRuntimeErrors()
    {
        QFETCH(FakeDevice, device);
        FakeDeviceProvider::add(device);
        CaptureDeviceMonitor monitor;
        RunningSession run;
        int runtimeErrors = 0;
        run.session->setOnRuntimeError([&](const QString&) { ++runtimeErrors; });
        auto input = inputFor(monitor, "p");
        QVERIFY(input);
        // Audio is turned away before any start: this row ends at canAddInput, and only the other
        // goes on to startRunning.
        if (device.isIncompatible) {
            QVERIFY(!run.session->canAddInput(*input));
            return;
        }
        QVERIFY(run.configure(input));
        QString error;
        QVERIFY(!run.session->startRunning(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!run.session->isRunning());
        // Leaves time, with the event loop running, for a late runtime error to arrive and be
        // counted. The failure has already been told through startRunning's own error.
        QTest::qWait(200);
        QCOMPARE(runtimeErrors, 0);
    }

    void runtimeErrorReachesOnlyItsSessionOnTheMainThread()
    {
        FakeDeviceProvider::add({.name = "Bon", .id = "good"});
        // This one starts normally and fails after 5 frames, so its error belongs to the run and
        // not to the start.
        FakeDeviceProvider::add({.name = "Mauvais", .id = "bad", .failsAfterFrames = 5});
        CaptureDeviceMonitor monitor;
        RunningSession good, bad;
        QStringList goodErrors, badErrors;
        bool offMainThread = false;
        good.session->setOnRuntimeError([&](const QString& m) { goodErrors << m; });
        bad.session->setOnRuntimeError([&](const QString& m) {
            offMainThread |= !MainQueue::isMainThread();
            badErrors << m;
        });
        QVERIFY(good.configure(inputFor(monitor, "good")));
        QVERIFY(bad.configure(inputFor(monitor, "bad")));
        QVERIFY(good.session->startRunning());
        QVERIFY(bad.session->startRunning());
        QTRY_COMPARE(badErrors.size(), 1);
        QVERIFY(!badErrors.first().isEmpty());
        QVERIFY(!offMainThread);
        // A session that fails while running is stopped without a call to stopRunning.
        QVERIFY(!bad.session->isRunning());
        // Long enough for a second report to show up, or for the good session to be drawn into the
        // failure.
        QTest::qWait(300);
        QCOMPARE(badErrors.size(), 1); // once per run
        QVERIFY(goodErrors.isEmpty());
        QVERIFY(good.session->isRunning());
    }

    void sessionReleasedOffTheMainThreadWhileRunning()
    {
        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        CaptureDeviceMonitor monitor;
        auto run = std::make_unique<RunningSession>();
        QVERIFY(run->configure(inputFor(monitor, "p")));
        QVERIFY(run->session->startRunning());
        QTRY_VERIFY(run->frameCount() > 2);
        SerialQueue queue(".test");
        // Only the session leaves the struct. The output, the delegate and the counter stay in
        // run, so frames can still be counted after the release.
        std::shared_ptr<CaptureSession> session = std::move(run->session);
        // The moves leave no reference on this thread, so the reset on the queue lets go of a
        // session that is still running. The lambda is mutable because reset changes its captured
        // pointer.
        queue.async([session = std::move(session)]() mutable { session.reset(); });
        // The release must be over before the count is taken, or frames still arriving would make
        // the comparison below fail.
        queue.waitUntilIdle();
        const int frames = run->frameCount();
        QTest::qWait(100);
        QCOMPARE(run->frameCount(), frames); // stopped: no callback after release
        QCoreApplication::processEvents();   // the preview feed goes with the event loop
    }
};

QTEST_GUILESS_MAIN(CaptureDevicesTest)
#include "tst_capturedevices.moc"
