// The control-bridge driving a real iPhone's WebDriverAgent, here fake_wda_phone.py: reached
// through a fake usbmuxd or at a network address; the session, touches, text, keys and Home as
// WDA receives them; and what the user reads when WDA refuses, stalls, answers badly or the
// phone is unplugged. Also: the environment picks the phone among virtual ones and a USB one.

#include "tests/devices/control-bridge/BridgeProcess.h"
#include "tests/devices/control-bridge/FakeWdaPhone.h"
#include "tests/support/PhoneDescription.h"
#include "tests/support/PhoneProcess.h"

#include "devices/virtual-iphone/PhoneScene.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QLocalSocket>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Here x and y are positions on a scale of about 65535 for the full width or height, not pixels or
// points. On the 390 × 844 screen used below, 32768 becomes 195 across and 422 down.
QJsonObject touch(const QString& phase, int x, int y)
{
    return {{QStringLiteral("command"), QStringLiteral("touch")},
            {QStringLiteral("phase"), phase},
            {QStringLiteral("x"), x},
            {QStringLiteral("y"), y}};
}

// The usage is sent as given and the modifiers are always an empty list, so a test built on this
// helper covers plain key presses, not combinations.
QJsonObject key(int usage)
{
    return {{QStringLiteral("command"), QStringLiteral("key")},
            {QStringLiteral("usage"), usage},
            {QStringLiteral("modifiers"), QJsonArray()}};
}

QJsonObject text(const QString& value)
{
    return {{QStringLiteral("command"), QStringLiteral("text")}, {QStringLiteral("text"), value}};
}

QJsonObject home()
{
    return {{QStringLiteral("command"), QStringLiteral("button")},
            {QStringLiteral("name"), QStringLiteral("home")}};
}

// The one finger's actions of a W3C actions request.
QJsonArray fingerActions(const QJsonObject& request)
{
    // The outer "actions" array holds one entry per input source, and the inner one holds the
    // steps of that source. A missing or wrongly typed level reads as an empty value in Qt's JSON
    // classes, so a malformed request ends up as an empty array and fails in the comparison that
    // follows.
    return request.value(QStringLiteral("body"))
        .toObject()
        .value(QStringLiteral("actions"))
        .toArray()
        .first()
        .toObject()
        .value(QStringLiteral("actions"))
        .toArray();
}

// The list keeps one entry per action, in order. An action without a "type" adds an empty string
// instead of being dropped, so positions here match positions in the array.
QStringList actionTypes(const QJsonArray& actions)
{
    QStringList types;
    for (const QJsonValue action : actions)
        types.append(action.toObject().value(QStringLiteral("type")).toString());
    return types;
}

} // namespace

// Each test builds the same chain: a fake phone, faults set on it through control(), an
// environment naming the phone, then a bridge process started with that environment. Commands go
// in with send(), and the results are read from two sides: the events the bridge reports and the
// requests the phone recorded. The fake must be listening, and start-up faults set, before the
// bridge starts, because the bridge connects by itself. The tests share only the temporary
// directory, so each one starts its own phone and bridge.
class WdaBridgeTest : public QObject
{
    Q_OBJECT

private:
    QProcessEnvironment usbEnvironment() const
    {
        // This copy of the current environment includes the XDG_RUNTIME_DIR set in initTestCase(),
        // so the bridge looks for virtual phones in the test's own directory and not in the
        // user's.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"),
                           QStringLiteral("UNIX:") + usbmuxdSocket());
        environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_ID"),
                           QLatin1String(FakeWdaPhone::kUdid));
        environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_NAME"),
                           QStringLiteral("iPhone de Léa"));
        environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_KIND"), QStringLiteral("usb-iphone"));
        return environment;
    }
    QProcessEnvironment networkEnvironment(const FakeWdaPhone& phone) const
    {
        // Starts from the USB settings to keep the same id, name and kind, and changes only the
        // route. The fake's usbmuxd address is removed so that a bridge that reaches the phone can
        // only have done so through the URL.
        QProcessEnvironment environment = usbEnvironment();
        environment.remove(QStringLiteral("USBMUXD_SOCKET_ADDRESS"));
        environment.insert(QStringLiteral("ZADEROVIVA_WDA_URL"), phone.url());
        return environment;
    }
    // The fake phone and the bridge's environment both take the path from here. They must agree,
    // or the bridge would find no usbmuxd at all.
    QString usbmuxdSocket() const { return runtime_.path() + QStringLiteral("/usbmuxd.sock"); }

private Q_SLOTS:
    void initTestCase()
    {
        // Qt Test runs this before the first test and skips the others if it fails. The variable
        // has to be set this early because usbEnvironment() copies the environment each time it is
        // called.
        QVERIFY(runtime_.isValid());
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    }

    // Through usbmuxd: a session with its waits switched off, then a tap, a drag replayed with
    // its timing and a long press, each "move" acknowledged exactly once.
    void usbPhoneTouches()
    {
        FakeWdaPhone phone(usbmuxdSocket());
        QVERIFY(phone.waitUntilListening());
        BridgeProcess bridge(usbEnvironment());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
        QCOMPARE(phone.requests(QStringLiteral("/session")).size(), 1);
        const QList<QJsonObject> settings = phone.requests(QStringLiteral("/appium/settings"));
        QCOMPARE(settings.size(), 1);
        // Reading with a default of -1 makes a missing or non-numeric setting fail the check,
        // where a plain toInt() would give 0 and pass.
        const QJsonObject waits =
            settings.first()["body"].toObject()[QStringLiteral("settings")].toObject();
        QCOMPARE(waits[QStringLiteral("animationCoolOffTimeout")].toInt(-1), 0);
        QCOMPARE(waits[QStringLiteral("waitForIdleTimeout")].toInt(-1), 0);

        // A tap in the middle of the 390 × 844 points screen.
        int moves = 0;
        bridge.send(touch(QStringLiteral("down"), 32768, 32768));
        bridge.send(touch(QStringLiteral("move"), 32768, 32768));
        ++moves;
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), moves, 10000);
        // The gesture reaches the phone as a single request after "up", which is why the wait for
        // "/actions" comes after this line while the move was already acknowledged before it.
        bridge.send(touch(QStringLiteral("up"), 32768, 32768));
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/actions")).size(), 1, 10000);
        QJsonArray tap = fingerActions(phone.requests(QStringLiteral("/actions")).last());
        QCOMPARE(actionTypes(tap),
                 (QStringList{"pointerMove", "pointerDown", "pause", "pointerUp"}));
        // The middle of the screen in points: 32768 / 65535 × 390 is about 195, and 32768 / 65535
        // × 844 is about 422. Rounding absorbs the small excess over one half.
        QCOMPARE(qRound(tap[0].toObject()[QStringLiteral("x")].toDouble()), 195);
        QCOMPARE(qRound(tap[0].toObject()[QStringLiteral("y")].toDouble()), 422);
        // The pause between press and release carries the time the finger stayed down. A tap has
        // to remain short, in contrast to the long press further down, which must keep at least
        // 750 ms.
        QVERIFY(tap[2].toObject()[QStringLiteral("duration")].toInt() < 500);

        // A drag: right along a line, then down; the replay keeps the corner and the time.
        QElapsedTimer clock;
        clock.start();
        bridge.send(touch(QStringLiteral("down"), 10000, 10000));
        // The first five moves go right, x from 14000 to 30000 with y at 10000. The last five go
        // down, y from 14000 to 30000 with x at 30000. The turn is at i = 5, at (30000, 10000),
        // and the waits make the whole drag last at least 300 ms.
        for (int i = 1; i <= 10; ++i) {
            QTest::qWait(30);
            const int x = i <= 5 ? 10000 + i * 4000 : 30000;
            const int y = i <= 5 ? 10000 : 10000 + (i - 5) * 4000;
            bridge.send(touch(QStringLiteral("move"), x, y));
            ++moves;
        }
        const qint64 dragMs = clock.elapsed();
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), moves, 10000);
        // Taken after every move was acknowledged, just before "up" is sent. dragMs stops at the
        // last move sent, so the two values bracket the moment the finger is really released, even
        // when the bridge lags behind.
        const qint64 releaseMs = clock.elapsed();
        bridge.send(touch(QStringLiteral("up"), 30000, 30000));
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/actions")).size(), 2, 10000);
        const QJsonArray drag = fingerActions(phone.requests(QStringLiteral("/actions")).last());
        QCOMPARE(actionTypes(drag).first(2), (QStringList{"pointerMove", "pointerDown"}));
        QCOMPARE(actionTypes(drag).last(), QStringLiteral("pointerUp"));
        qint64 replayMs = 0;
        bool passesTheCorner = false;
        // Starts after the initial pointerMove and pointerDown and stops before the final
        // pointerUp, so only the moves of the drag itself are summed and searched.
        for (qsizetype i = 2; i + 1 < drag.size(); ++i) {
            const QJsonObject move = drag[i].toObject();
            QCOMPARE(move[QStringLiteral("type")].toString(), QStringLiteral("pointerMove"));
            replayMs += move[QStringLiteral("duration")].toInt();
            // The corner (30000, 10000) in points is 30000 / 65535 × 390 ≈ 178.5 and 10000 / 65535
            // × 844 ≈ 128.8. One of the replayed moves must fall within a point of it; a replay
            // that cut straight from start to end would miss it.
            passesTheCorner =
                passesTheCorner || (qAbs(move[QStringLiteral("x")].toDouble() - 178.5) < 1 &&
                                    qAbs(move[QStringLiteral("y")].toDouble() - 128.8) < 1);
        }
        QVERIFY2(passesTheCorner, qPrintable(QJsonDocument(drag).toJson()));
        // The three steps taken off are the opening pointerMove, the pointerDown and the
        // pointerUp. Ten moves were sent, so fewer than ten must be left, while the corner checked
        // above has to survive the thinning.
        QVERIFY2(drag.size() - 3 < 10, "the straight runs are thinned");
        // From press to release as the bridge received them; a loaded machine may delay either.
        QVERIFY2(replayMs >= dragMs / 2 && replayMs <= releaseMs + 500,
                 qPrintable(QStringLiteral("replayed in %1 ms, dragged in %2 ms, released at %3 ms")
                                .arg(replayMs)
                                .arg(dragMs)
                                .arg(releaseMs)));

        // A press held still: a long press.
        bridge.send(touch(QStringLiteral("down"), 20000, 50000));
        bridge.send(touch(QStringLiteral("move"), 20000, 50000));
        ++moves;
        // The finger does not move during this wait, so the time must come back as a pause. The
        // check below allows 50 ms less than the 800 ms waited.
        QTest::qWait(800);
        bridge.send(touch(QStringLiteral("up"), 20000, 50000));
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/actions")).size(), 3, 10000);
        const QJsonArray press = fingerActions(phone.requests(QStringLiteral("/actions")).last());
        QCOMPARE(actionTypes(press),
                 (QStringList{"pointerMove", "pointerDown", "pause", "pointerUp"}));
        QVERIFY(press[2].toObject()[QStringLiteral("duration")].toInt() >= 750);

        // Twelve in all: one for the tap, ten for the drag and one for the long press. Checked at
        // the end so that an extra acknowledgement from any gesture is caught.
        QCOMPARE(bridge.count(QStringLiteral("touchAck")), moves);
        QCOMPARE(bridge.count(QStringLiteral("commandError")), 0);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
    }

    // At a network address: text by grapheme, the keys, Home, and refusals reported.
    void networkPhoneTextKeysAndHome()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        // Only usage 80 is refused, and it is set before the bridge starts. The keys sent first
        // avoid it, so the same phone can show both accepted and refused keys.
        QVERIFY(phone.control({{QStringLiteral("refuse_hid"), QJsonArray{80}}}));
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);

        // The last two characters are each made of two code points, a thumb with a skin tone and a
        // pair of flag letters. The ten entries expected below show that such a character is kept
        // whole, where a split by code point or by QChar would break it apart.
        bridge.send(text(QStringLiteral("Déjà vu 👍🏽🇫🇷")));
        // These four have a text equivalent and travel as typed characters: 40 as "\n", 43 as
        // "\t", 42 as "\b" and 41 as "\x1b". The three in the next loop have none and go out as
        // HID events.
        for (const int usage : {40, 43, 42, 41})
            bridge.send(key(usage));
        for (const int usage : {79, 81, 82})
            bridge.send(key(usage));
        bridge.send(home());
        // Home was sent last, so its arrival means the commands before it have been handled. The
        // counts that follow can then be compared at once, without waiting again.
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/wda/homescreen")).size(), 1,
                                  10000);
        const QList<QJsonObject> typed = phone.requests(QStringLiteral("/wda/keys"));
        // One request for the whole text and one for each of the four keys, in the order they were
        // sent. That is why entry 0 is the text and key i is found at i + 1.
        QCOMPARE(typed.size(), 5);
        QStringList characters;
        for (const QJsonValue c : typed[0]["body"].toObject()[QStringLiteral("value")].toArray())
            characters.append(c.toString());
        QCOMPARE(characters,
                 (QStringList{"D", "é", "j", "à", " ", "v", "u", " ", "👍🏽", "🇫🇷"}));
        QVERIFY(typed[0]["body"].toObject()[QStringLiteral("frequency")].toInt() > 0);
        const QStringList keyTexts{"\n", "\t", "\b", "\x1b"};
        // Each key must arrive alone in its own request, as a list of exactly one character.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(typed[i + 1]["body"].toObject()[QStringLiteral("value")].toArray(),
                     QJsonArray{keyTexts[i]});
        const QList<QJsonObject> hid = phone.requests(QStringLiteral("/wda/performIoHidEvent"));
        QCOMPARE(hid.size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QJsonObject event = hid[i]["body"].toObject();
            QCOMPARE(event[QStringLiteral("page")].toInt(), 7);
            QCOMPARE(event[QStringLiteral("usage")].toInt(), (QList<int>{79, 81, 82})[i]);
            QVERIFY(event[QStringLiteral("duration")].toDouble() > 0);
        }
        QCOMPARE(bridge.count(QStringLiteral("commandError")), 0);

        // Refusals: by WDA (its reason), and keys it has no way to press.
        bridge.send(key(80));
        // Looking for the usage in the message shows that WDA's own reason is passed on to the
        // user, not replaced by a general one.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 1, 10000);
        QVERIFY2(bridge.lastMessage(QStringLiteral("commandError")).contains(QStringLiteral("80")),
                 qPrintable(bridge.lastMessage(QStringLiteral("commandError"))));
        bridge.send(key(4));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 2, 10000);
        // Four requests are the three accepted keys and the refused 80. Usage 4 is not among them,
        // so the bridge reported that error by itself, without asking the phone.
        QCOMPARE(phone.requests(QStringLiteral("/wda/performIoHidEvent")).size(), 4);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
        QCOMPARE(phone.requests(QStringLiteral("/session")).size(), 1); // one session throughout
        QSet<int> connections;
        // Every recorded request carries the "peer" it came in on. Collected in a set, equal
        // values count once, so a size of 1 means no request used another connection.
        for (const QJsonObject& request : phone.requests())
            connections.insert(request[QStringLiteral("peer")].toInt());
        QCOMPARE(connections.size(), 1); // and one connection, kept alive
    }

    // WDA restarted and forgot the session: a new one, and the tap still lands.
    void forgottenSessionIsOpenedAgain()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        // Done only after "ready", when the first session is already in use, so the bridge learns
        // of the loss from the answer to the tap.
        QVERIFY(phone.control({{QStringLiteral("forget_session"), true}}));
        bridge.send(touch(QStringLiteral("down"), 100, 100));
        bridge.send(touch(QStringLiteral("up"), 100, 100));
        // The new id in the path shows that the tap was sent again under the second session. No
        // error or failure may be reported on the way, so the user notices nothing.
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/session-2/actions")).size(), 1,
                                  10000);
        QCOMPARE(phone.requests(QStringLiteral("/session")).size(), 2);
        QCOMPARE(bridge.count(QStringLiteral("commandError")), 0);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
    }

    // Bad answers: too large (refused, bounded), cut short or none at all (the phone is
    // reported lost, then reached again).
    void badAnswers()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        // Each fault is tied to one path, so opening the session still works and each command
        // below meets exactly one kind of bad answer. The faults stay set, which does not hinder
        // reconnecting because connecting uses none of these paths.
        QVERIFY(phone.control({{QStringLiteral("huge"), QStringLiteral("/wda/keys")}}));
        QVERIFY(phone.control({{QStringLiteral("truncate"), QStringLiteral("/wda/homescreen")}}));
        QVERIFY(phone.control({{QStringLiteral("hang"), QStringLiteral("/actions")}}));
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);

        bridge.send(text(QStringLiteral("a")));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 1, 10000);
        QVERIFY2(
            bridge.lastMessage(QStringLiteral("commandError")).contains(QStringLiteral("1024 Kio")),
            qPrintable(bridge.lastMessage(QStringLiteral("commandError"))));
        // An oversized answer costs only the command that caused it. The phone still counts as
        // connected, unlike in the two cases that follow.
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);

        bridge.send(home());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("failed")), 1, 10000);
        QVERIFY2(
            bridge.lastMessage(QStringLiteral("failed")).contains(QStringLiteral("interrompue")),
            qPrintable(bridge.lastMessage(QStringLiteral("failed"))));
        // The second "ready" comes without any command being sent: the bridge reconnects by
        // itself. Waiting for it also makes sure that the tap below is not sent to a phone still
        // reported lost.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 2, 10000);

        QElapsedTimer clock;
        clock.start();
        bridge.send(touch(QStringLiteral("down"), 100, 100));
        bridge.send(touch(QStringLiteral("up"), 100, 100));
        // The limit must be longer than the bridge's own time-out, which the check below requires
        // to be at least 4 seconds from the moment the tap was sent.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("failed")), 2, 15000);
        QVERIFY2(
            bridge.lastMessage(QStringLiteral("failed")).contains(QStringLiteral("ne répond plus")),
            qPrintable(bridge.lastMessage(QStringLiteral("failed"))));
        QVERIFY(clock.elapsed() >= 4000); // the time-out, not an early give-up
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 3, 10000);
    }

    // Interim responses (100, 103) before every answer are skipped: each request gets its own
    // answer, none is taken for the next one's.
    void interimResponsesAreSkipped()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        QVERIFY(phone.control({{QStringLiteral("interim"), QString()}}));
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        bridge.send(text(QStringLiteral("a")));
        bridge.send(home());
        // An unknown command works as an end marker. Its error is reported after the text and Home
        // were handled, and since exactly one error is expected, neither of those two may have
        // produced one.
        bridge.send(QJsonObject{{QStringLiteral("command"), QStringLiteral("unknown")}});
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 1, 10000);
        QVERIFY2(bridge.lastMessage(QStringLiteral("commandError")).contains("unknown"),
                 qPrintable(bridge.lastMessage(QStringLiteral("commandError"))));
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
        QCOMPARE(phone.requests(QStringLiteral("/wda/homescreen")).size(), 1);
    }

    // Trailers that never end are "too large" as soon as the bound is passed, not a time-out.
    void endlessTrailersAreTooLarge()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        QVERIFY(phone.control({{QStringLiteral("endless_trailers"), QStringLiteral("/wda/keys")}}));
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        bridge.send(text(QStringLiteral("a")));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("commandError")), 1, 10000);
        QVERIFY2(
            bridge.lastMessage(QStringLiteral("commandError")).contains(QStringLiteral("1024 Kio")),
            qPrintable(bridge.lastMessage(QStringLiteral("commandError"))));
        // This is what tells the two outcomes apart: a phone that stops answering is reported with
        // "failed", as in badAnswers(), whereas passing the size bound gives only a
        // "commandError".
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
    }

    // An answer followed by bytes nobody asked for: the connection is not used again, so the
    // next request is not answered by them.
    void strayBytesCostTheConnection()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        // The extra bytes follow the answer to Home, so the text sent right after it is the
        // request that would receive them as its answer if the connection were kept.
        QVERIFY(phone.control({{QStringLiteral("stray"), QStringLiteral("/wda/homescreen")}}));
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        bridge.send(home());
        bridge.send(text(QStringLiteral("a")));
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/wda/keys")).size(), 1, 10000);
        const int homePeer = phone.requests(QStringLiteral("/wda/homescreen"))
                                 .first()[QStringLiteral("peer")]
                                 .toInt();
        const int keysPeer =
            phone.requests(QStringLiteral("/wda/keys")).first()[QStringLiteral("peer")].toInt();
        // Different peers mean that the text went out on a new connection. Home itself succeeded,
        // so dropping the old connection must not show up as an error either.
        QVERIFY(keysPeer != homePeer);
        QCOMPARE(bridge.count(QStringLiteral("commandError")), 0);
    }

    // WDA's session id goes into request paths: anything but letters, digits and hyphens is
    // refused with a clear failure, and nothing is sent under it.
    void sessionId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("isAccepted");
        QTest::newRow("uuid") << "A1B2C3D4-E5F6-0000-1111-222233334444" << true;
        // The refused rows each break the rule with other characters: a space, dots alone, a
        // question mark with an equals sign, and a line break with a colon.
        QTest::newRow("space") << "session 1" << false;
        QTest::newRow("dot dot") << ".." << false;
        QTest::newRow("query") << "s?x=1" << false;
        QTest::newRow("line break") << "s\r\nX-Injected: 1" << false;
    }
    void sessionId()
    {
        QFETCH(QString, id);
        QFETCH(bool, isAccepted);
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        // Must be set before the bridge starts, because the session is opened while connecting.
        QVERIFY(phone.control({{QStringLiteral("session_id"), id}}));
        BridgeProcess bridge(networkEnvironment(phone));
        // For an accepted id, the request for the window size has to carry it in its path. This
        // shows that the id is used unchanged, not just tolerated.
        if (isAccepted) {
            QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
            QCOMPARE(
                phone.requests(QStringLiteral("/") + id + QStringLiteral("/window/size")).size(),
                1);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(bridge.eventNames(), (QStringList{"connecting", "failed"}),
                                  20000);
        QVERIFY2(bridge.lastMessage(QStringLiteral("failed"))
                     .contains(QStringLiteral("identifiant de session invalide")),
                 qPrintable(bridge.lastMessage(QStringLiteral("failed"))));
        // The window size is asked for under the session id, as the accepted row shows. No such
        // request means that the bridge stopped as soon as it had read the id.
        QCOMPARE(phone.requests(QStringLiteral("/window/size")).size(), 0);
    }

    // Network WDA is plain HTTP: a warning when the address is not this computer's.
    void networkAddressWarning_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("warns");
        // No fake phone is needed for these rows: the test ends the bridge as soon as it starts
        // connecting, so it does not matter whether anything answers at the address.
        QTest::newRow("loopback") << "http://127.0.0.1:1" << false;
        QTest::newRow("localhost") << "http://localhost:1" << false;
        QTest::newRow("another computer") << "http://192.0.2.1:8100" << true;
    }
    void networkAddressWarning()
    {
        QFETCH(QString, url);
        QFETCH(bool, warns);
        QProcessEnvironment environment = usbEnvironment();
        environment.insert(QStringLiteral("ZADEROVIVA_WDA_URL"), url);
        BridgeProcess bridge(environment);
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("connecting")), 1, 10000);
        bridge.process().terminate();
        // Standard error is read only once the process has ended, so a warning cannot still be on
        // its way when the rows without one check that it is absent.
        QVERIFY(bridge.process().waitForFinished(10000));
        // Joins what was already collected with what is still unread in the process, so the
        // warning is found in either part.
        const QString errors =
            bridge.errors() + QString::fromUtf8(bridge.process().readAllStandardError());
        QCOMPARE(errors.contains(QStringLiteral("plain HTTP")), warns);
    }

    // WDA stalls on a tap: the termination signal still ends the bridge at once.
    void endsOnTerminationWhileWdaStalls()
    {
        FakeWdaPhone phone;
        QVERIFY(phone.waitUntilListening());
        QVERIFY(phone.control({{QStringLiteral("hang"), QStringLiteral("/actions")}}));
        BridgeProcess bridge(networkEnvironment(phone));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        bridge.send(touch(QStringLiteral("down"), 100, 100));
        bridge.send(touch(QStringLiteral("up"), 100, 100));
        // Waits until the phone has received the tap. From then on the bridge is waiting for an
        // answer that does not come, which is the state the signal has to interrupt.
        QTRY_COMPARE_WITH_TIMEOUT(phone.requests(QStringLiteral("/actions")).size(), 1, 10000);
        QElapsedTimer clock;
        clock.start();
        bridge.process().terminate();
        QVERIFY(bridge.process().waitForFinished(10000));
        // Two seconds is well under the time-out of at least 4 seconds seen in badAnswers(), so
        // ending within it means that the signal, and not the time-out, stopped the wait.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(bridge.process().exitCode(), 0);
        QCOMPARE(bridge.count(QStringLiteral("failed")), 0);
    }

    // Unplugged while the finger is down: every move still acknowledged once, and the user told.
    void unpluggedMidGesture()
    {
        FakeWdaPhone phone(usbmuxdSocket());
        QVERIFY(phone.waitUntilListening());
        BridgeProcess bridge(usbEnvironment());
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
        bridge.send(touch(QStringLiteral("down"), 1000, 1000));
        bridge.send(touch(QStringLiteral("move"), 2000, 1000));
        bridge.send(touch(QStringLiteral("move"), 3000, 1000));
        // The first two moves are settled before the phone goes away, so the two acknowledgements
        // still to come belong to the moves sent after unplugging.
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), 2, 10000);
        QVERIFY(phone.control({{QStringLiteral("unplug"), true}}));
        bridge.send(touch(QStringLiteral("move"), 4000, 1000));
        bridge.send(touch(QStringLiteral("move"), 5000, 1000));
        bridge.send(touch(QStringLiteral("up"), 5000, 1000));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("failed")), 1, 10000);
        QVERIFY2(bridge.lastMessage(QStringLiteral("failed"))
                     .contains(QStringLiteral("« iPhone de Léa » n’est pas visible en USB")),
                 qPrintable(bridge.lastMessage(QStringLiteral("failed"))));
        QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("touchAck")), 4, 10000);
        // Leaves time for a doubled acknowledgement to arrive. Without this wait the count could
        // be right now and wrong a moment later.
        QTest::qWait(300);
        QCOMPARE(bridge.count(QStringLiteral("touchAck")), 4);
        // The gesture is dropped as a whole: the part made before the phone was unplugged must not
        // be played either.
        QCOMPARE(phone.requests(QStringLiteral("/actions")).size(), 0);
    }

    // What the user reads when WDA cannot be reached, and what to do.
    void unreachable_data()
    {
        // "how" selects the branch that unreachable() takes, and "expected" is a part of the
        // message. A new row needs its own branch there: a name matching none leaves the phone
        // reachable, so the bridge would connect and the row would fail.
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no usbmuxd") << "no-usbmuxd"
                                    << "usbmuxd ne répond pas";
        QTest::newRow("WDA not running") << "wda-down"
                                         << "WebDriverAgent ne tourne pas sur « iPhone de Léa »";
        QTest::newRow("locked") << "locked"
                                << "« iPhone de Léa » est verrouillé";
        QTest::newRow("https address") << "https"
                                       << "seul « http:// »";
        QTest::newRow("nothing at the address") << "closed-port"
                                                << "ne répond pas à l’adresse";
        // Its id is no UDID, and WebDriverAgent, though reachable, is left alone.
        QTest::newRow("capture card") << "capture-card"
                                      << "« Carte HDMI » est une carte d’acquisition";
    }
    void unreachable()
    {
        QFETCH(QString, how);
        QFETCH(QString, expected);
        FakeWdaPhone phone(usbmuxdSocket());
        QVERIFY(phone.waitUntilListening());
        // Begins with a setup that works, then each case spoils one thing, so the message can be
        // traced to that cause alone.
        QProcessEnvironment environment = usbEnvironment();
        if (how == QLatin1String("no-usbmuxd"))
            environment.insert(QStringLiteral("USBMUXD_SOCKET_ADDRESS"),
                               QStringLiteral("UNIX:") + runtime_.path() + "/none.sock");
        else if (how == QLatin1String("wda-down"))
            QVERIFY(phone.control({{QStringLiteral("wda_down"), true}}));
        else if (how == QLatin1String("locked"))
            QVERIFY(phone.control({{QStringLiteral("locked"), true}}));
        else if (how == QLatin1String("https"))
            environment.insert(QStringLiteral("ZADEROVIVA_WDA_URL"),
                               QStringLiteral("https://127.0.0.1:%1").arg(phone.port()));
        else if (how == QLatin1String("closed-port"))
            environment.insert(QStringLiteral("ZADEROVIVA_WDA_URL"),
                               QStringLiteral("http://127.0.0.1:1"));
        // The URL given here does lead to the running fake phone, so the refusal has to come from
        // the kind of device and not from a failed connection. The check at the end confirms it:
        // the phone received no request at all.
        if (how == QLatin1String("capture-card")) {
            environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_ID"),
                               QStringLiteral("v4l2:/dev/video0"));
            environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_NAME"),
                               QStringLiteral("Carte HDMI"));
            environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_KIND"),
                               QStringLiteral("capture-card"));
            environment.insert(QStringLiteral("ZADEROVIVA_WDA_URL"), phone.url());
        }
        BridgeProcess bridge(environment);
        QTRY_COMPARE_WITH_TIMEOUT(bridge.eventNames(), (QStringList{"connecting", "failed"}),
                                  10000);
        QVERIFY2(bridge.lastMessage(QStringLiteral("failed")).contains(expected),
                 qPrintable(bridge.lastMessage(QStringLiteral("failed"))));
        QTest::qWait(2500); // tried again twice meanwhile, reported once
        // The exact list also rules out a second "connecting", so the later attempts stay silent
        // as long as the result is the same.
        QCOMPARE(bridge.eventNames(), (QStringList{"connecting", "failed"}));
        if (how == QLatin1String("locked")) {
            // The bridge is still running and is sent nothing: "ready" has to follow from one of
            // its own repeated attempts.
            QVERIFY(phone.control({{QStringLiteral("locked"), false}}));
            QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);
        }
        if (how == QLatin1String("capture-card"))
            QCOMPARE(phone.requests().size(), 0);
    }

    // The application names the phone it mirrors: each of two virtual phones and a USB iPhone
    // is driven when named, whatever the order of their names.
    void environmentChoosesTheDevice()
    {
        PhoneProcess first({QStringLiteral("--name"), QStringLiteral("iPhone 1"),
                            QStringLiteral("--size"), QStringLiteral("390x844")});
        PhoneProcess second({QStringLiteral("--name"), QStringLiteral("iPhone 2"),
                             QStringLiteral("--size"), QStringLiteral("390x844")});
        FakeWdaPhone usb(usbmuxdSocket());
        QVERIFY(first.waitUntilListed());
        QVERIFY(second.waitUntilListed());
        QVERIFY(usb.waitUntilListening());

        // The result is on the same scale as the touch commands, so it can be sent as it is. Icon
        // 1 is an app on the home page, and opening it changes the reported screen from "home" to
        // "app".
        const QPoint photos = PhoneScene(QSize(390, 844)).normalizedIconCenter(1);
        const auto tapPhotos = [&](BridgeProcess& bridge) {
            for (const QString& phase :
                 {QStringLiteral("down"), QStringLiteral("move"), QStringLiteral("up")})
                bridge.send(touch(phase, photos.x(), photos.y()));
        };
        const auto screen = [](const QString& id) { return screenOf(id); };

        // The usbmuxd address stays in this environment, so the USB iPhone could be reached as
        // well. Only the kind and the id steer the bridge to a virtual phone.
        QProcessEnvironment environment = usbEnvironment();
        environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_KIND"),
                           QStringLiteral("virtual-phone"));
        // The phone that sorts second is named first on purpose: a bridge that ignored the id and
        // took the first by name would open the app on the wrong phone.
        environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_ID"), second.id());
        {
            // The block ends this bridge's lifetime before the next one is created, so two of them
            // never drive the phones at the same time.
            BridgeProcess bridge(environment);
            QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);
            tapPhotos(bridge);
            QTRY_COMPARE_WITH_TIMEOUT(screen(second.id()), QStringLiteral("app"), 10000);
            QCOMPARE(screen(first.id()), QStringLiteral("home"));
        }
        environment.insert(QStringLiteral("ZADEROVIVA_DEVICE_ID"), first.id());
        {
            BridgeProcess bridge(environment);
            QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 10000);
            tapPhotos(bridge);
            QTRY_COMPARE_WITH_TIMEOUT(screen(first.id()), QStringLiteral("app"), 10000);
        }
        // Checked before the last block, which does use the USB iPhone: so far both bridges must
        // have left it alone.
        QCOMPARE(usb.requests().size(), 0);
        {
            BridgeProcess bridge(usbEnvironment());
            QTRY_COMPARE_WITH_TIMEOUT(bridge.count(QStringLiteral("ready")), 1, 20000);
            tapPhotos(bridge);
            QTRY_COMPARE_WITH_TIMEOUT(usb.requests(QStringLiteral("/actions")).size(), 1, 10000);
        }
    }

private:
    // What a virtual phone shows, asked on its control socket.
    static QString screenOf(const QString& phoneId)
    {
        // A missing field reads as an empty string, which matches neither "home" nor "app", so a
        // waiting comparison simply tries again.
        return describePhone(phoneId).value(QStringLiteral("screen")).toString();
    }

    // Serves both as the runtime directory and as the place of the fake usbmuxd socket. It belongs
    // to the test object, so it outlives every phone and bridge created inside a test and is
    // removed at the end.
    QTemporaryDir runtime_;
};

// The class is declared in a .cpp file with Q_OBJECT, so the generated .moc file has to be
// included here, after the class, for the test to link.
QTEST_MAIN(WdaBridgeTest)
#include "tst_wdabridge.moc"
