// usbmuxd beside us: the decision on what it does to the phone (a table), and the phones' own
// names read through lockdown from a fake usbmuxd (fake_usbmuxd.py, on the socket CTest names in
// USBMUXD_SOCKET_ADDRESS), and their cache.
#include "devices/usbphone/usbmuxd/Lockdown.h"
#include "devices/usbphone/usbmuxd/PhoneIdentity.h"
#include "devices/usbphone/usbmuxd/PhoneNameCache.h"
#include "devices/usbphone/usbmuxd/PhoneNames.h"
#include "devices/usbphone/usbmuxd/UsbmuxdSituation.h"
#include "devices/usbphone/usbmuxd/UsbmuxdSocket.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace usbphone;

namespace {

// Checks three things around usbmuxd: the advice drawn from how a phone's configuration behaves,
// the parsing of socket addresses and model codes, and the reading and caching of phone names. The
// table tests call plain functions and start no process. The name tests start a Python child that
// listens on the socket named in the environment, takes JSON commands on its standard input and
// reports events as JSON lines on its standard output. Each of them must wait for the listening
// event before using the library, and the socket counts as absent again once the child is dropped.
constexpr const char* kUdid = "00008130-001A2B3C4D5E6F70";

// The fake usbmuxd with one phone, ended (and its socket removed) when dropped.
class FakeUsbmuxd
{
public:
    // Only launches the child and does not wait for it. A failed start shows up later, when
    // waitUntilListening() returns false.
    explicit FakeUsbmuxd(const QString& name)
    {
        process_.setProgram(QStringLiteral("python3"));
        process_.setArguments({QStringLiteral(ZV_FAKE_USBMUXD), QStringLiteral("--socket"),
                               QString::fromStdString(socketPath()), QStringLiteral("--udid"),
                               QLatin1String(kUdid), QStringLiteral("--name"), name});
        // Standard error goes straight to the test's own output, so standard output carries
        // nothing but the event lines that readEvents() parses.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~FakeUsbmuxd()
    {
        // End of input is the child's signal to finish by itself. It is killed only if it is still
        // running after 10 seconds.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(10000))
            process_.kill();
        // Returns at once if the child has already ended. After a kill it waits for the end, so
        // that QProcess is not destroyed with a running child.
        process_.waitForFinished();
    }

    static std::string socketPath() { return usbmuxdSocketPath(qgetenv("USBMUXD_SOCKET_ADDRESS")); }

    bool waitUntilListening() { return waitFor("listening"); }

    void send(const QJsonObject& command)
    {
        // Compact JSON contains no line break, so the added newline makes each command exactly one
        // line.
        process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        // A failure here marks the test as failed but returns only from send(); the calling test
        // goes on to its next line.
        QVERIFY(waitFor("done"));
    }

    // The events read so far, as "usbmux:<message>" and "lockdown:<request>:<key>".
    QStringList events()
    {
        // Takes only what QProcess has already buffered. New output arrives while the event loop
        // runs, which is why callers poll this through QTRY_VERIFY.
        readEvents();
        return events_;
    }

private:
    // Gives up after 100 rounds of at most 100 ms, about 10 seconds. A match is removed from
    // seen_, so a second send() needs a "done" of its own and cannot be satisfied by the first
    // one.
    bool waitFor(const char* event)
    {
        for (int i = 0; i < 100; ++i) {
            readEvents();
            if (seen_.removeOne(QLatin1String(event)))
                return true;
            // Moves the child's output into the buffer without an event loop. It returns early
            // when data comes, and the next round then parses it.
            process_.waitForReadyRead(100);
        }
        return false;
    }

    void readEvents()
    {
        // A line that is only partly received stays in the buffer until its newline arrives, so
        // the JSON parser never gets half an event.
        while (process_.canReadLine()) {
            const QJsonObject event = QJsonDocument::fromJson(process_.readLine()).object();
            const QString kind = event.value(QStringLiteral("event")).toString();
            if (kind == QLatin1String("usbmux"))
                events_ << QStringLiteral("usbmux:") +
                               event.value(QStringLiteral("message")).toString();
            else if (kind == QLatin1String("lockdown"))
                events_ << QStringLiteral("lockdown:") +
                               event.value(QStringLiteral("request")).toString() +
                               QLatin1Char(':') + event.value(QStringLiteral("key")).toString();
            else
                seen_ << kind;
        }
    }

    QProcess process_;
    // Grows for the whole life of the child and is never consumed, unlike seen_, from which
    // waitFor() takes entries.
    QStringList events_;
    QStringList seen_;
};

} // namespace

class UsbmuxdTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // When a check fails here, Qt Test runs none of the other tests, so none can reach a socket
    // outside the build folder.
    void initTestCase()
    {
        // Never the system's own socket: CTest names one in the build folder.
        QVERIFY2(qgetenv("USBMUXD_SOCKET_ADDRESS").startsWith("UNIX:"),
                 "run through CTest, which names the fake usbmuxd's socket");
        // No child runs yet. A socket already present would also defeat the later check that
        // usbmuxd is gone.
        QVERIFY(!isUsbmuxdPresent());
    }

    void situations_data()
    {
        QTest::addColumn<bool>("socket");
        // The enums travel as int because they are not declared as meta types here; QFETCH must
        // name the same type as the column.
        QTest::addColumn<int>("afterSwitch");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("situation");
        QTest::addColumn<bool>("mayRestore");
        QTest::addColumn<QString>("fixMentions");

        using C = ConfigurationAfterSwitch;
        using S = UsbmuxdSituation;
        const auto row = [](const char* name, bool socket, C after, bool busy, S situation,
                            bool mayRestore, const char* fix) {
            QTest::newRow(name) << socket << int(after) << busy << int(situation) << mayRestore
                                << QString::fromLatin1(fix);
        };
        row("alone, switched", false, C::Kept, false, S::Absent, true, "");
        row("alone, already in capture mode", false, C::NotSwitched, false, S::Absent, true, "");
        row("alone, kernel's configuration", false, C::NeverSeen, false, S::Absent, true, "");
        row("usbmuxd keeps the capture configuration", true, C::Kept, false, S::Sharing, false, "");
        row("usbmuxd put it there before us", true, C::NotSwitched, false, S::Sharing, false, "");
        // Falling back outweighs busy: this row and the next differ only in busy and give the same
        // situation, but the expected advice changes from the device mode variable to stopping the
        // service.
        row("usbmuxd falls back, open won the race", true, C::FellBack, false,
            S::ResetsConfiguration, true, "USBMUXD_DEFAULT_DEVICE_MODE=2");
        row("usbmuxd falls back, open busy", true, C::FellBack, true, S::ResetsConfiguration, true,
            "systemctl stop usbmuxd");
        row("usbmuxd set its own before we looked", true, C::NeverSeen, true,
            S::ResetsConfiguration, true, "USBMUXD_DEFAULT_DEVICE_MODE=2");
        row("no socket, yet something falls back", false, C::FellBack, false, S::OtherProgramResets,
            true, "39-usbmuxd.rules");
        // Differs from the "keeps the capture configuration" row only in busy, which turns Sharing
        // into CaptureHeldElsewhere. Restoring stays forbidden, since usbmuxd still uses that
        // configuration.
        row("capture held, usbmuxd sharing", true, C::Kept, true, S::CaptureHeldElsewhere, false,
            "lsof");
        row("capture held, usbmuxd sharing from the start", true, C::NotSwitched, true,
            S::CaptureHeldElsewhere, false, "lsof");
        row("capture held, no usbmuxd", false, C::NotSwitched, true, S::CaptureHeldElsewhere, true,
            "lsof");
    }

    void situations()
    {
        QFETCH(bool, socket);
        QFETCH(int, afterSwitch);
        QFETCH(bool, busy);
        QFETCH(int, situation);
        QFETCH(bool, mayRestore);
        QFETCH(QString, fixMentions);
        const UsbmuxdAdvice advice =
            adviseOnUsbmuxd({socket, ConfigurationAfterSwitch(afterSwitch), busy});
        // Comparing names rather than numbers makes a mismatch readable in the test log.
        QCOMPARE(usbmuxdSituationName(advice.situation),
                 usbmuxdSituationName(UsbmuxdSituation(situation)));
        QCOMPARE(advice.mayRestoreConfiguration, mayRestore);
        QCOMPARE(advice.canHandshake, socket);
        // Every text contains the empty string, so a row without a fix needs its own check that
        // the advice is really empty.
        if (fixMentions.isEmpty())
            QVERIFY2(advice.fix.empty(), advice.fix.c_str());
        else
            QVERIFY2(QString::fromStdString(advice.fix).contains(fixMentions), advice.fix.c_str());
    }

    void socketPaths_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QString>("path");
        QTest::newRow("unset") << QByteArray() << "/var/run/usbmuxd";
        QTest::newRow("unix") << QByteArray("UNIX:/tmp/mux.sock") << "/tmp/mux.sock";
        QTest::newRow("tcp") << QByteArray("127.0.0.1:27015") << "";
    }

    void socketPaths()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QString, path);
        // constData() of a null QByteArray points to an empty string, so the unset case has to be
        // turned into nullptr explicitly.
        QCOMPARE(QString::fromStdString(
                     usbmuxdSocketPath(variable.isNull() ? nullptr : variable.constData())),
                 path);
    }

    void names_data()
    {
        QTest::addColumn<QString>("productType");
        QTest::addColumn<QString>("marketing");
        QTest::newRow("2020") << "iPhone13,2"
                              << "iPhone 12";
        QTest::newRow("15 Pro") << "iPhone16,1"
                                << "iPhone 15 Pro";
        QTest::newRow("16e") << "iPhone17,5"
                             << "iPhone 16e";
        QTest::newRow("Air") << "iPhone18,4"
                             << "iPhone Air";
        // A code missing from the table comes back unchanged, so the user still sees something
        // specific.
        QTest::newRow("unknown model") << "iPhone99,9"
                                       << "iPhone99,9";
    }

    void names()
    {
        QFETCH(QString, productType);
        QFETCH(QString, marketing);
        QCOMPARE(QString::fromStdString(marketingName(productType.toStdString())), marketing);
    }

    void identityThroughLockdown()
    {
        FakeUsbmuxd usbmuxd(QStringLiteral("iPhone de Léa"));
        QVERIFY(usbmuxd.waitUntilListening());
        QVERIFY(isUsbmuxdPresent());

        // Starts at a value other than the expected one, so the comparison proves that the call
        // wrote it. The unlisted phone below does the same, starting from Done.
        LockdownOutcome outcome = LockdownOutcome::Failed;
        const std::optional<PhoneIdentity> identity = readPhoneIdentity(kUdid, outcome);
        QCOMPARE(lockdownOutcomeName(outcome), lockdownOutcomeName(LockdownOutcome::Done));
        QVERIFY(identity);
        QCOMPARE(QString::fromStdString(identity->deviceName), QStringLiteral("iPhone de Léa"));
        QCOMPARE(identity->productType, std::string("iPhone16,1"));
        QCOMPARE(identity->productVersion, std::string("17.4.1"));
        // Reached over usbmuxd's Connect to the lockdown port, then asked value by value.
        QTRY_VERIFY(usbmuxd.events().contains(QStringLiteral("usbmux:Connect")));
        // Events come through the child's output, separately from the socket replies, and may
        // arrive after the identity has been returned. Hence the retry.
        QTRY_VERIFY(usbmuxd.events().contains(QStringLiteral("lockdown:GetValue:ProductType")));

        // A phone usbmuxd does not list (ours alone, or another) is skipped, not waited for.
        outcome = LockdownOutcome::Done;
        QVERIFY(!readPhoneIdentity("00008130-FFFFFFFFFFFFFFFF", outcome));
        QCOMPARE(lockdownOutcomeName(outcome), lockdownOutcomeName(LockdownOutcome::NotListed));

        // Without a pairing, the handshake ends refused, not hanging; the phone stays named.
        std::string detail;
        const LockdownOutcome handshake = lockdownHandshake(kUdid, detail);
        QVERIFY2(handshake == LockdownOutcome::NotPaired || handshake == LockdownOutcome::Failed,
                 lockdownOutcomeName(handshake));
    }

    // The name is read once per appearance and cached by UDID; a renamed phone updates the cache
    // when it comes back; without usbmuxd the cache names it, else the USB product string.
    void namesCachedAndRenamed()
    {
        QTemporaryDir folder;
        // The "cache" folder does not exist yet, so storing the first name has to create it.
        const QString file = folder.filePath(QStringLiteral("cache/phone-names.json"));
        {
            FakeUsbmuxd usbmuxd(QStringLiteral("iPhone de Léa"));
            QVERIFY(usbmuxd.waitUntilListening());
            PhoneNames names(file);
            QCOMPARE(QString::fromStdString(names.displayName(kUdid, "iPhone")),
                     QStringLiteral("iPhone de Léa"));
            // A new cache object on the same path shows that the name reached the disk and not
            // just the memory of names.
            QCOMPARE(QString::fromStdString(PhoneNameCache(file).find(kUdid)->deviceName),
                     QStringLiteral("iPhone de Léa"));

            usbmuxd.send({{QStringLiteral("name"), QStringLiteral("Téléphone « pro »")}});
            QCOMPARE(QString::fromStdString(names.displayName(kUdid, "iPhone")),
                     QStringLiteral("iPhone de Léa")); // still attached: the same name
            names.keepOnly({});                        // unplugged, then back
            QCOMPARE(QString::fromStdString(names.displayName(kUdid, "iPhone")),
                     QStringLiteral("Téléphone « pro »"));
            QCOMPARE(QString::fromStdString(PhoneNameCache(file).find(kUdid)->deviceName),
                     QStringLiteral("Téléphone « pro »"));
        }
        QVERIFY(!isUsbmuxdPresent());
        // This instance has read nothing from a phone, so the renamed name can only come from the
        // file.
        PhoneNames names(file);
        QCOMPARE(QString::fromStdString(names.displayName(kUdid, "iPhone")),
                 QStringLiteral("Téléphone « pro »"));
        QCOMPARE(names.displayName("00008030-000000000000000A", "iPhone"), std::string("iPhone"));
        // With no cached name and an empty product string, the last resort is the fixed text
        // "iPhone".
        QCOMPARE(names.displayName("00008030-000000000000000B", ""), std::string("iPhone"));
    }

    void damagedOrUnwritableCache()
    {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("phone-names.json"));
        QFile damaged(file);
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        // Cut off right after the key, so the phone's entry exists in the text but the JSON is
        // invalid. It must read as no entry, and a later store must still succeed.
        damaged.write("{\"" + QByteArray(kUdid) + "\": {\"DeviceName\": ");
        damaged.close();
        PhoneNameCache cache(file);
        QVERIFY(!cache.find(kUdid));
        const PhoneIdentity identity{"iPhone de Léa", "iPhone16,1", "17.4.1"};
        QVERIFY(cache.store(kUdid, identity));
        QVERIFY(cache.find(kUdid) == identity);

        // A cache folder that cannot be made (a file stands in its place): nothing kept.
        PhoneNameCache unwritable(file + QStringLiteral("/phone-names.json"));
        // The parent in this path is the regular file written above, so no folder can be made
        // there. The store reports failure, and the next lookup shows that it kept nothing in
        // memory either.
        QVERIFY(!unwritable.store(kUdid, identity));
        QVERIFY(!unwritable.find(kUdid));
        QVERIFY(cache.find(kUdid) == identity);
    }
};

// Runs without a display, yet still creates the application object whose event loop serves
// QProcess and the QTRY macros.
QTEST_GUILESS_MAIN(UsbmuxdTest)
#include "tst_usbmuxd.moc"
