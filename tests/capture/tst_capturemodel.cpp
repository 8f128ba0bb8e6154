/*
 * Checks the decisions behind capturing on plain values, without devices or GStreamer: which
 * device is best, what an attempt should do about it, when two states are equal, and that states
 * are handed on in the order they are remembered. The tests of choosing and deciding read rows
 * from data tables, where an empty id stands for no device. The rows use descriptors built by
 * device(), so a new case is usually just a new row.
 */
#include "capture/CaptureDeviceSelector.h"
#include "capture/ConnectionDecision.h"
#include "capture/MirrorState.h"
#include "capture/MirrorStatePublisher.h"
#include "capture/ScreenshotError.h"

#include <QTest>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using Devices = std::vector<CaptureDeviceDescriptor>;
using Action = ConnectionDecision::Action;
// The data tables store their values as QVariant, which needs these types known to the meta-type
// system.
Q_DECLARE_METATYPE(Devices)
Q_DECLARE_METATYPE(MirrorState)
Q_DECLARE_METATYPE(Action)

char* toString(const MirrorState& state)
{
    return QTest::toString(describe(state));
}

namespace {

// The flags come in another order than in the descriptor: busy, connected, suspended here, but
// connected, suspended, busy there. All are bool, so the compiler would not notice a swap.
// device("a", "A", true) is busy and connected; device("a", "A", false, true, true) is connected
// and suspended but not busy.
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
        // "A" is disconnected and "B" suspended. Neither is busy, yet there is nothing to choose.
        QTest::newRow("only disconnected or suspended")
            << Devices{device("a", "A", false, false), device("b", "B", false, true, true)}
            << QString();
        // 9 is less than 12 as a number, though not as text; it is also listed second, so its
        // place in the list does not help it.
        QTest::newRow("digit runs by value")
            << Devices{device("12", "iPhone 12"), device("9", "iPhone 9")} << QStringLiteral("9");
        QTest::newRow("letters without case")
            << Devices{device("b", "iphone B"), device("a", "iPhone a")} << QStringLiteral("a");
        // "A" orders first, but a free device goes before a busy one whatever their names.
        QTest::newRow("free before busy")
            << Devices{device("a", "A", true), device("z", "Z")} << QStringLiteral("z");
        // A busy device is still returned when there is no free one, so that the caller can report
        // it by name.
        QTest::newRow("only busy: first by name")
            << Devices{device("c", "C", true), device("b", "B", true)} << QStringLiteral("b");
        QTest::newRow("same names: listed first")
            << Devices{device("first", "iPhone"), device("second", "iPhone")}
            << QStringLiteral("first");
        QTest::newRow("same names differing in case: listed first")
            << Devices{device("first", "IPHONE"), device("second", "iphone")}
            << QStringLiteral("first");
        // "A" is free and orders first, but it is suspended, so even the busy "B" is preferred.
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
        // No choice becomes an empty string, which is what the rows without an expected device
        // hold.
        QCOMPARE(best ? best->id : QString(), expectedId);
        if (best) // a copy of the input element, all fields
            QVERIFY(std::find(devices.begin(), devices.end(), *best) != devices.end());
    }

    void nameOrderIgnoresTheUsersLocale()
    {
        // The process locale must not turn numeric ordering off.
        const QLocale saved;
        // The default locale belongs to the process. It is put back before the comparison, because
        // a failing QCOMPARE returns at once and would leave the C locale to later tests.
        QLocale::setDefault(QLocale::c());
        // "iPhone 9" and "iphone 9" are equal without case, so the one listed first wins, and both
        // go before 12. Comparing as text would have chosen "12".
        const auto best = CaptureDeviceSelector::best(
            {device("12", "iPhone 12"), device("9", "iPhone 9"), device("i", "iphone 9")});
        QLocale::setDefault(saved);
        QCOMPARE(best->id, QStringLiteral("9"));
    }

    void decision_data()
    {
        QTest::addColumn<Devices>("devices");
        QTest::addColumn<QString>("held"); // empty: nothing held
        QTest::addColumn<bool>("isRunning");
        QTest::addColumn<MirrorState>("lastPublished");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("deviceId"); // empty: none

        const MirrorState mirroringA = MirrorState::mirroring("A");
        QTest::newRow("nothing listed") << Devices{} << QString() << false
                                        << MirrorState::searching() << Action::search << QString();
        // The session still counts as running, but with no device listed the answer is to search.
        QTest::newRow("held device gone")
            << Devices{} << "a" << true << mirroringA << Action::search << QString();
        QTest::newRow("only suspended") << Devices{device("a", "A", false, true, true)} << "a"
                                        << false << mirroringA << Action::search << QString();
        QTest::newRow("new device") << Devices{device("a", "A")} << QString() << false
                                    << MirrorState::searching() << Action::connect << "a";
        // Keeping needs all three: the best device is the one held, the session runs, and
        // mirroring it was the last thing published. The following rows each change one of these.
        QTest::newRow("steady") << Devices{device("a", "A")} << "a" << true << mirroringA
                                << Action::keep << "a";
        // The connection is fine but the user was last told something else, so the state is said
        // again without connecting anew.
        QTest::newRow("steady, but searching was said since")
            << Devices{device("a", "A")} << "a" << true << MirrorState::searching()
            << Action::announceMirroring << "a";
        QTest::newRow("steady, but another device's failure was said since")
            << Devices{device("a", "A")} << "a" << true << MirrorState::failed("x")
            << Action::announceMirroring << "a";
        QTest::newRow("held but stopped: connect again")
            << Devices{device("a", "A")} << "a" << false << MirrorState::failed("x")
            << Action::connect << "a";
        // Mirroring "B" works, yet "A" is free and orders first, so even a running session is
        // given up for it.
        QTest::newRow("a device that orders first: switch")
            << Devices{device("b", "B"), device("a", "A")} << "b" << true
            << MirrorState::mirroring("B") << Action::connect << "a";
        QTest::newRow("held device busy, another free: switch")
            << Devices{device("a", "A", true), device("b", "B")} << "a" << true << mirroringA
            << Action::connect << "b";
        QTest::newRow("best busy") << Devices{device("a", "A", true)} << QString() << false
                                   << MirrorState::searching() << Action::reportBusy << "a";
        // The phone held is the only one and is now used elsewhere: it is reported as busy, not
        // connected again.
        QTest::newRow("held device turned busy: stop and say so")
            << Devices{device("a", "A", true)} << "a" << false << mirroringA << Action::reportBusy
            << "a";
    }
    void decision()
    {
        QFETCH(Devices, devices);
        QFETCH(QString, held);
        QFETCH(bool, isRunning);
        QFETCH(MirrorState, lastPublished);
        QFETCH(Action, action);
        QFETCH(QString, deviceId);
        const ConnectionDecision decision =
            decideConnection(devices, held, isRunning, lastPublished);
        // Compared as int so that a mismatch prints the two values.
        QCOMPARE(int(decision.action), int(action));
        // When the action is to search, the device is left with an empty id, as the rows expect.
        QCOMPARE(decision.device.id, deviceId);
    }

    void mirrorStateEquality()
    {
        // Equality takes both the kind and the text: a difference in either one makes two states
        // differ, and states without a text differ by kind alone.
        QCOMPARE(MirrorState::connecting("X"), MirrorState::connecting("X"));
        QVERIFY(!(MirrorState::connecting("X") == MirrorState::connecting("Y")));
        QVERIFY(!(MirrorState::connecting("X") == MirrorState::mirroring("X")));
        QCOMPARE(MirrorState::searching(), MirrorState::searching());
        QVERIFY(!(MirrorState::searching() == MirrorState::permissionDenied()));
        QVERIFY(!(MirrorState::failed("X") == MirrorState::deviceBusy("X")));
    }

    // One thread is still handing its state on (the main queue is slow to take it) when another
    // publishes: the state remembered must be the one handed on last.
    void publisherHandsOnInTheOrderItRemembers()
    {
        // Guards `posted`, since the handler runs on whichever thread publishes.
        std::mutex postedMutex;
        QList<MirrorState> posted;
        // Tells the main thread that the first publication is inside the handler. Without it the
        // second might come first and the test would prove nothing. A promise can be fulfilled
        // just once, so `searching` must be published once.
        std::promise<void> firstIsPosting;
        MirrorStatePublisher publisher([&](const MirrorState& state, const auto&) {
            if (state == MirrorState::searching()) {
                firstIsPosting.set_value();
                // Sleeps before taking postedMutex. Holding it here would make the second handler
                // wait its turn and hide a publisher that lets it overtake; as it is, such a
                // publisher would append `mirroring` first and still remember it as the last.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            std::lock_guard lock(postedMutex);
            posted << state;
        });
        std::thread first([&] { publisher.publish(MirrorState::searching()); });
        firstIsPosting.get_future().wait();
        publisher.publish(MirrorState::mirroring("iPhone"));
        first.join();
        // After the join both handlers have returned, so the list is complete and can be read
        // without the lock.
        QCOMPARE(posted.size(), 2);
        QCOMPARE(publisher.lastPublished(), posted.last());
    }

    void screenshotErrorDescriptions()
    {
        // These texts are shown to the user, so they are compared word for word, including the
        // typographic apostrophes.
        QCOMPARE(errorDescription(ScreenshotError::noFrame),
                 QStringLiteral("L’image de l’iPhone n’est pas encore prête."));
        QCOMPARE(errorDescription(ScreenshotError::encodingFailed),
                 QStringLiteral("La capture n’a pas pu être créée."));
    }
};

QTEST_GUILESS_MAIN(CaptureModelTest)
#include "tst_capturemodel.moc"
