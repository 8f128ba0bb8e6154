#include "capture/CaptureDeviceSelector.h"
#include "capture/MirrorState.h"
#include "capture/ScreenshotError.h"

#include <QTest>

using Devices = std::vector<CaptureDeviceDescriptor>;
Q_DECLARE_METATYPE(Devices)

char* toString(const MirrorState& state)
{
    return QTest::toString(describe(state));
}

namespace {

CaptureDeviceDescriptor device(const QString& id, const QString& name, bool busy = false,
                               bool connected = true, bool suspended = false)
{
    return {id, name, connected, suspended, busy};
}

} // namespace

class CaptureModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void selectorChooses_data()
    {
        QTest::addColumn<Devices>("devices");
        QTest::addColumn<QString>("expectedId"); // empty: none

        QTest::newRow("nothing") << Devices{} << QString();
        QTest::newRow("only disconnected or suspended")
            << Devices{device("a", "A", false, false), device("b", "B", false, true, true)}
            << QString();
        QTest::newRow("digit runs by value")
            << Devices{device("12", "iPhone 12"), device("9", "iPhone 9")} << QStringLiteral("9");
        QTest::newRow("letters without case")
            << Devices{device("b", "iphone B"), device("a", "iPhone a")} << QStringLiteral("a");
        QTest::newRow("free before busy")
            << Devices{device("a", "A", true), device("z", "Z")} << QStringLiteral("z");
        QTest::newRow("only busy: first by name")
            << Devices{device("c", "C", true), device("b", "B", true)} << QStringLiteral("b");
        QTest::newRow("same names: listed first")
            << Devices{device("first", "iPhone"), device("second", "iPhone")}
            << QStringLiteral("first");
        QTest::newRow("same names differing in case: listed first")
            << Devices{device("first", "IPHONE"), device("second", "iphone")}
            << QStringLiteral("first");
        QTest::newRow("suspended never chosen")
            << Devices{device("a", "A", false, true, true), device("b", "B", true)}
            << QStringLiteral("b");
        QTest::newRow("disconnected never chosen")
            << Devices{device("a", "A", false, false), device("b", "B")} << QStringLiteral("b");
    }
    void selectorChooses()
    {
        QFETCH(Devices, devices);
        QFETCH(QString, expectedId);
        const auto best = CaptureDeviceSelector::best(devices);
        QCOMPARE(best ? best->id : QString(), expectedId);
        if (best) // a copy of the input element, all fields
            QVERIFY(std::find(devices.begin(), devices.end(), *best) != devices.end());
    }

    void nameOrderIgnoresTheUsersLocale()
    {
        // The process locale must not turn numeric ordering off.
        const QLocale saved;
        QLocale::setDefault(QLocale::c());
        QVERIFY(CaptureDeviceSelector::nameOrdersBefore("iPhone 9", "iPhone 12"));
        QVERIFY(!CaptureDeviceSelector::nameOrdersBefore("iPhone", "iphone"));
        QLocale::setDefault(saved);
    }

    void mirrorStateEquality()
    {
        QCOMPARE(MirrorState::connecting("X"), MirrorState::connecting("X"));
        QVERIFY(!(MirrorState::connecting("X") == MirrorState::connecting("Y")));
        QVERIFY(!(MirrorState::connecting("X") == MirrorState::mirroring("X")));
        QCOMPARE(MirrorState::searching(), MirrorState::searching());
        QVERIFY(!(MirrorState::searching() == MirrorState::permissionDenied()));
        QVERIFY(!(MirrorState::failed("X") == MirrorState::deviceBusy("X")));
    }

    void screenshotErrorDescriptions()
    {
        QCOMPARE(errorDescription(ScreenshotError::noFrame),
                 QStringLiteral("L’image de l’iPhone n’est pas encore prête."));
        QCOMPARE(errorDescription(ScreenshotError::encodingFailed),
                 QStringLiteral("La capture n’a pas pu être créée."));
    }
};

QTEST_GUILESS_MAIN(CaptureModelTest)
#include "tst_capturemodel.moc"
