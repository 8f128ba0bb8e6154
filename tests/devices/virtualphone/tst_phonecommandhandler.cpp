// The virtual phone's answers to control commands, without a phone process: what is carried
// out, what is refused and why, and what "describe" reports.

#include "devices/virtual-iphone/PhoneCommandHandler.h"
#include "devices/virtual-iphone/PhoneScene.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// Text that is not a JSON object comes out as an empty object, so a slip in a literal below shows
// up as an unknown or incomplete command and not as a parse error.
QJsonObject object(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// A tap at the centre of an app's icon, as the control-bridge sends it.
QStringList tapOnApp(int appIndex)
{
    // This scene has the same 390 by 844 size as the ones under test, so the normalized centre
    // falls on the same icon there.
    const QPoint at = PhoneScene(QSize(390, 844)).normalizedIconCenter(appIndex);
    QStringList tap;
    // The phases must come in this order to make one tap. Each is a command of its own, so a tap
    // is three entries in a command list.
    for (const char* phase : {"down", "move", "up"})
        tap << QStringLiteral(R"({"command":"touch","phase":"%1","x":%2,"y":%3})")
                   .arg(QLatin1String(phase))
                   .arg(at.x())
                   .arg(at.y());
    return tap;
}

} // namespace

class PhoneCommandHandlerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void commands_data()
    {
        QTest::addColumn<bool>("isLocked");
        QTest::addColumn<QStringList>("commands"); // all but the last must be carried out
        QTest::addColumn<QString>("refusal");      // of the last; empty when carried out
        QTest::addColumn<QString>("screen");       // "describe" afterwards
        QTest::addColumn<QString>("text");

        // Three commands, used as the opening steps of each row that needs an app. Rows without
        // them start and stay on the home screen, or locked.
        const QStringList openPhotos = tapOnApp(1);
        // arg() returns a filled-in copy, so the template can serve several rows.
        const QString text = QStringLiteral(R"({"command":"text","text":"%1"})");
        QTest::newRow("tap on an icon opens the app") << false << openPhotos << ""
                                                      << "app"
                                                      << "";
        QTest::newRow("text goes into the open app")
            << false << openPhotos + QStringList{text.arg("bonjour")} << ""
            << "app"
            << "bonjour";
        // Five commands: three for the tap, then "ab", then the key. The first four must be
        // carried out, and only the key's outcome is compared with the refusal column.
        QTest::newRow("backspace removes a letter")
            << false
            << openPhotos +
                   QStringList{text.arg("ab"), QStringLiteral(R"({"command":"key","usage":42})")}
            << ""
            << "app"
            << "a";
        QTest::newRow("home button leaves the app")
            << false
            << openPhotos + QStringList{QStringLiteral(R"({"command":"button","name":"home"})")}
            << ""
            << "home"
            << "";
        QTest::newRow("touch without a position")
            << false << QStringList{QStringLiteral(R"({"command":"touch","phase":"down"})")}
            << "Position de contact invalide."
            << "home"
            << "";
        // Both fields are present and numeric here, so this row is about range, between one about
        // missing fields and one about a wrong type.
        QTest::newRow("touch beyond the screen")
            << false
            << QStringList{QStringLiteral(R"({"command":"touch","phase":"down","x":65536,"y":0})")}
            << "Position de contact invalide."
            << "home"
            << "";
        // The number 1 in quotes is a JSON string: it is refused, not converted.
        QTest::newRow("touch with a text position")
            << false
            << QStringList{QStringLiteral(R"({"command":"touch","phase":"down","x":"1","y":0})")}
            << "Position de contact invalide."
            << "home"
            << "";
        QTest::newRow("text with no app open")
            << false << QStringList{text.arg("x")}
            << "Aucun champ de texte n’est ouvert : ouvrez d’abord une app."
            << "home"
            << "";
        // No app is open either, yet the answer is about the key itself.
        QTest::newRow("key without a usage")
            << false << QStringList{QStringLiteral(R"({"command":"key","usage":"a"})")}
            << "Touche invalide."
            << "home"
            << "";
        // The refusal quotes the name it was given and is compared character for character,
        // quotation marks and spaces included.
        QTest::newRow("unknown button")
            << false << QStringList{QStringLiteral(R"({"command":"button","name":"power"})")}
            << "Bouton inconnu : « power »."
            << "home"
            << "";
        QTest::newRow("unknown command")
            << false << QStringList{QStringLiteral(R"({"command":"fly"})")}
            << "Commande inconnue : « fly »."
            << "home"
            << "";
        // Only the "down" is sent: with the whole tap, "down" and "move" would have to be carried
        // out, as everything before the last command must.
        QTest::newRow("locked phone refuses touches")
            << true << QStringList{openPhotos.first()} << "L’iPhone est verrouillé."
            << "locked"
            << "";
    }

    void commands()
    {
        QFETCH(bool, isLocked);
        QFETCH(QStringList, commands);
        QFETCH(QString, refusal);
        QFETCH(QString, screen);
        QFETCH(QString, text);

        PhoneScene scene(QSize(390, 844), isLocked);
        int changes = 0;
        PhoneCommandHandler handler(scene, [&changes] { ++changes; });
        for (qsizetype i = 0; i < commands.size(); ++i) {
            // Declared inside the loop so that a reason left by one command cannot be taken for
            // the next one's.
            QString why;
            const std::optional<QJsonObject> reply = handler.handle(object(commands.at(i)), why);
            // With a list of three, indexes 0 and 1 stop the test if refused, naming the command
            // and the reason; index 2 goes on to the comparisons.
            if (i + 1 < commands.size()) {
                QVERIFY2(reply, qPrintable(commands.at(i) + QStringLiteral(": ") + why));
                continue;
            }
            QCOMPARE(why, refusal);
            // An empty optional means refused, so a reply and a reason must exclude each other.
            QCOMPARE(reply.has_value(), refusal.isEmpty());
        }
        // Every command may change the picture, refused ones too (a touch circle ends).
        QCOMPARE(changes, commands.size());

        QString why;
        const std::optional<QJsonObject> state =
            handler.handle(object(QStringLiteral(R"({"command":"describe"})")), why);
        QVERIFY(state);
        QCOMPARE(changes, commands.size()); // describing changes nothing
        QCOMPARE(state->value(QStringLiteral("screen")).toString(), screen);
        QCOMPARE(state->value(QStringLiteral("text")).toString(), text);
        // The "app" key is left out altogether when no app is shown, not sent empty.
        QCOMPARE(state->contains(QStringLiteral("app")), screen == QLatin1String("app"));
    }

    // Benchmarks and tests time touches through "describe": every touch counts, refused or not.
    void describeCountsTouches()
    {
        PhoneScene scene(QSize(390, 844));
        // No change callback is given: the handler must work without one.
        PhoneCommandHandler handler(scene, {});
        QString why;
        const auto describe = [&] {
            return *handler.handle(object(QStringLiteral(R"({"command":"describe"})")), why);
        };
        QCOMPARE(describe().value(QStringLiteral("touches")).toInteger(), 0);
        // Zero stands for "no touch yet", which is why the check after the touches asks for more
        // than zero.
        QCOMPARE(describe().value(QStringLiteral("lastTouchNs")).toInteger(), 0);
        for (const QString& command :
             tapOnApp(0) + QStringList{QStringLiteral(R"({"command":"touch","phase":"up"})")})
            handler.handle(object(command), why);
        const QJsonObject state = describe();
        // Three from the tap and one from the lone "up", which has no position.
        QCOMPARE(state.value(QStringLiteral("touches")).toInteger(), 4);
        QVERIFY(state.value(QStringLiteral("lastTouchNs")).toInteger() > 0);
        // The stray "up" left the app opened by the tap in place.
        QCOMPARE(state.value(QStringLiteral("app")).toString(), PhoneScene::apps().at(0).name);
    }
};

QTEST_GUILESS_MAIN(PhoneCommandHandlerTest)
#include "tst_phonecommandhandler.moc"
