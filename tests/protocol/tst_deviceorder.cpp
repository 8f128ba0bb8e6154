// One table of "which phone is best", run against both programs that choose: the application's
// device selector and control-bridge's choice of a phone, so that they never drive and show two
// different phones.
#include "capture/CaptureDeviceSelector.h"
#include "devices/control-bridge/BackendChoice.h"
#include "protocol/DeviceOrder.h"

#include <QTest>

namespace {

// One device of a row. Apart from the id, the name and the busy mark are all that best() varies
// between devices.
struct Entry
{
    QString name;
    bool isBusy = false;
};

// "iPhone 12, iPhone 9*" → iPhone 12 free, iPhone 9 busy.
QList<Entry> parse(const QString& text)
{
    QList<Entry> entries;
    for (QString part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // The trim comes before the test for the star, since a space after the star would hide it
        // from endsWith.
        part = part.trimmed();
        const bool busy = part.endsWith(QLatin1Char('*'));
        entries.append({busy ? part.chopped(1) : part, busy});
    }
    return entries;
}

} // namespace

class TestDeviceOrder : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void best_data()
    {
        QTest::addColumn<QString>("devices");     // in the system's order; * = busy
        QTest::addColumn<QString>("application"); // what the window mirrors
        QTest::addColumn<QString>("bridge");      // what control-bridge drives ("" = none)

        // Compared character by character, 1 comes before 9 and iPhone 12 would win; as numbers, 9
        // is less than 12.
        QTest::newRow("digits by value") << "iPhone 12, iPhone 9"
                                         << "iPhone 9"
                                         << "iPhone 9";
        QTest::newRow("letters without case") << "iphone B, iPhone a"
                                              << "iPhone a"
                                              << "iPhone a";
        // É is U+00C9 and Z is U+005A, so comparing code values would put Zoé first; French sorts
        // É with E, ahead of Z.
        QTest::newRow("accents as French orders them") << "iPhone Zoé, iPhone Élodie"
                                                       << "iPhone Élodie"
                                                       << "iPhone Élodie";
        QTest::newRow("free before busy") << "iPhone A*, iPhone B"
                                          << "iPhone B"
                                          << "iPhone B";
        // With no free device the name decides for the window, while the empty last column makes
        // best() expect Kind::None.
        QTest::newRow("all busy: shown busy, not driven") << "iPhone B*, iPhone A*"
                                                          << "iPhone A"
                                                          << "";
        // The names differ only in case, so the first listed wins; the exact comparison in best()
        // tells iPhone from iphone.
        QTest::newRow("equal names keep their order") << "iPhone, iphone"
                                                      << "iPhone"
                                                      << "iPhone";
    }

    void best()
    {
        QFETCH(QString, devices);
        QFETCH(QString, application);
        QFETCH(QString, bridge);
        const QList<Entry> entries = parse(devices);

        std::vector<CaptureDeviceDescriptor> descriptors;
        QList<VirtualPhoneDescription> phones;
        int index = 0;
        for (const Entry& entry : entries) {
            // Ids follow the position in the row, so phone-0 and phone-1 stay distinct even when
            // the names count as equal.
            const QString id = QStringLiteral("phone-%1").arg(index++);
            descriptors.push_back({id, entry.name, true, false, entry.isBusy});
            VirtualPhoneDescription phone;
            phone.id = id;
            phone.name = entry.name;
            phone.width = 390;
            phone.height = 844;
            phone.isBusy = entry.isBusy;
            phones.append(phone);
        }

        const std::optional<CaptureDeviceDescriptor> chosen =
            CaptureDeviceSelector::best(descriptors);
        // A failure returns from the function here, before the empty optional is dereferenced
        // below.
        QVERIFY(chosen);
        QCOMPARE(chosen->name, application);

        // The first three arguments are the same for every row, so the phone list alone decides
        // the outcome.
        const BackendChoice choice = chooseBackend(QString(), std::nullopt, false, phones);
        if (bridge.isEmpty()) {
            QCOMPARE(choice.kind, BackendChoice::Kind::None);
        } else {
            QCOMPARE(choice.kind, BackendChoice::Kind::VirtualPhone);
            QCOMPARE(choice.phone.name, bridge);
            // Not only the same name: the same device.
            QCOMPARE(choice.phone.id, chosen->id);
        }
    }
};

QTEST_GUILESS_MAIN(TestDeviceOrder)
#include "tst_deviceorder.moc"
