// The virtual phone's answers to control commands, without a phone process: what is carried
// out, what is refused and why, and what "describe" reports.

#include "devices/virtual-iphone/PhoneCommandHandler.h"
#include "devices/virtual-iphone/PhoneScene.h"
#include "protocol/ControlProtocol.h"

#include <QJsonObject>
#include <QTest>

namespace {

namespace P = ControlProtocol;

// Feeds JSON commands straight to a PhoneCommandHandler working on a PhoneScene, then checks the
// replies, the refusal texts and the state that results. Each table row is a sequence run in order
// on a fresh scene: the commands before the last must succeed, the last is judged, and a closing
// "describe" reads back the screen and text. A counter in the change callback shows how often the
// handler reported a change. A second test follows the touch count and time through the same
// "describe" reply.
QJsonObject command(QLatin1String kind, QJsonObject fields = {})
{
    fields.insert(P::kCommand, kind);
    return fields;
}

// The coordinates are raw JSON values, so that rows can also send text or numbers outside the
// accepted range.
QJsonObject touch(QLatin1String phase, QJsonValue x, QJsonValue y)
{
    return command(P::kTouch, {{P::kPhase, phase}, {P::kX, x}, {P::kY, y}});
}

// The same constant names the kind of command and the field that holds the typed string.
QJsonObject text(const QString& typed)
{
    return command(P::kText, {{P::kText, typed}});
}

// A tap at the centre of an app's icon, as the control-bridge sends it.
QList<QJsonObject> tapOnApp(int appIndex)
{
    // The scene must have the size used in the tests, or the normalized position could miss the
    // icon there.
    const QPoint at = PhoneScene(QSize(390, 844)).normalizedIconCenter(appIndex);
    return {touch(P::kDown, at.x(), at.y()), touch(P::kMove, at.x(), at.y()),
            touch(P::kUp, at.x(), at.y())};
}

} // namespace

class PhoneCommandHandlerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commands_data()
    {
        QTest::addColumn<bool>("isLocked");
        QTest::addColumn<QList<QJsonObject>>("commands"); // all but the last are carried out
        QTest::addColumn<QString>("refusal");             // of the last; empty when carried out
        QTest::addColumn<QString>("screen");              // "describe" afterwards
        QTest::addColumn<QString>("text");

        using Commands = QList<QJsonObject>;
        const Commands openPhotos = tapOnApp(1);
        // A row value must have exactly its column's type, so these constants become QString
        // first; plain literals are converted by QTest itself.
        const QString home = P::kHome;
        const QString app = P::kApp;
        QTest::newRow("tap on an icon opens the app") << false << openPhotos << "" << app << "";
        QTest::newRow("text goes into the open app")
            << false << openPhotos + Commands{text("bonjour")} << "" << app << "bonjour";
        // The row types "ab", then one key press leaves "a".
        QTest::newRow("backspace removes a letter")
            << false << openPhotos + Commands{text("ab"), command(P::kKey, {{P::kUsage, 42}})} << ""
            << app << "a";
        QTest::newRow("home button leaves the app")
            << false << openPhotos + Commands{command(P::kButton, {{P::kName, P::kHome}})} << ""
            << home << "";
        QTest::newRow("touch without a position")
            << false << Commands{command(P::kTouch, {{P::kPhase, P::kDown}})}
            << "Position de contact invalide." << home << "";
        // One bad coordinate is enough: y is valid here, x is not.
        QTest::newRow("touch beyond the screen") << false << Commands{touch(P::kDown, 65536, 0)}
                                                 << "Position de contact invalide." << home << "";
        // A string that reads as a number is still refused, not converted.
        QTest::newRow("touch with a text position")
            << false << Commands{touch(P::kDown, QStringLiteral("1"), 0)}
            << "Position de contact invalide." << home << "";
        QTest::newRow("text with no app open")
            << false << Commands{text("x")}
            << "Aucun champ de texte n’est ouvert : ouvrez d’abord une app." << home << "";
        QTest::newRow("key without a usage")
            << false << Commands{command(P::kKey, {{P::kUsage, QStringLiteral("a")}})}
            << "Touche invalide." << home << "";
        QTest::newRow("unknown button")
            << false << Commands{command(P::kButton, {{P::kName, QStringLiteral("power")}})}
            << "Bouton inconnu : « power »." << home << "";
        QTest::newRow("unknown command") << false << Commands{command(QLatin1String("fly"))}
                                         << "Commande inconnue : « fly »." << home << "";
        // Sends just the touch-down of the tap, so that the refused command is also the last one.
        QTest::newRow("locked phone refuses touches")
            << true << Commands{openPhotos.first()} << "L’iPhone est verrouillé."
            << QString(P::kLocked) << "";
    }

    void commands()
    {
        QFETCH(bool, isLocked);
        QFETCH(QList<QJsonObject>, commands);
        QFETCH(QString, refusal);
        QFETCH(QString, screen);
        QFETCH(QString, text);

        PhoneScene scene(QSize(390, 844), isLocked);
        int changes = 0;
        PhoneCommandHandler handler(scene, [&changes] { ++changes; });
        for (qsizetype i = 0; i < commands.size(); ++i) {
            QString why;
            const std::optional<QJsonObject> reply = handler.handle(commands.at(i), why);
            if (i + 1 < commands.size()) {
                // With a tap and a text there are four commands: the first three must get a reply,
                // and the fourth is compared with the row.
                QVERIFY2(reply, qPrintable(why));
                continue;
            }
            // The string is new for each command, so a command that is carried out must leave it
            // empty.
            QCOMPARE(why, refusal);
            QCOMPARE(reply.has_value(), refusal.isEmpty());
        }
        // Every command may change the picture, refused ones too (a touch circle ends).
        QCOMPARE(changes, commands.size());

        QString why;
        const std::optional<QJsonObject> state = handler.handle(command(P::kDescribe), why);
        QVERIFY(state);
        QCOMPARE(changes, commands.size()); // describing changes nothing
        QCOMPARE(state->value(P::kScreen).toString(), screen);
        QCOMPARE(state->value(P::kText).toString(), text);
        // The app field is present exactly when an app is on screen, so its absence is checked
        // too.
        QCOMPARE(state->contains(P::kApp), screen == P::kApp);
    }

    // Benchmarks and tests time touches through "describe": every touch counts, refused or not.
    void describeCountsTouches()
    {
        PhoneScene scene(QSize(390, 844));
        // No change callback is given, and the touches below must still be handled.
        PhoneCommandHandler handler(scene, {});
        QString why;
        const auto describe = [&] { return *handler.handle(command(P::kDescribe), why); };
        QCOMPARE(describe().value(P::kTouches).toInteger(), 0);
        QCOMPARE(describe().value(P::kLastTouchNs).toInteger(), 0);
        // A tap is three touches; the extra lift with no finger down makes four.
        for (const QJsonObject& touched : tapOnApp(0) + QList<QJsonObject>{touch(P::kUp, 0, 0)})
            handler.handle(touched, why);
        const QJsonObject state = describe();
        QCOMPARE(state.value(P::kTouches).toInteger(), 4);
        QVERIFY(state.value(P::kLastTouchNs).toInteger() > 0);
        // The app opened by the tap is still shown after the stray lift.
        QCOMPARE(state.value(P::kApp).toString(), PhoneScene::apps().at(0).name);
    }
};

// Runs without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(PhoneCommandHandlerTest)
#include "tst_phonecommandhandler.moc"
