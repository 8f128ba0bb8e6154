// The bus's decisions: naming a phone, recognising one, finding its screen-capture interface
// and reading libusb's errors.
#include "devices/usbphone/libusb/LibusbError.h"
#include "devices/usbphone/libusb/ScreenCaptureInterface.h"
#include "devices/usbphone/libusb/UsbPhoneIdentity.h"

#include <QTest>
#include <libusb.h>

using namespace usbphone;

// Checks the USB phone code's decisions against fixed tables, with no device opened and no libusb
// call made. A slot ending in _data fills rows, and Qt Test then runs the slot of the same name
// once for each row, where QFETCH reads the columns by name. Types that travel in columns must be
// known to Qt's meta-type system, hence the declarations here. The interface search works on plain
// summaries of configurations, so a row can describe a descriptor layout by hand. The rows for
// ranges and layouts include near misses, to pin where each decision changes.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(std::vector<usbphone::UsbConfigSummary>)
Q_DECLARE_METATYPE(std::optional<usbphone::ScreenCaptureInterface>)
Q_DECLARE_METATYPE(usbphone::UsbError)

namespace QTest {
// QCOMPARE prints both values through this when they differ. Qt Test frees the text with delete[],
// so it must be a fresh qstrdup copy and not the name's own storage.
template <> char* toString(const UsbError& error)
{
    return qstrdup(usbErrorName(error));
}
} // namespace QTest

namespace {
// The transfer types as USB endpoint descriptors number them in the low two bits of bmAttributes.
constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

// Fixes the class, subclass and protocol that the search accepts, so rows using this vary only the
// numbers and the endpoints. Rows that need another triple spell the whole summary out.
UsbAltSettingSummary capture(std::uint8_t number, std::uint8_t alt,
                             std::vector<UsbEndpointSummary> endpoints)
{
    return {number, alt, 0xFF, 0x2A, 0xFF, std::move(endpoints)};
}
// A decoy: the same vendor class 0xFF and a full bulk pair, but subclass 0xFE. A search that
// looked at class and endpoints alone would pick it. Bit 7 of an endpoint address means IN, so
// 0x84 is IN and 0x04 is OUT.
const UsbAltSettingSummary kUsbmux{0, 0, 0xFF, 0xFE, 0x02, {{0x84, kBulk}, {0x04, kBulk}}};
} // namespace

class TstUsbPhoneRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void udidFromSerial_data()
    {
        QTest::addColumn<std::string>("serial");
        QTest::addColumn<std::string>("udid");
        QTest::newRow("24 characters get the dash")
            << std::string("00008101001A2B3C4D5E6F70") << std::string("00008101-001A2B3C4D5E6F70");
        // The explicit length of 26 keeps the two NULs after the 24 characters. Without it the
        // string would end at the first NUL and this row would repeat the one above.
        QTest::newRow("trailing NULs cut before counting")
            << std::string("00008101001A2B3C4D5E6F70\0\0", 26)
            << std::string("00008101-001A2B3C4D5E6F70");
        QTest::newRow("40 characters as they are")
            << std::string("0123456789abcdef0123456789abcdef01234567")
            << std::string("0123456789abcdef0123456789abcdef01234567");
        QTest::newRow("other lengths as they are") << std::string("ABC") << std::string("ABC");
        QTest::newRow("only NULs") << std::string("\0\0", 2) << std::string();
    }
    void udidFromSerial()
    {
        QFETCH(std::string, serial);
        QFETCH(std::string, udid);
        QCOMPARE(usbphone::udidFromSerial(serial), udid);
    }

    void isIphone_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<bool>("expected");
        // The accepted product ids run from 0x1290 to 0x12AF, both ends included. The rows at
        // 0x128F and 0x12B0 fail if either bound slips by one.
        QTest::newRow("first of the range") << 0x05AC << 0x1290 << true;
        QTest::newRow("inside") << 0x05AC << 0x12A8 << true;
        QTest::newRow("last of the range") << 0x05AC << 0x12AF << true;
        QTest::newRow("just below") << 0x05AC << 0x128F << false;
        QTest::newRow("just above") << 0x05AC << 0x12B0 << false;
        QTest::newRow("Apple, not a phone") << 0x05AC << 0x8600 << false;
        QTest::newRow("another maker, same product id") << 0x18D1 << 0x12A8 << false;
    }
    void isIphone()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(bool, expected);
        QCOMPARE(usbphone::isIphone(static_cast<std::uint16_t>(vendor),
                                    static_cast<std::uint16_t>(product)),
                 expected);
    }

    // The bus number, a dash, then the chain of ports joined by dots, as Linux names devices in
    // sysfs: bus 3 with ports 1, 4, 3 gives 3-1.4.3.
    void sysfsDeviceName()
    {
        const std::uint8_t direct[] = {2};
        const std::uint8_t behindHub[] = {1, 4, 3};
        QCOMPARE(usbphone::sysfsDeviceName(1, direct), std::string("1-2"));
        QCOMPARE(usbphone::sysfsDeviceName(3, behindHub), std::string("3-1.4.3"));
    }

    void findScreenCaptureInterface_data()
    {
        using Configs = std::vector<UsbConfigSummary>;
        using Found = std::optional<ScreenCaptureInterface>;
        QTest::addColumn<Configs>("configs");
        QTest::addColumn<Found>("expected");

        const UsbConfigSummary usbmuxOnly{4, {kUsbmux}};
        const UsbConfigSummary withCapture{
            5, {kUsbmux, capture(1, 0, {{0x86, kBulk}, {0x05, kBulk}})}};
        QTest::newRow("no capture interface") << Configs{usbmuxOnly} << Found{};
        // The expected fields are configuration value, interface number, alternate setting, IN
        // address and OUT address. The first configuration has no interfaces at all and must
        // simply be passed over.
        QTest::newRow("in a later configuration")
            << Configs{{1, {}}, usbmuxOnly, withCapture}
            << Found{ScreenCaptureInterface{5, 1, 0, 0x86, 0x05}};
        // OUT is listed first here, yet 0x85 must land in the IN field: direction comes from the
        // address, not from the position.
        QTest::newRow("endpoints in either order")
            << Configs{{6, {capture(2, 0, {{0x03, kBulk}, {0x85, kBulk}})}}}
            << Found{ScreenCaptureInterface{6, 2, 0, 0x85, 0x03}};
        QTest::newRow("the alternate setting that has the endpoints")
            << Configs{{5, {capture(1, 0, {}), capture(1, 1, {{0x86, kBulk}, {0x05, kBulk}})}}}
            << Found{ScreenCaptureInterface{5, 1, 1, 0x86, 0x05}};
        QTest::newRow("interrupt endpoints do not count")
            << Configs{{5, {capture(1, 0, {{0x86, kInterrupt}, {0x05, kBulk}})}}} << Found{};
        // With two bulk IN endpoints there is no telling which one carries the stream, so the
        // answer is nothing and not the first match.
        QTest::newRow("two bulk IN is not the known layout")
            << Configs{{5, {capture(1, 0, {{0x86, kBulk}, {0x87, kBulk}, {0x05, kBulk}})}}}
            << Found{};
        QTest::newRow("subclass 0x2A of another class")
            << Configs{{5, {{1, 0, 0x0A, 0x2A, 0xFF, {{0x86, kBulk}, {0x05, kBulk}}}}}} << Found{};
        QTest::newRow("another protocol")
            << Configs{{5, {{1, 0, 0xFF, 0x2A, 0x01, {{0x86, kBulk}, {0x05, kBulk}}}}}} << Found{};
    }
    void findScreenCaptureInterface()
    {
        QFETCH(std::vector<UsbConfigSummary>, configs);
        QFETCH(std::optional<ScreenCaptureInterface>, expected);
        QCOMPARE(usbphone::findScreenCaptureInterface(configs), expected);
    }

    void usbErrorFromLibusb_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<UsbError>("expected");
        QTest::newRow("success") << 0 << UsbError::None;
        // libusb reports errors as negative numbers, so a positive result such as 12 transferred
        // bytes has to read as success.
        QTest::newRow("byte count") << 12 << UsbError::None;
        QTest::newRow("access") << int(LIBUSB_ERROR_ACCESS) << UsbError::AccessDenied;
        QTest::newRow("busy") << int(LIBUSB_ERROR_BUSY) << UsbError::Busy;
        QTest::newRow("timeout") << int(LIBUSB_ERROR_TIMEOUT) << UsbError::Timeout;
        QTest::newRow("no device") << int(LIBUSB_ERROR_NO_DEVICE) << UsbError::Disconnected;
        QTest::newRow("not found") << int(LIBUSB_ERROR_NOT_FOUND) << UsbError::NotFound;
        // Stall, overflow and plain I/O errors share one value, so callers cannot tell them apart
        // after the conversion.
        QTest::newRow("stall") << int(LIBUSB_ERROR_PIPE) << UsbError::Io;
        QTest::newRow("overflow") << int(LIBUSB_ERROR_OVERFLOW) << UsbError::Io;
        QTest::newRow("io") << int(LIBUSB_ERROR_IO) << UsbError::Io;
    }
    void usbErrorFromLibusb()
    {
        QFETCH(int, code);
        QFETCH(UsbError, expected);
        QCOMPARE(usbphone::usbErrorFromLibusb(code), expected);
    }
};

QTEST_GUILESS_MAIN(TstUsbPhoneRules)
#include "tst_usbphonerules.moc"
