// The development control-bridge against real virtual phones: which phone it drives, what it
// reports without one or with a locked one, and the line protocol's duties (one "touchAck" per
// move, "commandError" for refusals, garbage skipped, "quit" and the termination signal end it).

#include "tests/devices/control-bridge/BridgeProcess.h"
#include "tests/support/PhoneDescription.h"
#include "tests/support/PhoneProcess.h"

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "devices/virtual-iphone/PhoneScene.h"

#include <csignal>

namespace {

QJsonObject touch(const QString& phase, QPoint point)
{
    return {{QStringLiteral("command"), QStringLiteral("touch")},
            {QStringLiteral("phase"), phase},
            {QStringLiteral("x"), point.x()},
            {QStringLiteral("y"), point.y()}};
}

// The phone's own account of its screen, asked on its control socket.

// A killed phone cannot remove its frame area ("shmpipe.<pid>.<n>", the pid padded with spaces).
void removeSharedMemoryOf(qint64 pid)
{
    QDir shm(QStringLiteral("/dev/shm"));
    for (const QString& name : shm.entryList({QStringLiteral("shmpipe.*")}, QDir::Files)) {
        const QStringList parts = name.split(QLatin1Char('.'));
        if (parts.size() == 3 && parts[1].trimmed().toLongLong() == pid)
            shm.remove(name);
    }
}

const QString kNoPhone = QStringLiteral("Aucun iPhone virtuel ne répond.");
constexpr int kPhotos = 1; // second icon of the first page

} // namespace

class DevControlBridgeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    }

    // Without a phone the user reads why; a phone started later is picked up by itself.
    void withoutPhoneFailsInFrenchThenConnectsWhenOneStarts()
    {
        BridgeProcess bridge;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.eventNames(), (QStringList{"connecting", "failed"}),
                                  10000);
        QCOMPARE(bridge.last(QStringLiteral("failed")).value(QStringLiteral("message")).toString(),
                 kNoPhone);

        bridge.send(touch(QStringLiteral("move"), QPoint(10, 10)));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), 1, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 1, 10000);

        PhoneProcess phone({QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 1); // repeated failures are reported once

        bridge.send(QByteArray("{\"command\":\"quit\"}"));
        QVERIFY(bridge.process().waitForFinished(10000));
        QCOMPARE(bridge.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(bridge.process().exitCode(), 0);
    }

    void lockedPhoneAsksToUnlock()
    {
        PhoneProcess phone(
            {QStringLiteral("--locked"), QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        BridgeProcess bridge;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.eventNames(), (QStringList{"connecting", "failed"}),
                                  10000);
        QCOMPARE(bridge.last(QStringLiteral("failed")).value(QStringLiteral("message")).toString(),
                 QStringLiteral(
                     "« iPhone virtuel » est verrouillé. Déverrouillez-le pour le contrôler."));
    }

    // Touches open an app, text lands in its field, refusals come back as commandError, every
    // move is acknowledged once, and lines that are not commands are skipped.
    void drivesThePhone()
    {
        PhoneProcess phone({QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        BridgeProcess bridge;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);

        // Text with no app open is refused by the phone.
        bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("text")},
                                {QStringLiteral("text"), "x"}});
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 1, 10000);
        QVERIFY(!bridge.last(QStringLiteral("commandError"))
                     .value(QStringLiteral("message"))
                     .toString()
                     .isEmpty());

        const QPoint photos = PhoneScene(QSize(390, 844)).normalizedIconCenter(kPhotos);
        for (const QByteArray& garbage :
             {QByteArray("not json"), QByteArray("[]"), QByteArray("{}"),
              QByteArray("{\"command\":5}"), QByteArray("")})
            bridge.send(garbage);
        bridge.send(touch(QStringLiteral("down"), photos));
        bridge.send(touch(QStringLiteral("move"), photos));
        // Keys in another order than ours.
        bridge.send(QStringLiteral("{\"y\":%1,\"x\":%2,\"phase\":\"move\",\"command\":\"touch\"}")
                        .arg(photos.y())
                        .arg(photos.x())
                        .toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), 2, 10000);
        bridge.send(touch(QStringLiteral("up"), photos));
        bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("text")},
                                {QStringLiteral("text"), QStringLiteral("Bonjour à vous")}});
        bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("key")},
                                {QStringLiteral("usage"), 42},
                                {QStringLiteral("modifiers"), QJsonArray()}});
        QTRY_COMPARE_WITH_TIMEOUT(
            describePhone(phone.id()).value(QStringLiteral("text")).toString(),
            QStringLiteral("Bonjour à vou"), 10000);
        QCOMPARE(describePhone(phone.id()).value(QStringLiteral("app")).toString(),
                 QStringLiteral("Photos"));

        bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("key")},
                                {QStringLiteral("usage"), 4242},
                                {QStringLiteral("modifiers"), QJsonArray()}});
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 2, 10000);

        bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("button")},
                                {QStringLiteral("name"), QStringLiteral("home")}});
        QTRY_COMPARE_WITH_TIMEOUT(
            describePhone(phone.id()).value(QStringLiteral("screen")).toString(),
            QStringLiteral("home"), 10000);
        QCOMPARE(bridge.count(QStringLiteral("touchAck")), 2);
        QCOMPARE(bridge.count(QStringLiteral("commandError")), 2);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);

        // The termination signal ends it.
        bridge.process().terminate();
        QVERIFY(bridge.process().waitForFinished(10000));
        QCOMPARE(bridge.process().exitStatus(), QProcess::NormalExit);
    }

    // The same phone the application mirrors: free before busy, then by name.
    void drivesTheFreePhoneThatOrdersFirst()
    {
        PhoneProcess busy({QStringLiteral("--name"), QStringLiteral("Aaa"),
                           QStringLiteral("--busy"), QStringLiteral("--size"),
                           QStringLiteral("390x844")});
        PhoneProcess twelve({QStringLiteral("--name"), QStringLiteral("iPhone 12"),
                             QStringLiteral("--size"), QStringLiteral("390x844")});
        PhoneProcess nine({QStringLiteral("--name"), QStringLiteral("iphone 9"),
                           QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(busy.waitUntilListed());
        QVERIFY(twelve.waitUntilListed());
        QVERIFY(nine.waitUntilListed());
        BridgeProcess bridge;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);

        const QPoint photos = PhoneScene(QSize(390, 844)).normalizedIconCenter(kPhotos);
        for (const QString& phase :
             {QStringLiteral("down"), QStringLiteral("move"), QStringLiteral("up")})
            bridge.send(touch(phase, photos));
        QTRY_COMPARE_WITH_TIMEOUT(
            describePhone(nine.id()).value(QStringLiteral("screen")).toString(),
            QStringLiteral("app"), 10000);
        QCOMPARE(describePhone(twelve.id()).value(QStringLiteral("screen")).toString(),
                 QStringLiteral("home"));
        QCOMPARE(describePhone(busy.id()).value(QStringLiteral("screen")).toString(),
                 QStringLiteral("home"));
    }

    // The phone quits in the middle of a gesture: the moves in flight are still acknowledged
    // (the application waits for them) and the user is told.
    void phoneQuittingMidGestureIsReported()
    {
        auto phone = std::make_unique<PhoneProcess>(
            QStringList{QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone->waitUntilListed());
        BridgeProcess bridge;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);
        bridge.send(touch(QStringLiteral("down"), QPoint(30000, 30000)));
        bridge.send(touch(QStringLiteral("move"), QPoint(31000, 30000)));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), 1, 10000);
        ::kill(static_cast<pid_t>(phone->pid()), SIGSTOP); // frozen: moves stay unanswered
        bridge.send(touch(QStringLiteral("move"), QPoint(32000, 30000)));
        bridge.send(touch(QStringLiteral("move"), QPoint(33000, 30000)));
        const qint64 pid = phone->pid();
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(phone->process().waitForFinished(10000));
        removeSharedMemoryOf(pid);
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("failed")), 1, 10000);
        QCOMPARE(bridge.last(QStringLiteral("failed")).value(QStringLiteral("message")).toString(),
                 QStringLiteral("L’iPhone virtuel ne répond plus."));
        // Whether the moves reached the bridge before or after it saw the phone go, each is
        // acknowledged once.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), 3, 10000);
    }

    // A frozen phone stops taking commands: the bridge, stuck writing to it, still ends at once on
    // the termination signal (well before it would give up on the phone).
    void endsOnTerminationWhileWritingToAFrozenPhone()
    {
        PhoneProcess phone({QStringLiteral("--size"), QStringLiteral("390x844")});
        QVERIFY(phone.waitUntilListed());
        BridgeProcess bridge;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);
        ::kill(static_cast<pid_t>(phone.pid()), SIGSTOP);
        const QString chunk(60000, QLatin1Char('a'));
        for (int i = 0; i < 40; ++i)
            bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("text")},
                                    {QStringLiteral("text"), chunk}});
        // The bridge no longer reads its input: it is stuck on the phone's full socket.
        QTest::qWait(500);
        QVERIFY(bridge.process().bytesToWrite() > 0);

        QElapsedTimer clock;
        clock.start();
        bridge.process().terminate();
        QVERIFY(bridge.process().waitForFinished(10000));
        const qint64 endedMs = clock.elapsed();
        ::kill(static_cast<pid_t>(phone.pid()), SIGCONT);
        QVERIFY2(endedMs < 2000, qPrintable(QStringLiteral("ended after %1 ms").arg(endedMs)));
        QCOMPARE(bridge.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(bridge.process().exitCode(), 0);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
    }

private:
    QTemporaryDir runtime_;
};

QTEST_MAIN(DevControlBridgeTest)
#include "tst_devcontrolbridge.moc"
