// A simulated phone served over a Unix socket and used through SocketPhoneBus, as the
// application would use a virtual phone running in another process.
#include "devices/usbphone/protocol/ScreenSessionRunner.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "devices/usbphone/socket/PhoneSocketServer.h"
#include "devices/usbphone/socket/SocketPhoneBus.h"

#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

using namespace usbphone;
using namespace std::chrono_literals;

namespace {

struct Counter
{
    std::mutex mutex;
    int frames = 0;
    std::vector<ScreenStateChange> states;

    ScreenSessionRunner::Callbacks callbacks()
    {
        return {{},
                [this](ScreenFrame&&) {
                    std::lock_guard lock(mutex);
                    ++frames;
                },
                [this](const ScreenStateChange& s) {
                    std::lock_guard lock(mutex);
                    states.push_back(s);
                }};
    }
    int frameCount()
    {
        std::lock_guard lock(mutex);
        return frames;
    }
    ScreenStateChange last()
    {
        std::lock_guard lock(mutex);
        return states.back();
    }
};

} // namespace

class TestSocketPhoneBus : public QObject
{
    Q_OBJECT

    std::shared_ptr<const EncodedVideo> video_;

private Q_SLOTS:
    void initTestCase()
    {
        auto video = H264TestEncoder::encode(
            H264TestEncoder::solidColours(QSize(64, 128), {Qt::red, Qt::blue}), 2);
        QVERIFY2(video, video.error().c_str());
        video_ = std::make_shared<EncodedVideo>(std::move(*video));
    }

    void aServedPhoneStreamsThroughTheSocket()
    {
        QTemporaryDir folder;
        SimulatedPhoneBus simulated;
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        auto phone = simulated.plug(setup);
        PhoneSocketServer server(
            simulated, setup.udid,
            folder.filePath(QString::fromStdString(setup.udid) + ".sock").toStdString());
        QVERIFY(server.isListening());
        // Leftovers of phones that are gone are not phones.
        QFile stray(folder.filePath("stray.sock"));
        QVERIFY(stray.open(QIODevice::WriteOnly));
        stray.close();

        SocketPhoneBus bus(folder.path().toStdString());
        auto phones = bus.phones();
        QCOMPARE(phones.size(), std::size_t(1));
        QCOMPARE(phones[0].udid, setup.udid);
        QCOMPARE(phones[0].productName, std::string("iPhone"));
        QCOMPARE(phones[0].productId, setup.productId);
        QVERIFY(!phones[0].isScreenCaptureMode);

        QCOMPARE(bus.setScreenCaptureMode(setup.udid, true), UsbError::None);
        QVERIFY(bus.phones().at(0).isScreenCaptureMode);
        UsbError error = UsbError::Io;
        auto channel = bus.openScreenChannel(setup.udid, error);
        QCOMPARE(error, UsbError::None);
        QVERIFY(!bus.openScreenChannel(setup.udid, error));
        QCOMPARE(error, UsbError::Busy);

        Counter counter;
        ScreenSessionRunner runner(std::move(channel), {}, counter.callbacks());
        runner.start();
        QTRY_VERIFY_WITH_TIMEOUT(counter.frameCount() >= 4, 10000);
        runner.stop();
        runner.wait();
        QCOMPARE(counter.last().state, ScreenSessionState::Stopped);
        QCOMPARE(counter.last().failure, ScreenFailure::None);
        QVERIFY(phone->stats().violations.empty());
        QCOMPARE(bus.restoreConfiguration(setup.udid), UsbError::None);
        QCOMPARE(phone->stats().restoredConfigurations, 1);
    }

    void aServerThatGoesAwayIsAnUnpluggedPhone()
    {
        QTemporaryDir folder;
        SimulatedPhoneBus simulated;
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        setup.startsInScreenCaptureMode = true;
        simulated.plug(setup);
        auto server = std::make_unique<PhoneSocketServer>(
            simulated, setup.udid,
            folder.filePath(QString::fromStdString(setup.udid) + ".sock").toStdString());
        SocketPhoneBus bus(folder.path().toStdString());
        UsbError error;
        Counter counter;
        ScreenSessionRunner runner(bus.openScreenChannel(setup.udid, error), {},
                                   counter.callbacks());
        runner.start();
        QTRY_VERIFY_WITH_TIMEOUT(counter.frameCount() >= 2, 10000);
        server.reset();
        QTRY_VERIFY_WITH_TIMEOUT(runner.isFinished(), 5000);
        QCOMPARE(counter.last().state, ScreenSessionState::Failed);
        QCOMPARE(counter.last().failure, ScreenFailure::Disconnected);
        QVERIFY(bus.phones().empty());
        QCOMPARE(bus.setScreenCaptureMode(setup.udid, false), UsbError::NotFound);
    }

    void namesThatAreNotUdidsAreNotFound()
    {
        QTemporaryDir folder;
        SocketPhoneBus bus(folder.path().toStdString());
        UsbError error = UsbError::None;
        for (const char* udid : {"", "../x", "a/b", "missing"}) {
            QVERIFY(!bus.openScreenChannel(udid, error));
            QCOMPARE(error, UsbError::NotFound);
            QCOMPARE(bus.restoreConfiguration(udid), UsbError::NotFound);
        }
    }
};

QTEST_GUILESS_MAIN(TestSocketPhoneBus)
#include "tst_socketphonebus.moc"
