// The devices a provider removes and adds after a rescan.

#include "platform/DeviceListChanges.h"

#include <QTest>

using Listing = std::map<std::string, int>;
using Ids = std::vector<std::string>;

// The aliases matter here: the comma in std::map<std::string, int> would split the macro's
// argument in two.
Q_DECLARE_METATYPE(Listing)
Q_DECLARE_METATYPE(DeviceListChanges)

class TestDeviceListChanges : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void changes_data()
    {
        QTest::addColumn<Listing>("listed");
        QTest::addColumn<Listing>("present");
        QTest::addColumn<DeviceListChanges>("expected");

        QTest::newRow("nothing either side") << Listing{} << Listing{} << DeviceListChanges{};
        // Listed as b then a, but a std::map iterates by key, so the expected ids are a, b:
        // results come in ascending order, not insertion order.
        QTest::newRow("first scan")
            << Listing{} << Listing{{"b", 1}, {"a", 1}} << DeviceListChanges{{}, Ids{"a", "b"}};
        QTest::newRow("all gone") << Listing{{"a", 1}, {"b", 1}} << Listing{}
                                  << DeviceListChanges{Ids{"a", "b"}, {}};
        QTest::newRow("unchanged")
            << Listing{{"a", 1}, {"b", 2}} << Listing{{"a", 1}, {"b", 2}} << DeviceListChanges{};
        QTest::newRow("one replaced by another")
            << Listing{{"a", 1}, {"b", 1}} << Listing{{"b", 1}, {"c", 1}}
            << DeviceListChanges{Ids{"a"}, Ids{"c"}};
        // A changed value counts as a removal plus an addition under the same id. Here a goes from
        // 1 to 2 and lands in both lists, while b stays at 1 and lands in neither.
        QTest::newRow("changed listing is listed anew")
            << Listing{{"a", 1}, {"b", 1}} << Listing{{"a", 2}, {"b", 1}}
            << DeviceListChanges{Ids{"a"}, Ids{"a"}};
    }

    void changes()
    {
        QFETCH(Listing, listed);
        QFETCH(Listing, present);
        QFETCH(DeviceListChanges, expected);
        const DeviceListChanges changes = deviceListChanges(listed, present);
        QCOMPARE(changes.removed, expected.removed);
        QCOMPARE(changes.added, expected.added);
    }

    void presenceOnlyIgnoresListings()
    {
        // A provider that lists a device for as long as it exists, whatever it says of itself.
        const std::map<std::string, int> listed{{"a", 1}, {"b", 1}};
        const std::map<std::string, QString> present{{"a", QStringLiteral("busy")},
                                                     {"c", QStringLiteral("idle")}};
        // The value types differ, int against QString, so the caller supplies the comparison.
        // Always answering true makes presence alone decide: a is on both sides and goes
        // unreported, b has vanished, c is new.
        const DeviceListChanges changes =
            deviceListChanges(listed, present, [](int, const QString&) { return true; });
        QCOMPARE(changes.removed, Ids{"b"});
        QCOMPARE(changes.added, Ids{"c"});
    }
};

QTEST_APPLESS_MAIN(TestDeviceListChanges)
#include "tst_devicelistchanges.moc"
