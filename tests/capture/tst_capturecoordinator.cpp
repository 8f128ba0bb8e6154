/*
 * Drives a CaptureCoordinator with devices made up by a fake provider and checks the order of the
 * states it publishes as devices arrive, turn busy, fail or leave. A Fixture records those states;
 * a test changes the fake devices, waits with a timeout until a state shows up in the record, then
 * compares a stretch of it from an index noted earlier. Waiting also runs the event loop, which
 * states delivered to the main thread need in order to arrive. The device list and the GStreamer
 * registry belong to the whole process, so a test has to leave both as it found them.
 */
#include "capture/CaptureCoordinator.h"
#include "platform/MainQueue.h"
#include "platform/gstreamer/CaptureDeviceInput.h"
#include "platform/gstreamer/CaptureDeviceMonitor.h"
#include "platform/gstreamer/CaptureSession.h"
#include "tests/support/EffectiveUser.h"
#include "tests/support/FakeDeviceProvider.h"

#include <gst/gst.h>

#include <QDir>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using States = QList<MirrorState>;
// Lets a FakeDevice be a column of a data table, as failuresAreRetriedAtTheNextAttempt_data needs.
Q_DECLARE_METATYPE(FakeDevice)

char* toString(const MirrorState& state)
{
    // QCOMPARE calls this overload to print states that differ and frees the result with delete[],
    // so the text must be a fresh copy from QTest::toString and not a pointer into the temporary
    // string.
    return QTest::toString(describe(state));
}

namespace {

// Generous: the machine may be loaded, and the poll ticks every 1.5 s.
constexpr int kTimeout = 15000;

// A coordinator with its published states recorded.
struct Fixture
{
    // Held by shared_ptr so that releasedWhileMirroring can drop it while the Fixture, and the
    // states it recorded, live on.
    std::shared_ptr<CaptureCoordinator> coordinator;
    States states;
    // Once true it stays true: a single delivery on another thread is enough to fail the test that
    // looks at it.
    bool offMainThread = false;

    explicit Fixture(CaptureCoordinator::Options options = {})
        : coordinator(CaptureCoordinator::create(std::move(options)))
    {
        // The callback holds `this`, so a Fixture must stay at its address. It is set before the
        // test can call start(), so the `searching` that start() announces is recorded as well.
        coordinator->setOnStateChange([this](const MirrorState& state) {
            offMainThread |= !MainQueue::isMainThread();
            states << state;
        });
    }
    // Runs even when a failed QVERIFY returns early from the test, so devices do not leak into the
    // next one. The body runs before the members are destroyed: the coordinator still exists,
    // unless the test reset it, when the devices go.
    ~Fixture() { FakeDeviceProvider::removeAll(); }

    // Counts the states equal to `state` from index `from` to the end. `from` must lie between 0
    // and states.size(), as the iterator is not checked. Tests pass an earlier states.size() to
    // count only what came after that moment.
    int count(const MirrorState& state, qsizetype from = 0) const
    {
        return int(std::count(states.begin() + from, states.end(), state));
    }
    // `sequence` appears in the states, consecutively, at or after `from`.
    bool contains(const States& sequence, qsizetype from = 0) const
    {
        // With 5 states and a sequence of 2, `i` goes from `from` to 3. When fewer states are left
        // than the sequence is long, the loop does not run and the answer is false, so a caller
        // can ask again while waiting.
        for (qsizetype i = from; i + sequence.size() <= states.size(); ++i)
            if (states.mid(i, sequence.size()) == sequence)
                return true;
        return false;
    }
    // Frames have reached the coordinator's output (it is served before the preview's
    // second frame on the same streaming thread).
    bool waitForFrames()
    {
        // The spy counts from zero here, so frames shown before the call do not help. If no frames
        // flow any more, this waits out the timeout and returns false.
        QSignalSpy previews(coordinator->session()->previewFeed(), &FrameFeed::frameAvailable);
        return QTest::qWaitFor([&] { return previews.count() >= 2; }, kTimeout);
    }
};

// Turns the callback into a return value by running the event loop until it has been called. A
// timeout and a callback off the main thread both give a default result, which a caller can tell
// from a real failure by its empty errorDescription.
ScreenshotResult screenshot(CaptureCoordinator& coordinator, const QString& folder)
{
    std::optional<ScreenshotResult> result;
    bool offMainThread = false;
    coordinator.captureScreenshot(folder, [&](const ScreenshotResult& r) {
        offMainThread = !MainQueue::isMainThread();
        result = r;
    });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, kTimeout) || offMainThread)
        return {};
    return *result;
}

const MirrorState kSearching = MirrorState::searching();

// A video node file in `dir` that nobody but root may open.
QString forbiddenNode(const QTemporaryDir& dir, const QString& name = QStringLiteral("video0"))
{
    // The file has to exist, so that opening it is refused and not merely unsuccessful. Mode 0
    // takes away all permissions, which root ignores. QTemporaryDir makes its directory private to
    // the owner; 0755 lets another user reach the node, so that the node's own mode is what stops
    // them.
    QFile node(QDir(dir.path()).filePath(name));
    node.open(QIODevice::WriteOnly);
    node.close();
    ::chmod(QFile::encodeName(node.fileName()).constData(), 0);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    return node.fileName();
}

} // namespace

// The tests share one process and run one after the other, each with a Fixture of its own. Those
// that need a device present from the first attempt add it before they create the Fixture or call
// start().
class CaptureCoordinatorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QTest runs this once, before the tests, so the fake provider is in place when the first
    // coordinator looks for devices.
    void initTestCase() { FakeDeviceProvider::install(); }

    void plugThenUnplug()
    {
        Fixture f;
        f.coordinator->start();
        // One `searching` is announced by start() and the second comes from the first attempt,
        // which finds no device. Equal states in a row are therefore both delivered, and tests
        // that count them rely on it.
        QTRY_VERIFY_WITH_TIMEOUT(f.states.size() >= 2, kTimeout);
        QCOMPARE(f.states.mid(0, 2), (States{kSearching, kSearching}));

        FakeDeviceProvider::add({.name = "iPhone de Léa", .id = "lea"});
        const States mirroring{MirrorState::connecting("iPhone de Léa"),
                               MirrorState::mirroring("iPhone de Léa")};
        // Waits for the two states side by side, wherever they are, since polls may have added any
        // number of `searching` before them.
        QTRY_VERIFY_WITH_TIMEOUT(f.contains(mirroring), kTimeout);
        QVERIFY(f.coordinator->session()->isRunning());
        // Steady mirroring publishes nothing more.
        const qsizetype mirrored = f.states.size();
        // Three steps make "nothing more" worth checking: the request queues an attempt,
        // waitForSessionQueue() lets it finish, and the short wait runs the event loop so that a
        // state it published would be delivered. Comparing the size earlier could pass merely
        // because the state had not arrived.
        f.coordinator->refreshDevices();
        f.coordinator->waitForSessionQueue();
        QTest::qWait(50);
        QCOMPARE(f.states.size(), mirrored);

        FakeDeviceProvider::remove("lea");
        QTRY_VERIFY_WITH_TIMEOUT(f.count(kSearching, mirrored) > 0, kTimeout);
        // `mirrored` is the size noted before the unplugging, hence the index of the first state
        // after it: `searching` must follow directly, with no failure in between.
        QCOMPARE(f.states[mirrored], kSearching);
        QVERIFY(!f.coordinator->session()->isRunning());
        QVERIFY(!f.offMainThread);
    }

    // A phone plugged in before start() is already mirrored when start() announces
    // `searching`: the next attempt must say it is mirroring again, once.
    void startAfterANotificationHasConnected()
    {
        // The Fixture comes first here, so the device arrives while the coordinator is already
        // listening. It gets mirrored by that notification alone, before start() is called.
        Fixture f;
        FakeDeviceProvider::add({.name = "iPhone", .id = "early"});
        const MirrorState mirroring = MirrorState::mirroring("iPhone");
        QTRY_VERIFY_WITH_TIMEOUT(f.count(mirroring) == 1, kTimeout);
        const qsizetype mark = f.states.size();
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(mirroring, mark) == 1, kTimeout);
        // No `connecting` between the two: the session already runs on this phone, so the attempt
        // only repeats that it is mirroring. This is the announceMirroring case of
        // decideConnection.
        QCOMPARE(f.states.mid(mark, 2), (States{kSearching, mirroring}));
        QVERIFY(f.coordinator->session()->isRunning());
        f.coordinator->refreshDevices();
        f.coordinator->waitForSessionQueue();
        QTest::qWait(50);
        QCOMPARE(f.count(mirroring, mark), 1);
    }

    void startTwiceOnlyRefreshes()
    {
        // A busy phone makes each attempt publish deviceBusy. Attempts can thus be seen without
        // any `searching` of their own, so one found after the mark could only come from the
        // second start().
        FakeDeviceProvider::add({.name = "iPhone", .id = "p", .isInUse = true});
        Fixture f;
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::deviceBusy("iPhone")) >= 1, kTimeout);
        QCOMPARE(f.states.first(), kSearching);
        const qsizetype mark = f.states.size();
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::deviceBusy("iPhone"), mark) > 0, kTimeout);
        QCOMPARE(f.count(kSearching, mark), 0);
    }

    // Access is judged on the devices that may be mirrored: a capture card the user named whose
    // node they may not open.
    void permissionDeniedThenANotification()
    {
        QTemporaryDir nodes;
        FakeDeviceProvider::add({.name = "Ma carte HDMI",
                                 .id = "card",
                                 .isScreenCapture = false,
                                 .devicePath = forbiddenNode(nodes)});
        // The card does not count as a screen capture device, so it may be mirrored only because
        // its name is given here. Without the name its node would not matter, as the next test
        // shows.
        Fixture f({.optedInDeviceNames = {"Ma carte HDMI"}});
        {
            // Root could open the node whatever its mode, so start() is called as an unprivileged
            // user. The scope ends right after it, which gives the rest of the test its own user
            // back.
            AsUnprivilegedUser nobody;
            f.coordinator->start();
        }
        QTRY_VERIFY(f.states.size() >= 2);
        QCOMPARE(f.states.mid(0, 2), (States{kSearching, MirrorState::permissionDenied()}));
        // The card's arrival, seen when the monitor starts, makes an attempt; then no poll:
        // nothing more, past a tick's interval.
        QTest::qWait(500);
        // Lets an attempt that is still running finish and its states arrive before the size is
        // noted; otherwise a late state would look like the work of a poll.
        f.coordinator->waitForSessionQueue();
        QTest::qWait(100);
        const qsizetype settled = f.states.size();
        // A tick comes every 1500 ms, so 1700 ms is sure to contain one if the poll were running.
        QTest::qWait(1700);
        QCOMPARE(f.states.size(), settled);
        // A notification still makes an attempt.
        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        // The card is still listed and may be mirrored, but "iPhone" orders before "Ma carte
        // HDMI", so the phone is the one connected.
        QTRY_VERIFY_WITH_TIMEOUT(
            f.contains({MirrorState::connecting("iPhone"), MirrorState::mirroring("iPhone")}),
            kTimeout);
    }

    // The node of a camera that is never mirrored does not deny the phones.
    void unrelatedForbiddenCameraDoesNotDeny()
    {
        // The same forbidden node as in the previous test, but its name is not given to the
        // coordinator, so it must not count when access is judged.
        QTemporaryDir nodes;
        FakeDeviceProvider::add({.name = "Caméra",
                                 .id = "camera",
                                 .isScreenCapture = false,
                                 .devicePath = forbiddenNode(nodes)});
        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        Fixture f;
        {
            AsUnprivilegedUser nobody;
            f.coordinator->start();
        }
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("iPhone")) == 1, kTimeout);
        QCOMPARE(f.count(MirrorState::permissionDenied()), 0);
    }

    // A laptop's own camera is not a phone: alone it leaves the app searching, and beside a
    // phone it is passed over even when its name orders first.
    void ordinaryCamerasAreNeverMirrored()
    {
        FakeDeviceProvider::add({.name = "Caméra intégrée", .id = "cam", .isScreenCapture = false});
        Fixture f;
        f.coordinator->start();
        // One `searching` comes from start() and one from each attempt, so three mean that at
        // least two attempts have seen the camera and passed it over.
        QTRY_VERIFY_WITH_TIMEOUT(f.count(kSearching) >= 3, kTimeout);
        QVERIFY(!f.coordinator->session()->isRunning());

        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("iPhone")) == 1, kTimeout);
        // Looks at every state that carries a text, so the camera may not turn up as connecting,
        // mirroring or busy either. The description is printed on failure to tell which state it
        // was.
        for (const MirrorState& state : f.states)
            QVERIFY2(!state.hasPayload() || state.text != "Caméra intégrée",
                     qPrintable(describe(state)));
    }

    // A capture card is mirrored when the user names it, by its exact name.
    void cameraNamedByTheUserIsMirrored()
    {
        FakeDeviceProvider::add({.name = "Carte", .id = "card", .isScreenCapture = false});
        FakeDeviceProvider::add({.name = "Carte 2", .id = "other", .isScreenCapture = false});
        // "Carte" is the beginning of "Carte 2" and orders before it. If names were matched by
        // their beginning, "Carte" would be connected first, which the count of zero below rules
        // out.
        Fixture f({.optedInDeviceNames = {"Carte 2"}});
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("Carte 2")) == 1, kTimeout);
        QCOMPARE(f.count(MirrorState::connecting("Carte")), 0);
        // No provider of ours says what it is: control never takes it for a phone.
        QVERIFY(f.coordinator->mirroredDevice());
        QCOMPARE(f.coordinator->mirroredDevice()->kind, DeviceKind::CaptureCard);
    }

    // A plugin that is not installed fails the connection with its name, never the process.
    void missingElementFailsWithItsName_data()
    {
        // `factory` is the element taken out of the registry; `package` is the one the error
        // message must tell the user to install for it.
        QTest::addColumn<QString>("factory");
        QTest::addColumn<QString>("package");
        QTest::newRow("videoconvert") << "videoconvert"
                                      << "gstreamer1.0-plugins-base";
        QTest::newRow("tee") << "tee"
                             << "libgstreamer1.0-0";
        QTest::newRow("appsink") << "appsink"
                                 << "gstreamer1.0-plugins-base";
    }
    void missingElementFailsWithItsName()
    {
        QFETCH(QString, factory);
        QFETCH(QString, package);
        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        GstRegistry* registry = gst_registry_get();
        // The lookup returns a reference of our own. It keeps the feature alive once it is removed
        // from the registry, so that the same object can be put back.
        GstPluginFeature* feature =
            gst_registry_lookup_feature(registry, factory.toUtf8().constData());
        QVERIFY(feature);
        gst_registry_remove_feature(registry, feature);
        Fixture f;
        // refreshDevices() makes an attempt without the `searching` that start() announces, so
        // `connecting` is expected at index 0 and the failure at index 1.
        f.coordinator->refreshDevices();
        // The outcome is kept and checked later, because a failing QVERIFY would return here and
        // leave the element out of the process's registry for the tests that follow.
        const bool answered = QTest::qWaitFor([&] { return f.states.size() >= 2; }, kTimeout);
        gst_registry_add_feature(registry, feature);
        // Gives back the reference from the lookup; the registry holds its own again.
        gst_object_unref(feature);
        QVERIFY(answered);
        QCOMPARE(f.states[0], MirrorState::connecting("iPhone"));
        QCOMPARE(f.states[1],
                 MirrorState::failed(QStringLiteral("Le composant GStreamer « %1 » est "
                                                    "introuvable : installez le paquet %2.")
                                         .arg(factory, package)));
        QVERIFY(!f.coordinator->session()->isRunning());
    }

    void busyAtEveryPollThenMirroredOnceFree()
    {
        FakeDeviceProvider::add({.name = "iPhone", .id = "p", .isInUse = true});
        Fixture f;
        f.coordinator->start();
        // Three reports show that the phone is looked at again each time and that an unchanged
        // deviceBusy is published again.
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::deviceBusy("iPhone")) >= 3, kTimeout);
        QVERIFY(!f.coordinator->session()->isRunning());
        FakeDeviceProvider::update({.name = "iPhone", .id = "p", .isInUse = false});
        // The three states must be neighbours: from the last busy report the coordinator goes
        // straight to connecting, without `searching` in between.
        QTRY_VERIFY_WITH_TIMEOUT(
            f.contains({MirrorState::deviceBusy("iPhone"), MirrorState::connecting("iPhone"),
                        MirrorState::mirroring("iPhone")}),
            kTimeout);
    }

    void twoPhonesFirstByNameThenTheOtherWhenBusy()
    {
        FakeDeviceProvider::add({.name = "iPhone 12", .id = "12"});
        // Runs of digits compare by value, so 9 comes before 12, although as plain text "1" would
        // come before "9". This phone is also added second, so being listed first does not explain
        // the choice.
        FakeDeviceProvider::add({.name = "iPhone 9", .id = "9"});
        Fixture f;
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("iPhone 9")) == 1, kTimeout);
        QCOMPARE(f.count(MirrorState::connecting("iPhone 12")), 0);
        // Being free counts more than the name: once the phone that orders first is in use, the
        // next attempt moves to the other one.
        FakeDeviceProvider::update({.name = "iPhone 9", .id = "9", .isInUse = true});
        QTRY_VERIFY_WITH_TIMEOUT(
            f.contains({MirrorState::connecting("iPhone 12"), MirrorState::mirroring("iPhone 12")}),
            kTimeout);
    }

    void failuresAreRetriedAtTheNextAttempt_data()
    {
        QTest::addColumn<FakeDevice>("device");
        QTest::addColumn<QString>("message"); // empty: any
        QTest::newRow("input cannot be created")
            << FakeDevice{.name = "iPhone", .id = "p", .failsToCreate = true}
            << QStringLiteral("Impossible d’ouvrir « iPhone ».");
        QTest::newRow("input not compatible")
            << FakeDevice{.name = "iPhone", .id = "p", .isIncompatible = true}
            << QStringLiteral("Le flux de iPhone n’est pas compatible.");
        // The message is left open here; the test then only asks that there be some text.
        QTest::newRow("device cannot start")
            << FakeDevice{.name = "iPhone", .id = "p", .failsToStart = true} << QString();
    }
    void failuresAreRetriedAtTheNextAttempt()
    {
        QFETCH(FakeDevice, device);
        QFETCH(QString, message);
        FakeDeviceProvider::add(device);
        Fixture f;
        f.coordinator->start();
        // A second `connecting` proves that a failure does not end the attempts.
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::connecting("iPhone")) >= 2, kTimeout);
        QCOMPARE(f.count(MirrorState::mirroring("iPhone")), 0);
        // connecting(iPhone), failed(…), and again from scratch.
        const qsizetype first = f.states.indexOf(MirrorState::connecting("iPhone"));
        // Reading these indexes stays in range: a second `connecting` exists, so first + 1 does
        // too, and once that one is known to be Failed the second `connecting` can be no earlier
        // than first + 2.
        QCOMPARE(f.states[first + 1].kind, MirrorState::Kind::Failed);
        QVERIFY(!f.states[first + 1].text.isEmpty());
        if (!message.isEmpty())
            QCOMPARE(f.states[first + 1].text, message);
        QCOMPARE(f.states[first + 2], MirrorState::connecting("iPhone"));
        QVERIFY(!f.coordinator->session()->isRunning());
    }

    void runtimeErrorFailsThenReconnects()
    {
        // Fails about a third of a second into every run.
        FakeDeviceProvider::add({.name = "iPhone", .id = "p", .failsAfterFrames = 10});
        Fixture f;
        f.coordinator->start();
        // mirroring, then failed(…) with the error's text, then a fresh attempt.
        auto failedAfterMirroring = [&] {
            // indexOf() gives -1 while the phone is not mirrored yet. The test on `mirrored` then
            // keeps the loop from running at all, so a failure before the first mirroring is not
            // taken for the one wanted.
            const qsizetype mirrored = f.states.indexOf(MirrorState::mirroring("iPhone"));
            for (qsizetype i = mirrored + 1; mirrored >= 0 && i < f.states.size(); ++i)
                if (f.states[i].kind == MirrorState::Kind::Failed)
                    return i;
            return qsizetype(-1);
        };
        QTRY_VERIFY_WITH_TIMEOUT(failedAfterMirroring() > 0, kTimeout);
        // The record only grows at its end, so asking again gives the same index as the wait just
        // found.
        const qsizetype failed = failedAfterMirroring();
        QVERIFY(!f.states[failed].text.isEmpty());
        // `failed` is at least 1, since the mirroring state comes before it, so failed - 1 is a
        // valid start. The `connecting` that led to the failed run lies before that mirroring
        // state and is not counted.
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::connecting("iPhone"), failed - 1) > 0,
                                 kTimeout);
    }

    void runtimeErrorOfAnotherSessionIgnored()
    {
        // "A" orders before "Z", so the coordinator takes the good device and leaves the failing
        // one to the session made below.
        FakeDeviceProvider::add({.name = "A", .id = "good"});
        FakeDeviceProvider::add({.name = "Z", .id = "bad", .failsAfterFrames = 3});
        Fixture f;
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("A")) == 1, kTimeout);
        const qsizetype mark = f.states.size();

        CaptureDeviceMonitor monitor;
        auto other = CaptureSession::create();
        int otherErrors = 0;
        other->setOnRuntimeError([&](const QString&) { ++otherErrors; });
        for (const CaptureDevice& device : monitor.devices())
            if (device.uniqueID == "bad")
                other->addInput(CaptureDeviceInput::create(device, nullptr));
        other->commitConfiguration();
        // Starting succeeds, as the device fails only after 3 frames. The error thus arrives while
        // both sessions are running, which is when it could reach the wrong one.
        QVERIFY(other->startRunning());
        QTRY_COMPARE_WITH_TIMEOUT(otherErrors, 1, kTimeout);
        f.coordinator->refreshDevices(); // a delivery still queued would come before this
        f.coordinator->waitForSessionQueue();
        QTest::qWait(50);
        // Other states would be allowed here; only a failure would mean that the coordinator had
        // taken the other session's error for its own.
        for (qsizetype i = mark; i < f.states.size(); ++i)
            QCOMPARE_NE(f.states[i].kind, MirrorState::Kind::Failed);
        QVERIFY(f.coordinator->session()->isRunning());
    }

    // Each request while an attempt is slow adds at most one attempt after it, not one each.
    void requestsDuringASlowAttemptAreCoalesced()
    {
        // The delay keeps the attempt busy for 400 ms while requests pile up. It must also fail:
        // after a success further attempts would publish nothing, whereas after a failure each one
        // publishes `connecting` again and can be counted.
        FakeDeviceProvider::add(
            {.name = "iPhone", .id = "slow", .failsToCreate = true, .createDelayMs = 400});
        Fixture f;
        f.coordinator->refreshDevices();
        // connecting is published before the input is created: the attempt is under way.
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::connecting("iPhone")) == 1, kTimeout);
        for (int i = 0; i < 20; ++i)
            f.coordinator->refreshDevices();
        f.coordinator->waitForSessionQueue();
        f.coordinator->waitForSessionQueue(); // the one that may have been queued behind it
        QTest::qWait(50);
        // The slow attempt and at most one after it make 2. With one attempt for each request
        // there would be 21.
        const int attempts = f.count(MirrorState::connecting("iPhone"));
        QVERIFY2(attempts <= 2, qPrintable(QString::number(attempts)));
    }

    // An exception in an attempt (a device provider written in C++ can throw) fails that
    // attempt; the process goes on and the next attempt runs.
    void anExceptionInAnAttemptFailsIt()
    {
        FakeDeviceProvider::add({.name = "iPhone", .id = "p", .throwsOnCreate = true});
        Fixture f;
        f.coordinator->refreshDevices();
        QTRY_VERIFY_WITH_TIMEOUT(f.states.size() >= 2, kTimeout);
        // No start() here, hence no `searching` in front: the attempt's own two states are at 0
        // and 1.
        QCOMPARE(f.states[0], MirrorState::connecting("iPhone"));
        QCOMPARE(f.states[1].kind, MirrorState::Kind::Failed);
        QVERIFY(!f.states[1].text.isEmpty());
        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("iPhone")) == 1, kTimeout);
    }

    void screenshotBeforeAnyFrameCompletesAtOnce()
    {
        Fixture f;
        std::optional<ScreenshotResult> result;
        f.coordinator->captureScreenshot(QDir::tempPath(),
                                         [&](const ScreenshotResult& r) { result = r; });
        // Checked without running the event loop in between, so the callback must have been called
        // before captureScreenshot() returned.
        QVERIFY(result);
        QVERIFY(!result->succeeded());
        QCOMPARE(result->errorDescription,
                 QStringLiteral("L’image de l’iPhone n’est pas encore prête."));
    }

    void screenshotsOfTheLastFrameAfterUnplug()
    {
        // A small size and a plain colour, so that the written file can be checked by its
        // dimensions and one pixel.
        FakeDeviceProvider::add(
            {.name = "iPhone", .id = "p", .size = {120, 260}, .pattern = "red"});
        Fixture f;
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("iPhone")) == 1, kTimeout);
        // The mirroring state alone does not prove that a frame has arrived, and without one a
        // screenshot fails as in the previous test.
        QVERIFY(f.waitForFrames());
        FakeDeviceProvider::remove("p");
        QTRY_VERIFY_WITH_TIMEOUT(f.states.last() == kSearching, kTimeout);

        QTemporaryDir dir;
        const QString folder = dir.filePath("Captures/iPhone"); // parents created
        const ScreenshotResult first = screenshot(*f.coordinator, folder);
        const ScreenshotResult second = screenshot(*f.coordinator, folder);
        QVERIFY2(first.succeeded(), qPrintable(first.errorDescription));
        QVERIFY2(second.succeeded(), qPrintable(second.errorDescription));
        QVERIFY(first.filePath != second.filePath); // same second or not, two files
        // Hidden files are counted too, so a temporary file left beside the two screenshots would
        // show.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);
        QCOMPARE(QFileInfo(first.filePath).absolutePath(), QDir(folder).absolutePath());
        QVERIFY(QFileInfo(first.filePath).fileName().startsWith("ZaderoviVA – "));
        const QImage written(first.filePath);
        QCOMPARE(written.size(), QSize(120, 260));
        // The centre of a 120 by 260 picture, away from any blending at the edges.
        QCOMPARE(written.pixel(60, 130), qRgb(255, 0, 0));

        // A folder that cannot be written: a failure, on the main thread.
        QTemporaryDir readOnly;
        ::chmod(QFile::encodeName(readOnly.path()).constData(), 0555);
        // Declared outside the scope so that the result outlives it: the mode is put back and the
        // checks run as the original user.
        ScreenshotResult refused;
        {
            AsUnprivilegedUser nobody;
            refused = screenshot(*f.coordinator, readOnly.path());
        }
        ::chmod(QFile::encodeName(readOnly.path()).constData(), 0755);
        QVERIFY(!refused.succeeded());
        QVERIFY(!refused.errorDescription.isEmpty()); // empty also when off the main thread
        QVERIFY(QDir(readOnly.path()).isEmpty(QDir::Files | QDir::Hidden));
    }

    void releasedWhileMirroring()
    {
        FakeDeviceProvider::add({.name = "iPhone", .id = "p"});
        Fixture f;
        f.coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.count(MirrorState::mirroring("iPhone")) == 1, kTimeout);
        // A weak_ptr does not keep the session alive, so it tells whether anything else still
        // does.
        std::weak_ptr<CaptureSession> session = f.coordinator->session();
        f.coordinator->refreshDevices(); // an attempt still queued
        f.coordinator.reset();
        // Checked straight after the reset, without running the event loop: neither the mirroring
        // nor the attempt still queued may hold on to the session.
        QVERIFY(session.expired());
        QTest::qWait(100); // queued deliveries find nobody
    }
};

// Supplies the event loop that the waits and main-thread deliveries need, without asking for a
// display.
QTEST_GUILESS_MAIN(CaptureCoordinatorTest)
#include "tst_capturecoordinator.moc"
