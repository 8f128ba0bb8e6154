// The coordinator with real virtual phones: frames travel through the phones' shared memory, so
// what the application keeps of a phone after it stops matters to the phone and to the next
// session.

#include "capture/CaptureCoordinator.h"
#include "devices/virtualphone-provider/VirtualPhoneProvider.h"
#include "platform/UnixSocket.h"
#include "platform/gstreamer/CaptureSession.h"
#include "tests/support/PhoneProcess.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <set>

char* toString(const MirrorState& state)
{
    return QTest::toString(describe(state));
}

namespace {

constexpr int kTimeout = 20000;

// Whether this process maps the shared area of the phone process `pid`.
bool mapsSharedAreaOf(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    const QRegularExpression area(QStringLiteral("shmpipe\\.\\s*%1\\.").arg(pid));
    return area.match(QString::fromLocal8Bit(maps.readAll())).hasMatch();
}

// Connects to a phone's frame socket and closes at once, before the phone has accepted.
bool connectAndLeave(const QString& socketPath)
{
    return connectUnixSocket(QFile::encodeName(socketPath).toStdString()).isValid();
}

// A coordinator with what it publishes recorded: its states, and the draw time of each frame its
// preview is given (one per picture the phone drew).
struct Watched
{
    std::shared_ptr<CaptureCoordinator> coordinator = CaptureCoordinator::create();
    QList<MirrorState> states;
    std::set<std::int64_t> drawTimes;

    Watched()
    {
        coordinator->setOnStateChange([this](const MirrorState& state) { states << state; });
        FrameFeed* feed = coordinator->session()->previewFeed();
        QObject::connect(feed, &FrameFeed::frameAvailable,
                         [this, feed] { drawTimes.insert(feed->latestFrame()->sourceTimeNs); });
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
};

} // namespace

class CapturePhonesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        registerVirtualPhoneProvider();
    }

    // Phone B is mirrored, then phone A (which orders first) for a while, then A quits: B's
    // picture must come back and keep moving, and nothing of A may stay mapped.
    void backToAPhoneAfterAnotherHasGone()
    {
        PhoneProcess phoneB({"--name", "iPhone B", "--size", "390x844"});
        QVERIFY(phoneB.waitUntilListed());
        Watched watched;
        auto& [coordinator, states, drawTimes] = watched;
        coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(states.contains(MirrorState::mirroring("iPhone B")), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(drawTimes.size() >= 2, kTimeout);

        {
            PhoneProcess phoneA({"--name", "iPhone A", "--size", "390x844"});
            QVERIFY(phoneA.waitUntilListed());
            QTRY_VERIFY_WITH_TIMEOUT(states.contains(MirrorState::mirroring("iPhone A")), kTimeout);
            // B draws once a second: long enough for B to have sent more frames than its
            // shared area holds.
            QTest::qWait(11000);
            const qint64 pidA = phoneA.pid();
            const qsizetype mark = states.size();
            QVERIFY(phoneA.stop());
            QTRY_VERIFY_WITH_TIMEOUT(states.indexOf(MirrorState::mirroring("iPhone B"), mark) >= 0,
                                     kTimeout);
            QTRY_VERIFY_WITH_TIMEOUT(!mapsSharedAreaOf(pidA), 5000);
        }

        drawTimes.clear();
        QTRY_VERIFY_WITH_TIMEOUT(drawTimes.size() >= 3, kTimeout);
        QCOMPARE(states.last(), MirrorState::mirroring("iPhone B"));
        coordinator.reset();
        QVERIFY(phoneB.stop());
    }

    // A reader that connects and leaves at once (the application switching to another phone
    // that has just appeared) must not stop the phone from serving the next ones: its sink
    // gives up accepting readers when one is gone before being accepted.
    void aPhoneServesReadersAfterOneLeftAtOnce()
    {
        PhoneProcess phone({"--name", "iPhone", "--size", "390x844"});
        QVERIFY(phone.waitUntilListed());
        QString socketPath;
        for (const VirtualPhoneDescription& listed : VirtualPhoneDirectory::runningPhones())
            if (listed.id == phone.id())
                socketPath = listed.videoSocketPath();
        for (int i = 0; i < 5; ++i)
            QVERIFY(connectAndLeave(socketPath));

        Watched watched;
        auto& [coordinator, states, drawTimes] = watched;
        coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(drawTimes.size() >= 3, kTimeout);
        QCOMPARE(states.last(), MirrorState::mirroring("iPhone"));
        coordinator.reset();
        QVERIFY(phone.stop());
    }

    // The only phone quits: no other frame replaces its last one, which must not keep its
    // shared area mapped, and which a screenshot still writes.
    void nothingOfAPhoneStaysMappedAfterItQuits()
    {
        auto coordinator = CaptureCoordinator::create();
        QList<MirrorState> states;
        coordinator->setOnStateChange([&](const MirrorState& state) { states << state; });
        QSignalSpy frames(coordinator->session()->previewFeed(), &FrameFeed::frameAvailable);
        PhoneProcess phone({"--name", "iPhone", "--size", "390x844"});
        QVERIFY(phone.waitUntilListed());
        coordinator->start();
        QTRY_VERIFY_WITH_TIMEOUT(states.contains(MirrorState::mirroring("iPhone")), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2, kTimeout);

        const qint64 pid = phone.pid();
        QVERIFY(phone.stop());
        QTRY_COMPARE_WITH_TIMEOUT(states.last(), MirrorState::searching(), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(!mapsSharedAreaOf(pid), 5000);

        QTemporaryDir folder;
        std::optional<ScreenshotResult> result;
        coordinator->captureScreenshot(folder.path(),
                                       [&](const ScreenshotResult& r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kTimeout);
        QVERIFY2(result->succeeded(), qPrintable(result->errorDescription));
        QCOMPARE(QImage(result->filePath).size(), QSize(390, 844));
    }

private:
    QTemporaryDir runtime_;
};

QTEST_GUILESS_MAIN(CapturePhonesTest)
#include "tst_capturephones.moc"
