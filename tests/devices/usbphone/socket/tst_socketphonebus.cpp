// A simulated phone served over a Unix socket and used through SocketPhoneBus, as the
// application would use a virtual phone running in another process.
#include "devices/usbphone/protocol/ScreenSessionRunner.h"
#include "devices/usbphone/simulator/SimulatedPhoneBus.h"
#include "devices/usbphone/socket/PhoneSocketServer.h"
#include "devices/usbphone/socket/SocketPhoneBus.h"
#include "platform/UnixSocket.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <future>
#include <mutex>

#include <poll.h>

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
                },
                {}};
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

bool isReadable(int fd)
{
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
}

// The socket of a served phone whose process has stopped (Ctrl-Z): the kernel still queues
// connections up to the backlog and takes in requests, but nothing answers. With a full backlog
// connecting itself waits. Going away ends whatever still waits on it.
class FrozenPhone
{
public:
    FrozenPhone(const QString& path, bool backlogFull)
    {
        const QByteArray native = QFile::encodeName(path);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        bound_ =
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener_.get(), backlogFull ? 0 : 8) == 0;
        // A backlog of 0 holds one connection.
        if (backlogFull)
            filler_ = connectUnixSocket(native.toStdString());
    }

    bool isReady(bool backlogFull) const { return bound_ && (!backlogFull || filler_.isValid()); }
    bool hasPendingConnection() const { return isReadable(listener_.get()); }
    FileDescriptor accept()
    {
        return FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    void goAway()
    {
        listener_.reset();
        filler_.reset();
    }

private:
    FileDescriptor listener_;
    FileDescriptor filler_;
    bool bound_ = false;
};

// A call made on a thread of its own, so that a test can fail rather than hang when it does not
// return; `release` (ending the frozen peer) runs first when the test ends with it still waiting.
template <typename T> class Pending
{
public:
    Pending(std::function<T()> call, std::function<void()> release)
        : release_(std::move(release)), future_(std::async(std::launch::async, std::move(call)))
    {
    }
    ~Pending()
    {
        if (!future_.valid())
            return; // taken
        if (!isDone())
            release_();
        future_.wait();
    }
    bool isDone() const
    {
        return !future_.valid() || future_.wait_for(0s) == std::future_status::ready;
    }
    T get() { return future_.get(); }

private:
    std::function<void()> release_;
    std::future<T> future_;
};

const std::string kFrozenUdid = "00008030-0000000000000F0F";

} // namespace

Q_DECLARE_METATYPE(usbphone::UsbError)
Q_DECLARE_METATYPE(usbphone::ScreenSessionState)
Q_DECLARE_METATYPE(usbphone::ScreenFailure)
Q_DECLARE_METATYPE(usbphone::AcceptFailure)

class TestSocketPhoneBus : public QObject
{
    Q_OBJECT

    std::shared_ptr<const EncodedVideo> video_;

    // Opens the channel of `frozen` as its server would (answering the opening), then answers
    // nothing more; `peer` is the server's end.
    static std::unique_ptr<UsbScreenChannel>
    openFrozenChannel(SocketPhoneBus& bus, FrozenPhone& frozen, FileDescriptor& peer)
    {
        Pending<std::unique_ptr<UsbScreenChannel>> opening(
            [&] {
                UsbError error = UsbError::Io;
                return bus.openScreenChannel(kFrozenUdid, error);
            },
            [&] { frozen.goAway(); });
        if (!QTest::qWaitFor([&] { return frozen.hasPendingConnection(); }, 10000))
            return nullptr;
        peer = frozen.accept();
        const auto request = socketwire::receiveFrame(peer.get());
        if (!request || request->operation != socketwire::Operation::Open)
            return nullptr;
        const std::uint8_t ok[] = {std::uint8_t(UsbError::None)};
        socketwire::sendFrame(peer.get(), socketwire::Operation::Result, ok);
        if (!QTest::qWaitFor([&] { return opening.isDone(); }, 10000))
            return nullptr;
        return opening.get();
    }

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

    // Every bus call on a frozen server ends: its phone is absent, the live one beside it listed.
    void aFrozenServerCountsAsAbsent_data()
    {
        QTest::addColumn<bool>("backlogFull");
        QTest::addColumn<UsbError>("expected");
        QTest::newRow("nothing answers") << false << UsbError::Disconnected;
        QTest::newRow("no connection taken") << true << UsbError::NotFound;
    }
    void aFrozenServerCountsAsAbsent()
    {
        QFETCH(bool, backlogFull);
        QFETCH(UsbError, expected);
        QTemporaryDir folder;
        SimulatedPhoneBus simulated;
        SimulatedPhoneBus::PhoneSetup setup;
        setup.video = video_;
        simulated.plug(setup);
        PhoneSocketServer server(
            simulated, setup.udid,
            folder.filePath(QString::fromStdString(setup.udid) + ".sock").toStdString());
        FrozenPhone frozen(folder.filePath(QString::fromStdString(kFrozenUdid) + ".sock"),
                           backlogFull);
        QVERIFY(frozen.isReady(backlogFull));

        SocketPhoneBus bus(folder.path().toStdString());
        struct Outcome
        {
            std::vector<UsbPhoneInfo> phones;
            UsbError mode = UsbError::None;
            UsbError restore = UsbError::None;
            UsbError open = UsbError::None;
        };
        Pending<Outcome> calls(
            [&] {
                Outcome outcome;
                outcome.phones = bus.phones();
                outcome.mode = bus.setScreenCaptureMode(kFrozenUdid, true);
                outcome.restore = bus.restoreConfiguration(kFrozenUdid);
                const auto channel = bus.openScreenChannel(kFrozenUdid, outcome.open);
                return outcome;
            },
            [&] { frozen.goAway(); });
        QTRY_VERIFY_WITH_TIMEOUT(calls.isDone(), 30000);
        const Outcome outcome = calls.get();
        QCOMPARE(outcome.phones.size(), std::size_t(1));
        QCOMPARE(outcome.phones[0].udid, setup.udid);
        QCOMPARE(outcome.mode, expected);
        QCOMPARE(outcome.restore, expected);
        QCOMPARE(outcome.open, expected);
    }

    // A phone that answers the opening of its channel and then freezes: a read or a write waits
    // no longer than its time-out and a margin, then the channel is closed, so that an answer
    // coming late is never taken for the next one.
    void aFrozenChannelTimesOutAndCloses_data()
    {
        QTest::addColumn<bool>("writes");
        QTest::newRow("read") << false;
        QTest::newRow("write") << true;
    }
    void aFrozenChannelTimesOutAndCloses()
    {
        QFETCH(bool, writes);
        QTemporaryDir folder;
        FrozenPhone frozen(folder.filePath(QString::fromStdString(kFrozenUdid) + ".sock"), false);
        QVERIFY(frozen.isReady(false));
        SocketPhoneBus bus(folder.path().toStdString());
        FileDescriptor peer;
        std::unique_ptr<UsbScreenChannel> channel = openFrozenChannel(bus, frozen, peer);
        QVERIFY(channel);

        Pending<UsbError> call(
            [&] {
                if (writes) // more than the socket's buffers take in
                    return channel->write(Bytes(std::size_t{16} * 1024 * 1024), 100ms);
                Bytes buffer(1024);
                std::size_t received = 0;
                return channel->read(buffer, received, 100ms);
            },
            [&] { peer.reset(); });
        QTRY_VERIFY_WITH_TIMEOUT(call.isDone(), 10000);
        QCOMPARE(call.get(), UsbError::Timeout);

        // The late answer is not read as the next one.
        ByteWriter answer;
        answer.u8(std::uint8_t(UsbError::None));
        answer.u8(0x42);
        socketwire::sendFrame(peer.get(), socketwire::Operation::Result, answer.bytes());
        Bytes buffer(1024);
        std::size_t received = 0;
        QCOMPARE(channel->read(buffer, received, 100ms), UsbError::Disconnected);
        QCOMPARE(channel->write(Bytes(4), 100ms), UsbError::Disconnected);
    }

    // A session over a channel that froze ends by itself as an unplugged phone, and stopping it
    // is bounded.
    void aSessionOverAFrozenChannelEnds_data()
    {
        QTest::addColumn<bool>("stops");
        QTest::addColumn<ScreenSessionState>("state");
        QTest::addColumn<ScreenFailure>("failure");
        QTest::newRow("left alone")
            << false << ScreenSessionState::Failed << ScreenFailure::Disconnected;
        QTest::newRow("stopped") << true << ScreenSessionState::Stopped << ScreenFailure::None;
    }
    void aSessionOverAFrozenChannelEnds()
    {
        QFETCH(bool, stops);
        QFETCH(ScreenSessionState, state);
        QFETCH(ScreenFailure, failure);
        QTemporaryDir folder;
        FrozenPhone frozen(folder.filePath(QString::fromStdString(kFrozenUdid) + ".sock"), false);
        QVERIFY(frozen.isReady(false));
        SocketPhoneBus bus(folder.path().toStdString());
        FileDescriptor peer;
        std::unique_ptr<UsbScreenChannel> channel = openFrozenChannel(bus, frozen, peer);
        QVERIFY(channel);

        Counter counter;
        ScreenSessionRunner runner(std::move(channel), {}, counter.callbacks());
        const auto release = qScopeGuard([&] { peer.reset(); }); // before the runner joins
        runner.start();
        if (stops) { // once the session waits on its first read
            QTRY_VERIFY_WITH_TIMEOUT(isReadable(peer.get()), 10000);
            runner.stop();
        }
        QTRY_VERIFY_WITH_TIMEOUT(runner.isFinished(), 10000);
        QCOMPARE(counter.last().state, state);
        QCOMPARE(counter.last().failure, failure);
    }

    // The accept loop outlives what goes wrong with one connection or a short lack of
    // descriptors; only a listener that is shut down ends it.
    void acceptFailuresThatPass_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<AcceptFailure>("expected");
        QTest::newRow("signal") << EINTR << AcceptFailure::Retry;
        QTest::newRow("connection gone before taken") << ECONNABORTED << AcceptFailure::Retry;
        QTest::newRow("protocol error") << EPROTO << AcceptFailure::Retry;
        QTest::newRow("process out of descriptors") << EMFILE << AcceptFailure::RetryAfterPause;
        QTest::newRow("system out of descriptors") << ENFILE << AcceptFailure::RetryAfterPause;
        QTest::newRow("out of memory") << ENOMEM << AcceptFailure::RetryAfterPause;
        QTest::newRow("shut down") << EINVAL << AcceptFailure::Stop;
        QTest::newRow("closed") << EBADF << AcceptFailure::Stop;
    }
    void acceptFailuresThatPass()
    {
        QFETCH(int, error);
        QFETCH(AcceptFailure, expected);
        QCOMPARE(acceptFailure(error), expected);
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
