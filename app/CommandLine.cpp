/*
 * Turns the argument list into one CommandLine value: run with these settings, print a text and
 * end, or fail with a message. The table from options() feeds both the parser and the help text,
 * so an option and its description cannot drift apart. parseCommandLine looks the table up by
 * position, then settles the outcome in a fixed order: help, version, mistakes, and last the
 * settings of a normal run. Nothing is printed here; texts travel back in the result for the
 * caller to write out.
 */
#include "app/CommandLine.h"

#include "platform/AppIdentifier.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

#ifndef ZV_APPLICATION_VERSION
// Lets this file compile when the build passes no version; the --version text then ends in 0.
#define ZV_APPLICATION_VERSION "0"
#endif

namespace {

// The options with their French help. The parser's own help and version options would be
// described in English before the toolkit's translations are loaded, so these are ours.
struct Option
{
    QCommandLineOption option;
    QString shownNames; // as the help lists them
};

// The order is a contract: parseCommandLine reads the entries by index, 0 help, 1 version, 2
// capture-device, 3 stats, 4 record, 5 no-audio. Add new options at the end, or move the indexes
// there too. Entries built with a value name (NOM, DOSSIER) take a value; the others are plain
// flags.
std::vector<Option> options()
{
    return {
        {QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Affiche cette aide et quitte.")),
         QStringLiteral("-h, --help")},
        {QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                            QStringLiteral("Affiche la version et quitte.")),
         QStringLiteral("-v, --version")},
        {QCommandLineOption(
             QStringLiteral("capture-device"),
             QStringLiteral("Affiche aussi le périphérique de capture NOM, par exemple une carte "
                            "d’acquisition reliée à un iPhone par un adaptateur HDMI. Sinon seuls "
                            "les écrans d’iPhone sont affichés, jamais la caméra de "
                            "l’ordinateur. NOM est le nom exact du périphérique ; l’option peut "
                            "être répétée."),
             QStringLiteral("NOM")),
         QStringLiteral("--capture-device NOM")},
        {QCommandLineOption(
             QStringLiteral("stats"),
             QStringLiteral("Affiche dans un coin de l’image les images reçues et affichées par "
                            "seconde, les images perdues et le délai jusqu’à l’écran, et les "
                            "écrit chaque seconde dans le journal (catégorie zaderoviva.stats).")),
         QStringLiteral("--stats")},
        {QCommandLineOption(
             QStringLiteral("record"),
             QStringLiteral("Enregistre chaque affichage d’un iPhone dans un nouveau fichier "
                            "vidéo (.mov) du dossier DOSSIER, nommé comme les captures, par "
                            "exemple « ZaderoviVA – Enregistrement 2024-03-09 à 14.05.07.mov ». "
                            "L’image d’un iPhone branché en USB est gardée telle qu’il l’envoie, "
                            "sans être réencodée ; le fichier reste lisible si l’application "
                            "s’arrête brutalement."),
             QStringLiteral("DOSSIER")),
         QStringLiteral("--record DOSSIER")},
        {QCommandLineOption(QStringLiteral("no-audio"),
                            QStringLiteral("Ne joue pas le son de l’iPhone branché en USB (le "
                                           "son des captures reste joué).")),
         QStringLiteral("--no-audio")},
    };
}

// Two passes: the first finds the widest name column, the second pads each entry to it. The widest
// is "--capture-device NOM" with 20 characters, so "--stats" gets 13 spaces of padding, and
// descriptions start after 2 + 20 + 2 = 24 characters.
QString helpText(const QString& program, const std::vector<Option>& all)
{
    qsizetype width = 0;
    for (const Option& entry : all)
        width = std::max(width, entry.shownNames.size());
    QString text = QStringLiteral("Utilisation : %1 [options]\n").arg(program);
    text += QStringLiteral(
        "Affiche en direct l’écran d’un iPhone branché en USB, le pilote à la souris et au "
        "clavier et en enregistre des captures PNG.\n\nOptions :\n");
    for (const Option& entry : all)
        text += QStringLiteral("  %1  %2\n")
                    .arg(entry.shownNames.leftJustified(width), entry.option.description());
    return text;
}

// The option `name` as the user wrote it, dashes included.
QString asWritten(const QStringList& arguments, const QString& name)
{
    // Skips the program's name. For "--foo=3" the part before the equals sign is "--foo"; without
    // its two dashes it equals the name "foo", so "--foo" is returned.
    for (const QString& argument : arguments.mid(1)) {
        QString written = argument.section(QLatin1Char('='), 0, 0);
        qsizetype dashes = 0;
        while (dashes < written.size() && written.at(dashes) == QLatin1Char('-'))
            ++dashes;
        // At least one dash is required, so that a plain word spelled like the option is not taken
        // for it.
        if (dashes > 0 && written.mid(dashes) == name)
            return written;
    }
    // No argument matched: the bare name still gives the message something to quote.
    return name;
}

// The toolkit's own options (QGuiApplication, QApplication, the X11 platform): known here so
// that they are neither mistakes nor read as letters of ours; the QApplication takes them.
QList<QCommandLineOption> toolkitOptions()
{
    // First the options that take a value. The parser must know that they do: in "-platform
    // offscreen" the second word would otherwise count as an unexpected argument and end the
    // program.
    QList<QCommandLineOption> toolkit;
    for (const char* name :
         {"platform", "platformpluginpath", "platformtheme", "plugin", "qmljsdebugger",
          "qwindowgeometry", "qwindowicon", "qwindowtitle", "session", "display", "geometry",
          "title", "name", "visual", "ncols", "im", "inputstyle", "style", "stylesheet"})
        toolkit.append(
            QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    // These are flags: declared with a value, they would swallow the argument that follows.
    for (const char* name : {"reverse", "widgetcount", "cmap", "nograb", "dograb", "sync"})
        toolkit.append(QCommandLineOption(QString::fromLatin1(name)));
    for (QCommandLineOption& option : toolkit)
        option.setFlags(QCommandLineOption::HiddenFromHelp);
    return toolkit;
}

// The parser's own mistakes are worded in English, by the toolkit.
QString inFrench(const QString& error)
{
    // The patterns match whole sentences of the parser, and the capture is the option it names.
    // They depend on the English wording, which holds because main parses before
    // configureApplication installs a translation.
    static const QRegularExpression missing(QStringLiteral("^Missing value after '(.+)'\\.$"));
    static const QRegularExpression unexpected(
        QStringLiteral("^Unexpected value after '(.+)'\\.$"));
    if (const auto match = missing.match(error); match.hasMatch())
        return QStringLiteral("l’option « %1 » attend une valeur.").arg(match.captured(1));
    if (const auto match = unexpected.match(error); match.hasMatch())
        return QStringLiteral("l’option « %1 » ne prend pas de valeur.").arg(match.captured(1));
    // A sentence that fits neither pattern is passed on untranslated rather than lost.
    return error;
}

} // namespace

CommandLine parseCommandLine(const QStringList& given)
{
    // The parser takes the first entry for the program's name, and first() below needs a list that
    // is not empty.
    const QStringList arguments =
        given.isEmpty() ? QStringList{QStringLiteral("zaderoviva")} : given;
    const std::vector<Option> all = options();
    QCommandLineParser parser;
    // Single-dash words are the toolkit's options: "-reverse" is not -r -e -v -e -r -s -e.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option& entry : all)
        parser.addOption(entry.option);
    parser.addOptions(toolkitOptions());
    // A failed parse still records the options it recognised: --help and --version win over
    // an unknown option.
    const bool parsed = parser.parse(arguments);
    // Messages show the file name alone: "/usr/bin/app" becomes "app".
    const QString program = QFileInfo(arguments.first()).fileName();

    // Tested before the version, so help wins when both are given.
    if (parser.isSet(all.at(0).option))
        return {CommandLine::Action::PrintHelp, helpText(program, all), {}};
    if (parser.isSet(all.at(1).option))
        return {CommandLine::Action::PrintVersion,
                QStringLiteral("%1 %2\n").arg(QLatin1String(kApplicationName),
                                              QStringLiteral(ZV_APPLICATION_VERSION)),
                {}};
    // Only one mistake is reported. Unknown names come before the parser's general failure, which
    // they also cause, because here they can be quoted with their dashes. Stray words do not make
    // the parse fail, so they need a test of their own.
    QString error;
    if (!parser.unknownOptionNames().isEmpty())
        error = QStringLiteral("option inconnue : « %1 ».")
                    .arg(asWritten(arguments, parser.unknownOptionNames().first()));
    else if (!parsed)
        error = inFrench(parser.errorText());
    else if (!parser.positionalArguments().isEmpty())
        error = QStringLiteral("argument inattendu : « %1 ».")
                    .arg(parser.positionalArguments().first());
    if (!error.isEmpty())
        return {CommandLine::Action::Fail,
                QStringLiteral("%1 : %2\nVoir « %1 --help ».\n").arg(program, error),
                {}};
    // The action keeps its default, Run, and the text stays empty.
    CommandLine run;
    // One entry for each time the option was given.
    run.captureDevices = parser.values(all.at(2).option);
    run.showsStats = parser.isSet(all.at(3).option);
    // An empty folder means "not recording" to the caller, so "--record=" is refused here;
    // otherwise the application would start and silently record nothing. When the option is
    // repeated, the last folder counts.
    if (parser.isSet(all.at(4).option)) {
        run.recordingFolder = parser.value(all.at(4).option);
        if (run.recordingFolder.isEmpty())
            return {CommandLine::Action::Fail,
                    QStringLiteral("%1 : l’option « --record » attend un dossier.\nVoir « %1 "
                                   "--help ».\n")
                        .arg(program),
                    {}};
    }
    run.playsSound = !parser.isSet(all.at(5).option);
    return run;
}
