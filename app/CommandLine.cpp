#include "app/CommandLine.h"

#include <QCommandLineParser>

namespace {

const QString kCaptureDevice = QStringLiteral("capture-device");

// The help option is our own: the toolkit's describes itself in English.
void configure(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Affiche l’écran d’un iPhone branché à l’ordinateur."));
    parser.addOption(QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Affiche cette aide.")));
    parser.addOption(QCommandLineOption(
        kCaptureDevice,
        QStringLiteral("Affiche aussi le périphérique de capture NOM, par exemple une carte "
                       "d’acquisition reliée à un iPhone par un adaptateur HDMI. Seuls les "
                       "écrans d’iPhone sont affichés sinon, jamais la caméra de l’ordinateur. "
                       "NOM est le nom exact du périphérique ; l’option peut être répétée."),
        QStringLiteral("NOM")));
}

} // namespace

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    configure(parser);
    parser.process(arguments);
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    return {parser.values(kCaptureDevice)};
}

QString commandLineHelp()
{
    QCommandLineParser parser;
    configure(parser);
    return parser.helpText();
}
