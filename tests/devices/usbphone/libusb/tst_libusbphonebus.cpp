// LibusbPhoneBus and UsbHotplugWatcher against the real libusb, talking to an iPhone that
// umockdev emulates at the usbfs level (sysfs entry, device node, ioctls).
#include "devices/usbphone/libusb/LibusbError.h"
#include "devices/usbphone/libusb/LibusbPhoneBus.h"
#include "devices/usbphone/libusb/UsbHotplugWatcher.h"
#include "tests/devices/usbphone/libusb/MockIphone.h"

#include <QCoreApplication>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <optional>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace usbphone;
using namespace std::chrono_literals;

// Lets the type travel through QVariant, which the source column of the hotplug watcher's test
// data needs.
Q_DECLARE_METATYPE(usbphone::UsbHotplugWatcher::Source)

namespace QTest {
// Makes a failed QCOMPARE print the error's name. Qt Test frees the result with delete[], so it
// has to come from qstrdup().
template <> char* toString(const UsbError& error)
{
    return qstrdup(usbErrorName(error));
}
} // namespace QTest

namespace {

// The mock's default serial with a dash after the eighth character. The two must change together,
// since the tests look the phone up by this form.
const std::string kUdid = "00008101-001A2B3C4D5E6F70";

// Root opens any node whatever its mode; without these two capabilities the calling thread
// (capabilities are per thread) meets the node's permissions as any user would.
class WithoutPermissionOverride
{
public:
    WithoutPermissionOverride()
    {
        // saved_ keeps the full set for the destructor.
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Clears the effective bits alone. The permitted set keeps both capabilities, which is
        // what allows the destructor to raise them again. Both bits are below 32, so they are in
        // the first element.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutPermissionOverride() { syscall(SYS_capset, &header_, saved_); }

private:
    // Process id 0 means the calling thread, so the object must be destroyed on the thread that
    // created it.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the 64 capability bits over two structures.
    __user_cap_data_struct saved_[2]{};
};

// What the code under test writes to standard error meanwhile.
class StderrCapture
{
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO))
    {
        // Text buffered earlier has to leave for the real standard error before the descriptor is
        // replaced, or it would count as captured.
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    // Ends the capture: standard error is put back first, so later output is no longer collected.
    // The flush in restore() makes sure that everything written so far is in the file.
    QString text()
    {
        restore();
        std::rewind(file_);
        QByteArray bytes;
        char chunk[512];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file_))
            bytes.append(chunk, static_cast<qsizetype>(n));
        return QString::fromUtf8(bytes);
    }

private:
    void restore()
    {
        // Makes a second call harmless, as when the destructor runs after text().
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

QStringList toList(const std::vector<std::string>& lines)
{
    QStringList list;
    for (const std::string& line : lines)
        list << QString::fromStdString(line);
    return list;
}

} // namespace

class TstLibusbPhoneBus : public QObject
{
    Q_OBJECT

private:
    UMockdevTestbed* testbed_ = nullptr;
    std::optional<MockIphone> phone_;

    // Replaces any phone from before. The reference stays valid until cleanup() resets phone_ or
    // this is called again.
    MockIphone& plugPhone(MockIphone::Options options = {})
    {
        phone_.emplace(testbed_, std::move(options));
        phone_->plug();
        return *phone_;
    }

private Q_SLOTS:
    // A fresh testbed for each test row, so no device or event carries over.
    void init()
    {
        testbed_ = umockdev_testbed_new();
        QVERIFY(testbed_);
    }

    void cleanup()
    {
        // The phone goes first: its destructor still removes the device and detaches its handlers
        // from the testbed.
        phone_.reset();
        g_clear_object(&testbed_);
    }

    void listsPhones_data()
    {
        QTest::addColumn<bool>("captureOn");
        QTest::addColumn<int>("configuration");
        QTest::addColumn<bool>("expectedCaptureMode");
        // What decides is the active configuration, not the offer: with the capture configuration
        // present but 4 still set, the phone does not count as being in capture mode.
        QTest::newRow("usbmux only") << false << 4 << false;
        QTest::newRow("capture configuration offered, not set") << true << 4 << false;
        QTest::newRow("capture configuration set") << true << 5 << true;
    }
    void listsPhones()
    {
        QFETCH(bool, captureOn);
        QFETCH(int, configuration);
        QFETCH(bool, expectedCaptureMode);
        plugPhone({.isScreenCaptureOn = captureOn, .configuration = configuration});
        LibusbPhoneBus bus;
        const std::vector<UsbPhoneInfo> phones = bus.phones();
        QCOMPARE(phones.size(), 1u);
        // The mock's serial has no dash, so this also checks the conversion to the dashed form.
        QCOMPARE(phones[0].udid, kUdid);
        QCOMPARE(phones[0].productName, std::string("iPhone"));
        QCOMPARE(phones[0].productId, 0x12A8);
        QCOMPARE(phones[0].isScreenCaptureMode, expectedCaptureMode);
        QVERIFY(phones[0].isAccessible);
    }

    void ignoresOtherApple()
    {
        // Same vendor and class codes as the default phone; the product id alone must exclude it.
        plugPhone({.productId = 0x8600}); // not an iOS device
        LibusbPhoneBus bus;
        QVERIFY(bus.phones().empty());
    }

    // Without uevents (no udev daemon) libusb's context never hears of the phone's new address:
    // only a fresh enumeration finds it.
    void modeSwitchWaitsForThePhoneToComeBack_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("announced by uevents") << true;
        QTest::newRow("no uevent") << false;
    }
    void modeSwitchWaitsForThePhoneToComeBack()
    {
        QFETCH(bool, announced);
        MockIphone& phone = plugPhone({.announcesReenumeration = announced});
        LibusbPhoneBus bus;

        QCOMPARE(bus.setScreenCaptureMode(kUdid, true), UsbError::None);
        // Index 2 asks for the capture and index 0, further down, ends it. The mock records the
        // request when the transfer is submitted, before it drops off the bus.
        QCOMPARE(toList(phone.events()), QStringList{"vendor 0x52 value 0 index 2"});
        QVERIFY(phone.isScreenCaptureOn());
        // Found again at its new address, by its serial.
        const std::vector<UsbPhoneInfo> phones = bus.phones();
        QCOMPARE(phones.size(), 1u);
        QCOMPARE(phones[0].udid, kUdid);
        // Starts as an error so that the None checked below must have been written by the call.
        UsbError error = UsbError::Io;
        QVERIFY(bus.openScreenChannel(kUdid, error));
        QCOMPARE(error, UsbError::None);
        // Opening the channel has left events of its own, which would hide whether the next call
        // sends anything.
        phone.clearEvents();

        // Already on: nothing to ask.
        QCOMPARE(bus.setScreenCaptureMode(kUdid, true), UsbError::None);
        QVERIFY(phone.events().empty());

        QCOMPARE(bus.setScreenCaptureMode(kUdid, false), UsbError::None);
        QCOMPARE(phone.events().back(), std::string("vendor 0x52 value 0 index 0"));
        QVERIFY(!phone.isScreenCaptureOn());
    }

    // A phone left in its capture configuration (by us before, or by a usbmuxd that keeps it
    // there) is mirrored as it is: no mode request, no configuration change.
    void phoneAlreadyInCaptureConfigurationNeedsNoSwitch()
    {
        MockIphone& phone = plugPhone({.isScreenCaptureOn = true, .configuration = 5});
        LibusbPhoneBus bus;
        QVERIFY(bus.phones().at(0).isScreenCaptureMode);
        QCOMPARE(bus.setScreenCaptureMode(kUdid, true), UsbError::None);
        UsbError error = UsbError::Io;
        std::unique_ptr<UsbScreenChannel> channel = bus.openScreenChannel(kUdid, error);
        QCOMPARE(error, UsbError::None);
        QVERIFY(channel);
        // Looks for forbidden events instead of comparing the whole list, so other ioctls may be
        // added without breaking the test. rfind with position 0 tests for a prefix.
        for (const std::string& event : phone.events()) {
            QVERIFY2(event.rfind("vendor", 0) != 0 && event.rfind("set configuration", 0) != 0,
                     event.c_str());
        }
        QVERIFY(phone.events().size() > 0 && phone.events().front() == "claim 1");
        QCOMPARE(phone.configuration(), 5);
    }

    void modeSwitchGivesUpWhenThePhoneStaysAway()
    {
        MockIphone& phone = plugPhone();
        phone.setStaysAwayAfterSwitch(true);
        // The mock leaves the bus about 50 ms after the request and does not return, so the short
        // timeout has to expire; the rescan interval is well below it to allow several looks.
        LibusbPhoneBus bus({.reappearTimeout = 500ms, .rescanInterval = 20ms});
        QCOMPARE(bus.setScreenCaptureMode(kUdid, true), UsbError::Timeout);
    }

    void opensTheScreenChannelAndRestoresTheConfiguration()
    {
        // The capture configuration is offered but not active, so opening the channel has to
        // change from 4 to 5.
        MockIphone& phone = plugPhone({.isScreenCaptureOn = true, .configuration = 4});
        LibusbPhoneBus bus;
        UsbError error = UsbError::Io;
        std::unique_ptr<UsbScreenChannel> channel = bus.openScreenChannel(kUdid, error);
        QCOMPARE(error, UsbError::None);
        QVERIFY(channel);
        // Kernel drivers off every interface of the system's configuration, then ours.
        QCOMPARE(toList(phone.events()),
                 (QStringList{"detach 0", "detach 1", "detach 2", "set configuration 5", "claim 1",
                              "alt setting 1 0", "clear halt 0x86", "clear halt 0x05"}));
        const std::vector<UsbPhoneInfo> phones = bus.phones(); // opened beside the channel
        QCOMPARE(phones.size(), 1u);
        QVERIFY(phones[0].isScreenCaptureMode);

        // Bulk round trip.
        const std::vector<std::uint8_t> request{0x10, 0x00, 0x00, 0x00, 'p', 'i', 'n', 'g'};
        QCOMPARE(channel->write(request, 1s), UsbError::None);
        QCOMPARE(phone.bulkOut(), request);
        // Queued before the read, so the mock completes the transfer as soon as it is submitted.
        // The 12 bytes fit the 64-byte buffer, and received must report 12, not the buffer's size.
        phone.queueBulkIn({0x0C, 0x00, 0x00, 0x00, 'p', 'o', 'n', 'g', 1, 2, 3, 4});
        std::vector<std::uint8_t> buffer(64);
        std::size_t received = 0;
        QCOMPARE(channel->read(buffer, received, 1s), UsbError::None);
        QCOMPARE(received, 12u);
        QCOMPARE(buffer[4], 'p');
        QCOMPARE(buffer[11], 4);
        // Nothing to read: the transfer is cancelled at its deadline.
        QCOMPARE(channel->read(buffer, received, 50ms), UsbError::Timeout);

        phone.clearEvents();
        // Closing the channel releases the interface but leaves configuration 5 set; going back to
        // 4 is a separate step, tested next.
        channel.reset();
        QCOMPARE(toList(phone.events()), QStringList{"release 1"});

        phone.clearEvents();
        QCOMPARE(bus.restoreConfiguration(kUdid), UsbError::None);
        QCOMPARE(phone.configuration(), 4);
        QCOMPARE(bus.restoreConfiguration(kUdid), UsbError::None); // nothing left to put back
        // One event for two calls shows that the second restore sent nothing.
        QCOMPARE(toList(phone.events()), QStringList{"set configuration 4"});
    }

    void channelReportsTheUnpluggedPhone()
    {
        MockIphone& phone = plugPhone({.isScreenCaptureOn = true});
        LibusbPhoneBus bus;
        UsbError error = UsbError::Io;
        std::unique_ptr<UsbScreenChannel> channel = bus.openScreenChannel(kUdid, error);
        QVERIFY(channel);
        std::vector<std::uint8_t> buffer(64);
        std::size_t received = 0;
        // Atomic because the reader thread writes it. It starts as None, so the Disconnected
        // checked below has to come from the read.
        std::atomic<UsbError> readError{UsbError::None};
        std::thread reader([&] { readError = channel->read(buffer, received, 5s); });
        QTest::qWait(100); // the read is waiting on the phone
        // Fails the waiting transfer, which must end the read long before its 5 seconds are up.
        // The join comes before the check so that the result is final.
        phone.unplug();
        reader.join();
        QCOMPARE(readError.load(), UsbError::Disconnected);
        const std::uint8_t ping[] = {1, 2, 3, 4};
        QCOMPARE(channel->write(ping, 1s), UsbError::Disconnected);
        // The phone is no longer on the bus, so there is nothing to put back.
        QCOMPARE(bus.restoreConfiguration(kUdid), UsbError::NotFound);
    }

    void busyWhenAnotherProcessHoldsThePhone_data()
    {
        QTest::addColumn<bool>("configurationRefused");
        QTest::newRow("configuration change refused") << true;
        QTest::newRow("claim refused") << false;
    }
    void busyWhenAnotherProcessHoldsThePhone()
    {
        QFETCH(bool, configurationRefused);
        MockIphone& phone = plugPhone({.isScreenCaptureOn = true});
        phone.setConfigurationRefused(configurationRefused);
        // Exactly one of the two requests is refused in each row, so the failure comes from a
        // known step.
        phone.setClaimRefused(!configurationRefused);
        LibusbPhoneBus bus;
        // Declared after the bus so that just the messages of the two attempts are collected.
        StderrCapture captured;
        UsbError error = UsbError::None;
        QVERIFY(!bus.openScreenChannel(kUdid, error));
        QCOMPARE(error, UsbError::Busy);
        QVERIFY(!bus.openScreenChannel(kUdid, error));
        const QString logged = captured.text();
        QCOMPARE(logged.count('\n'), 1); // once, though asked twice
        QVERIFY(logged.contains("usbmuxd"));
        QVERIFY(logged.contains(QString::fromStdString(kUdid)));

        // A configuration we did change is put back; one we could not change is left alone.
        phone.setConfigurationRefused(false);
        // When the claim is refused, the configuration has already changed to 5 by then. When the
        // change itself is refused, the phone is still at 4. Both must end at 4 after the restore.
        QCOMPARE(phone.configuration(), configurationRefused ? 4 : 5);
        QCOMPARE(bus.restoreConfiguration(kUdid), UsbError::None);
        QCOMPARE(phone.configuration(), 4);
    }

    void accessDeniedWhenTheNodeIsNotOurs()
    {
        MockIphone& phone = plugPhone({.isScreenCaptureOn = true});
        phone.setNodeMode(0000);
        LibusbPhoneBus bus;
        // Created after the node's mode is set and the bus exists, so it affects the calls below;
        // the capabilities return when the test function ends.
        WithoutPermissionOverride asUser;

        const std::vector<UsbPhoneInfo> phones = bus.phones();
        QCOMPARE(phones.size(), 1u);
        QVERIFY(!phones[0].isAccessible);
        QCOMPARE(phones[0].udid, kUdid); // named all the same, from sysfs
        UsbError error = UsbError::None;
        QVERIFY(!bus.openScreenChannel(kUdid, error));
        QCOMPARE(error, UsbError::AccessDenied);
        QCOMPARE(bus.setScreenCaptureMode(kUdid, false), UsbError::AccessDenied);
        // Neither call got as far as an ioctl that the mock records.
        QVERIFY(phone.events().empty());
    }

    void unknownPhone()
    {
        plugPhone();
        LibusbPhoneBus bus;
        UsbError error = UsbError::None;
        // Same shape as a real id, so the lookup has to fail on the value and not on the format.
        QVERIFY(!bus.openScreenChannel("00008101-FFFFFFFFFFFFFFFF", error));
        QCOMPARE(error, UsbError::NotFound);
        QCOMPARE(bus.setScreenCaptureMode("00008101-FFFFFFFFFFFFFFFF", true), UsbError::NotFound);
    }

    void channelWithoutScreenCaptureModeIsNotFound()
    {
        MockIphone& phone = plugPhone();
        LibusbPhoneBus bus;
        UsbError error = UsbError::None;
        // Without the capture mode there is no configuration 5 to open, and the channel must not
        // switch the mode by itself.
        QVERIFY(!bus.openScreenChannel(kUdid, error));
        QCOMPARE(error, UsbError::NotFound);
        QVERIFY(phone.events().empty()); // the system's configuration left alone
    }

    void hotplugWatcherSeesPhonesComeAndGo_data()
    {
        QTest::addColumn<UsbHotplugWatcher::Source>("source");
        QTest::addColumn<bool>("usesEvents");
        QTest::newRow("hotplug events") << UsbHotplugWatcher::Source::HotplugWhereAvailable << true;
        QTest::newRow("rescans") << UsbHotplugWatcher::Source::Rescan << false;
    }
    void hotplugWatcherSeesPhonesComeAndGo()
    {
        QFETCH(UsbHotplugWatcher::Source, source);
        QFETCH(bool, usesEvents);
        // Atomic because the watcher calls back on its own thread. Declared before the watcher, so
        // it outlives it when the function returns early.
        std::atomic<int> changes{0};
        UsbHotplugWatcher watcher([&changes] { ++changes; }, 50ms, source);
        QCOMPARE(watcher.usesHotplugEvents(), usesEvents);
        MockIphone& phone = plugPhone();
        // Waits for the change, however late the watcher's thread runs on a loaded machine.
        QTRY_VERIFY_WITH_TIMEOUT(changes >= 1, 20000);
        // An arrival may be reported more than once, so the departure is judged by a further
        // increase and not by a fixed count.
        const int afterArrival = changes;
        phone.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(changes > afterArrival, 20000);
        watcher.stop();
    }

    // Rescans look at the bus afresh: a phone that moves without a uevent is still noticed.
    void rescansSeeAPhoneMoveWithoutUevents()
    {
        plugPhone({.announcesReenumeration = false});
        std::atomic<int> changes{0};
        UsbHotplugWatcher watcher([&changes] { ++changes; }, 50ms,
                                  UsbHotplugWatcher::Source::Rescan);
        LibusbPhoneBus bus;
        QCOMPARE(bus.setScreenCaptureMode(kUdid, true), UsbError::None);
        // Follows a completed mode switch: the phone is back at a new address, and the rescans
        // have to report a change although no uevent tells of the move.
        QTRY_VERIFY(changes >= 1);
        watcher.stop();
    }
};

int main(int argc, char** argv)
{
    // The emulation needs its library loaded before everything else: start again with it.
    const char* preloaded = std::getenv("LD_PRELOAD");
    // This check also ends the restart: the new process finds the library in LD_PRELOAD and goes
    // on to the tests.
    if (!preloaded || !std::strstr(preloaded, "libumockdev-preload")) {
        std::string preload = "libumockdev-preload.so.0";
        // The emulation goes first and libraries already listed are kept after it, separated by a
        // colon.
        if (const char* existing = std::getenv("LD_PRELOAD"))
            preload += std::string(":") + existing;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::string asan = "verify_asan_link_order=0";
        // AddressSanitizer normally insists on being loaded first, which the preload prevents. The
        // option goes at the end because a later setting overrides an earlier one.
        if (const char* existing = std::getenv("ASAN_OPTIONS"))
            asan = std::string(existing) + ":" + asan;
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
        // Replaces this process with the same program and arguments, and returns only if that
        // fails.
        execv("/proc/self/exe", argv);
        std::perror("exec with umockdev");
        return 1;
    }
    QCoreApplication app(argc, argv);
    TstLibusbPhoneBus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_libusbphonebus.moc"
