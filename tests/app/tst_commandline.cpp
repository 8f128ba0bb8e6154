// The command line: what each option asks for, and how toolkit options and mistakes are taken.
#include "app/CommandLine.h"

#include <QTest>

// Each test hands parseCommandLine() a list with the program's name first and checks the result:
// the action to take, the text to print and the options' values.
class CommandLineTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void helpAndVersionAnswerInFrench()
    {
        const CommandLine help =
            parseCommandLine({QStringLiteral("/usr/bin/zaderoviva"), QStringLiteral("--help")});
        QCOMPARE(help.action, CommandLine::Action::PrintHelp);
        // The program was given as a path, yet the usage line must show its bare name.
        QVERIFY(help.text.startsWith(QStringLiteral("Utilisation : zaderoviva [options]\n")));
        QVERIFY(help.text.contains(QStringLiteral("-v, --version")));
        QVERIFY(help.text.contains(QStringLiteral("--stats")));
        QVERIFY(help.text.contains(QStringLiteral("--no-audio")));
        QCOMPARE(parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("-h")}).action,
                 CommandLine::Action::PrintHelp);

        const CommandLine version =
            parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("-v")});
        QCOMPARE(version.action, CommandLine::Action::PrintVersion);
        // ZV_VERSION has to be defined by the build as a string literal, as QStringLiteral needs
        // one.
        QCOMPARE(version.text, QStringLiteral("ZaderoviVA %1\n").arg(QStringLiteral(ZV_VERSION)));
    }

    void plainStartRuns()
    {
        QCOMPARE(parseCommandLine({QStringLiteral("zaderoviva")}).action, CommandLine::Action::Run);
        // A list without even the program's name must parse too, as a plain start.
        QCOMPARE(parseCommandLine({}).action, CommandLine::Action::Run);
    }

    void mistakesFailWithAHint()
    {
        // An unknown option and a stray file name are both mistakes. The message must quote the
        // culprit, here the last argument, and point to the help.
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("zaderoviva"), QStringLiteral("--bogus")},
              QStringList{QStringLiteral("zaderoviva"), QStringLiteral("fichier.png")}}) {
            const CommandLine line = parseCommandLine(arguments);
            QCOMPARE(line.action, CommandLine::Action::Fail);
            QVERIFY2(line.text.contains(arguments.last()), qPrintable(line.text));
            QVERIFY(line.text.contains(QStringLiteral("zaderoviva --help")));
        }
        // An option's value missing or unwanted is told in French too.
        for (const auto& [argument, wording] :
             {std::pair{QStringLiteral("--record"), QStringLiteral("attend une valeur")},
              std::pair{QStringLiteral("--capture-device"), QStringLiteral("attend une valeur")},
              std::pair{QStringLiteral("--stats=1"), QStringLiteral("ne prend pas de valeur")}}) {
            // The option ends the list, so nothing after it could be taken as its value.
            const CommandLine line = parseCommandLine({QStringLiteral("zaderoviva"), argument});
            QCOMPARE(line.action, CommandLine::Action::Fail);
            // section() keeps what precedes the first equals sign: "--stats=1" gives "--stats",
            // while "--record" has none and stays whole. The message must quote that name after an
            // opening guillemet.
            QVERIFY2(line.text.contains(wording) &&
                         line.text.contains(QStringLiteral("« ") + argument.section('=', 0, 0)),
                     qPrintable(line.text));
        }
    }

    void statsAreOffUnlessAsked()
    {
        QVERIFY(!parseCommandLine({QStringLiteral("zaderoviva")}).showsStats);
        // Another option follows --stats directly, which shows that --stats does not swallow the
        // next argument as a value.
        const CommandLine asked =
            parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("--stats"),
                              QStringLiteral("--capture-device"), QStringLiteral("Carte")});
        QCOMPARE(asked.action, CommandLine::Action::Run);
        QVERIFY(asked.showsStats);
        QCOMPARE(asked.captureDevices, QStringList{QStringLiteral("Carte")});
        // An option takes no value.
        QCOMPARE(
            parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("--stats=1")}).action,
            CommandLine::Action::Fail);
    }

    void recordTakesAFolder()
    {
        // An empty folder is what a start without --record gives.
        QVERIFY(parseCommandLine({QStringLiteral("zaderoviva")}).recordingFolder.isEmpty());
        QVERIFY(parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("--help")})
                    .text.contains(QStringLiteral("--record DOSSIER")));
        // The separate and the joined form must give the same folder, with the tilde left as
        // typed.
        for (const QStringList& arguments :
             {QStringList{QStringLiteral("zaderoviva"), QStringLiteral("--record"),
                          QStringLiteral("~/Vidéos")},
              QStringList{QStringLiteral("zaderoviva"), QStringLiteral("--record=~/Vidéos")}}) {
            const CommandLine line = parseCommandLine(arguments);
            QCOMPARE(line.action, CommandLine::Action::Run);
            QCOMPARE(line.recordingFolder, QStringLiteral("~/Vidéos"));
        }
        // Accepted, an empty value would look the same as no --record at all, so it has to fail.
        const CommandLine empty =
            parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("--record=")});
        QCOMPARE(empty.action, CommandLine::Action::Fail);
        QVERIFY2(empty.text.contains(QStringLiteral("--record")), qPrintable(empty.text));
    }

    void soundPlaysUnlessTurnedOff()
    {
        QVERIFY(parseCommandLine({QStringLiteral("zaderoviva")}).playsSound);
        const CommandLine off =
            parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("--no-audio")});
        QCOMPARE(off.action, CommandLine::Action::Run);
        QVERIFY(!off.playsSound);
        // Turning the sound off must leave the other switches at their defaults.
        QVERIFY(!off.showsStats);
    }

    // The toolkit's options are left to the QApplication: neither mistakes nor our letters.
    void toolkitOptionsAreAccepted()
    {
        // "offscreen" is the value of -platform and must be taken with it, or it would fail as a
        // stray file name. "-reverse" must be read as one word: split into letters, it would
        // contain the -v that asks for the version.
        QCOMPARE(parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("-platform"),
                                   QStringLiteral("offscreen"), QStringLiteral("--style=fusion"),
                                   QStringLiteral("-reverse")})
                     .action,
                 CommandLine::Action::Run);
        // Our own options still count after a toolkit option and its value.
        QCOMPARE(parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("-display"),
                                   QStringLiteral(":1"), QStringLiteral("--help")})
                     .action,
                 CommandLine::Action::PrintHelp);
        // Toolkit options are accepted but not listed in our help.
        QVERIFY(!parseCommandLine({QStringLiteral("zaderoviva"), QStringLiteral("--help")})
                     .text.contains(QStringLiteral("platform")));
    }
};

// No QApplication is needed: toolkit options are only strings to the parser, so the test runs
// without a display.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "tst_commandline.moc"
