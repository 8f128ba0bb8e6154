// The control commands' one shape: every command written is read back as itself, its line is
// exactly what travels, and every line off that shape is refused with a reason.

#include "protocol/ControlCommand.h"

#include <QTest>

// Lets whole commands sit in data columns, so a row states the expected value once and operator==
// compares it.
Q_DECLARE_METATYPE(ControlCommand)

class ControlCommandTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data()
    {
        // Each row is checked in both directions. Lines are compared byte for byte when written,
        // so they carry no spaces and their keys stand in alphabetical order, modifiers before
        // usage, although the parser accepts other orders.
        QTest::addColumn<ControlCommand>("command");
        QTest::addColumn<QByteArray>("line");
        // 0 and 65535 are the two ends of the accepted range; 65536 and -1 are refused further
        // down.
        QTest::newRow("touch down at the far corner")
            << ControlCommand::touch(TouchPhase::Down, 0, 65535)
            << QByteArray(R"({"command":"touch","phase":"down","x":0,"y":65535})");
        QTest::newRow("touch move")
            << ControlCommand::touch(TouchPhase::Move, 100, 200)
            << QByteArray(R"({"command":"touch","phase":"move","x":100,"y":200})");
        QTest::newRow("touch up") << ControlCommand::touch(TouchPhase::Up, 65535, 1)
                                  << QByteArray(
                                         R"({"command":"touch","phase":"up","x":65535,"y":1})");
        // Accents and typographic quotes travel as plain UTF-8; only the straight quotes and the
        // newline are escaped. The newline thus becomes a backslash and an n, and cannot be taken
        // for the one that ends the line.
        QTest::newRow("text, escaped")
            << ControlCommand::typing(QStringLiteral("é’ « \"a\"\n"))
            << QByteArray("{\"command\":\"text\",\"text\":\"é’ « \\\"a\\\"\\n\"}");
        // The key travels as its usage number, and an empty modifiers array is written out even
        // though the parser would accept its absence.
        QTest::newRow("key") << ControlCommand::key(HidUsage::Return)
                             << QByteArray(R"({"command":"key","modifiers":[],"usage":40})");
        // A usage needs no named constant: any number can be cast. Modifiers keep the order they
        // were given in.
        QTest::newRow("key with modifiers")
            << ControlCommand::key(HidUsage(4), {225, 226})
            << QByteArray(R"({"command":"key","modifiers":[225,226],"usage":4})");
        QTest::newRow("home button")
            << ControlCommand::homeButton() << QByteArray(R"({"command":"button","name":"home"})");
        QTest::newRow("quit") << ControlCommand::quit() << QByteArray(R"({"command":"quit"})");
    }
    void roundTrip()
    {
        QFETCH(ControlCommand, command);
        QFETCH(QByteArray, line);
        // toLine ends the line itself, whereas parseCommand is given the line without its newline.
        QCOMPARE(command.toLine(), line + '\n');
        const ParsedCommand parsed = parseCommand(line);
        QVERIFY2(parsed.command, qPrintable(parsed.error));
        QCOMPARE(*parsed.command, command);
        QVERIFY(parsed.isCommandLine);
        // The expected flag is worked out from the command instead of being a column: of all the
        // rows, just "touch move" owes an acknowledgement; the down and up touches do not.
        QCOMPARE(parsed.owesTouchAck,
                 command.kind == ControlCommand::Kind::Touch && command.phase == TouchPhase::Move);
    }

    // Keys in any order, others ignored, whole numbers written as reals, modifiers left out.
    void acceptsTheShapeLoosely_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<ControlCommand>("command");
        // The command name comes last here, so parsing cannot depend on meeting it before the
        // fields it governs.
        QTest::newRow("keys reordered, extra key")
            << QByteArray(R"({"y":2,"x":1,"extra":[],"phase":"up","command":"touch"})")
            << ControlCommand::touch(TouchPhase::Up, 1, 2);
        // 3.0 is accepted because its value is whole; 0.5 is refused below.
        QTest::newRow("whole real")
            << QByteArray(R"({"command":"touch","phase":"down","x":3.0,"y":0})")
            << ControlCommand::touch(TouchPhase::Down, 3, 0);
        QTest::newRow("key without modifiers") << QByteArray(R"({"command":"key","usage":42})")
                                               << ControlCommand::key(HidUsage::Backspace);
    }
    void acceptsTheShapeLoosely()
    {
        QFETCH(QByteArray, line);
        QFETCH(ControlCommand, command);
        const ParsedCommand parsed = parseCommand(line);
        QVERIFY2(parsed.command, qPrintable(parsed.error));
        // The line is not written back for comparison: these spellings are read but never
        // produced, 3.0 for instance being written as 3.
        QCOMPARE(*parsed.command, command);
    }

    // Out of range is refused, never clamped; a move is owed its acknowledgement all the same.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        // True once the line is a JSON object whose command is a string, even when that command is
        // then refused.
        QTest::addColumn<bool>("isCommandLine");
        QTest::addColumn<bool>("owesTouchAck");
        const QString unreadable = QStringLiteral("Commande illisible.");
        const QString position = QStringLiteral("Position de contact invalide.");
        // This row and the four after it never yield a command name, so they share one message and
        // both flags stay false.
        QTest::newRow("not JSON") << QByteArray("not json") << unreadable << false << false;
        QTest::newRow("empty line") << QByteArray() << unreadable << false << false;
        QTest::newRow("array") << QByteArray("[]") << unreadable << false << false;
        QTest::newRow("no command") << QByteArray("{}") << unreadable << false << false;
        QTest::newRow("command not a string")
            << QByteArray(R"({"command":5})") << unreadable << false << false;
        QTest::newRow("unknown command")
            << QByteArray(R"({"command":"fly"})") << QStringLiteral("Commande inconnue : « fly ».")
            << true << false;
        // Names are matched exactly, and the message quotes the name as received.
        QTest::newRow("names differ in case")
            << QByteArray(R"({"command":"QUIT"})")
            << QStringLiteral("Commande inconnue : « QUIT ».") << true << false;
        // The coordinates are valid here, so the phase alone causes the refusal; an unknown phase
        // owes no acknowledgement.
        QTest::newRow("unknown phase")
            << QByteArray(R"({"command":"touch","phase":"tap","x":1,"y":1})")
            << QStringLiteral("Phase de contact inconnue : « tap ».") << true << false;
        // One past the last valid position. The phase is still recognised as a move, so the
        // acknowledgement is owed although no command comes out; the same fault in a down or up
        // touch owes nothing.
        QTest::newRow("x beyond the screen")
            << QByteArray(R"({"command":"touch","phase":"move","x":65536,"y":0})") << position
            << true << true;
        QTest::newRow("negative y")
            << QByteArray(R"({"command":"touch","phase":"down","x":0,"y":-1})") << position << true
            << false;
        QTest::newRow("fractional x")
            << QByteArray(R"({"command":"touch","phase":"up","x":0.5,"y":0})") << position << true
            << false;
        // Text is not converted to a number, even when it spells one.
        QTest::newRow("position as text")
            << QByteArray(R"({"command":"touch","phase":"move","x":"1","y":0})") << position << true
            << true;
        // Missing coordinates are refused like invalid ones and do not default to 0.
        QTest::newRow("position missing")
            << QByteArray(R"({"command":"touch","phase":"down"})") << position << true << false;
        // An empty string has its own message, distinct from the one for a value of the wrong
        // type.
        QTest::newRow("empty text")
            << QByteArray(R"({"command":"text","text":""})")
            << QStringLiteral("Le texte à saisir est vide.") << true << false;
        QTest::newRow("text not a string") << QByteArray(R"({"command":"text","text":1})")
                                           << QStringLiteral("Texte invalide.") << true << false;
        QTest::newRow("usage as text") << QByteArray(R"({"command":"key","usage":"a"})")
                                       << QStringLiteral("Touche invalide.") << true << false;
        // 65536 would become 0 if it were cut to 16 bits, so the range has to be checked before
        // the value is narrowed.
        QTest::newRow("usage beyond 16 bits")
            << QByteArray(R"({"command":"key","usage":65536,"modifiers":[]})")
            << QStringLiteral("Touche invalide.") << true << false;
        // Usage 40 is valid, so the refusal comes from the modifiers: a bad entry rejects the
        // whole command and is not skipped.
        QTest::newRow("modifier not a number")
            << QByteArray(R"({"command":"key","usage":40,"modifiers":["shift"]})")
            << QStringLiteral("Touches de modification invalides.") << true << false;
        QTest::newRow("unknown button")
            << QByteArray(R"({"command":"button","name":"power"})")
            << QStringLiteral("Bouton inconnu : « power ».") << true << false;
    }
    void refusals()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        QFETCH(bool, isCommandLine);
        QFETCH(bool, owesTouchAck);
        const ParsedCommand parsed = parseCommand(line);
        // A refusal leaves the command empty but still fills in the error and both flags, so those
        // can be read without a command.
        QVERIFY(!parsed.command);
        QCOMPARE(parsed.error, error);
        QCOMPARE(parsed.isCommandLine, isCommandLine);
        QCOMPARE(parsed.owesTouchAck, owesTouchAck);
    }
};

QTEST_GUILESS_MAIN(ControlCommandTest)
#include "tst_controlcommand.moc"
