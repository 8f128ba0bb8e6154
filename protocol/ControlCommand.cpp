/*
 * Translates control commands to and from single lines of JSON. Reading goes from line to object
 * to a parser chosen by the command's name, and each parser ends in refused() or accepted(), so a
 * result holds either an error or a command. Writing goes through toJson and toLine, using the
 * same protocol words as the parsers. Numbers are checked before they are narrowed, so no value
 * wraps silently.
 */
#include "protocol/ControlCommand.h"

#include "protocol/ControlProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>

namespace P = ControlProtocol;

QLatin1String ControlProtocol::phaseName(TouchPhase phase)
{
    switch (phase) {
    case TouchPhase::Down:
        return kDown;
    case TouchPhase::Move:
        return kMove;
    case TouchPhase::Up:
        return kUp;
    }
    return {};
}

namespace {

// Searches through phaseName, so both directions share one set of words. The match is exact:
// "Down" is not "down".
std::optional<TouchPhase> phaseNamed(const QString& name)
{
    for (const TouchPhase phase : {TouchPhase::Down, TouchPhase::Move, TouchPhase::Up}) {
        if (name == P::phaseName(phase))
            return phase;
    }
    return std::nullopt;
}

// An integer within 0…maximum; JSON has one number type, so 3.0 counts and 3.5 does not.
std::optional<int> boundedInteger(const QJsonValue& value, int maximum)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Written as a negated range test so that NaN is refused too. The range is checked before the
    // cast to int, which would be undefined for a value too large.
    if (!(number >= 0 && number <= maximum) || std::trunc(number) != number)
        return std::nullopt;
    return int(number);
}

// Touch moves pass `owesTouchAck` even when refused, because the sender waits for the
// acknowledgement either way.
ParsedCommand refused(QString error, bool owesTouchAck = false)
{
    ParsedCommand parsed;
    parsed.error = std::move(error);
    parsed.owesTouchAck = owesTouchAck;
    return parsed;
}

ParsedCommand accepted(ControlCommand command)
{
    ParsedCommand parsed;
    // Must be read before `command` is moved from below.
    parsed.owesTouchAck =
        command.kind == ControlCommand::Kind::Touch && command.phase == TouchPhase::Move;
    parsed.command = std::move(command);
    return parsed;
}

ParsedCommand parseTouch(const QJsonObject& object)
{
    // A missing or non-string phase gives an empty string, which matches no phase and is refused.
    const QString phaseText = object.value(P::kPhase).toString();
    const std::optional<TouchPhase> phase = phaseNamed(phaseText);
    if (!phase)
        return refused(QStringLiteral("Phase de contact inconnue : « %1 ».").arg(phaseText));
    const std::optional<int> x = boundedInteger(object.value(P::kX), P::kCoordinateMaximum);
    const std::optional<int> y = boundedInteger(object.value(P::kY), P::kCoordinateMaximum);
    // The phase is known by now, so a move with a bad position, such as x = 70000, is refused but
    // still owes its acknowledgement; a bad press or release does not.
    if (!x || !y)
        return refused(QStringLiteral("Position de contact invalide."), *phase == TouchPhase::Move);
    return accepted(ControlCommand::touch(*phase, quint16(*x), quint16(*y)));
}

ParsedCommand parseKey(const QJsonObject& object)
{
    const std::optional<int> usage = boundedInteger(object.value(P::kUsage), P::kUsageMaximum);
    if (!usage)
        return refused(QStringLiteral("Touche invalide."));
    QList<int> modifiers;
    const QJsonValue modifierValue = object.value(P::kModifiers);
    // Undefined means the key is absent, which leaves the list empty. An explicit null is present
    // and not an array, so it is refused.
    if (!modifierValue.isUndefined()) {
        if (!modifierValue.isArray())
            return refused(QStringLiteral("Touches de modification invalides."));
        for (const QJsonValue item : modifierValue.toArray()) {
            const std::optional<int> modifier = boundedInteger(item, P::kUsageMaximum);
            if (!modifier)
                return refused(QStringLiteral("Touches de modification invalides."));
            // One bad item refuses the whole key, so a shortcut is never sent with part of its
            // modifiers.
            modifiers.append(*modifier);
        }
    }
    return accepted(ControlCommand::key(HidUsage(*usage), std::move(modifiers)));
}

ParsedCommand parseCommandNamed(const QString& kind, const QJsonObject& object)
{
    if (kind == P::kTouch)
        return parseTouch(object);
    if (kind == P::kText) {
        // The same word names the command and the key holding its content:
        // {"command":"text","text":"a"}.
        const QJsonValue text = object.value(P::kText);
        if (!text.isString())
            return refused(QStringLiteral("Texte invalide."));
        if (text.toString().isEmpty())
            return refused(QStringLiteral("Le texte à saisir est vide."));
        return accepted(ControlCommand::typing(text.toString()));
    }
    if (kind == P::kKey)
        return parseKey(object);
    if (kind == P::kButton) {
        const QString button = object.value(P::kName).toString();
        if (button != P::kHome)
            return refused(QStringLiteral("Bouton inconnu : « %1 ».").arg(button));
        return accepted(ControlCommand::homeButton());
    }
    if (kind == P::kQuit)
        return accepted(ControlCommand::quit());
    return refused(QStringLiteral("Commande inconnue : « %1 ».").arg(kind));
}

} // namespace

ControlCommand ControlCommand::touch(TouchPhase phase, quint16 x, quint16 y)
{
    ControlCommand command;
    command.kind = Kind::Touch;
    command.phase = phase;
    command.x = x;
    command.y = y;
    return command;
}

ControlCommand ControlCommand::typing(QString text)
{
    ControlCommand command;
    command.kind = Kind::Text;
    command.text = std::move(text);
    return command;
}

ControlCommand ControlCommand::key(HidUsage usage, QList<int> modifiers)
{
    ControlCommand command;
    command.kind = Kind::Key;
    command.usage = usage;
    command.modifiers = std::move(modifiers);
    return command;
}

ControlCommand ControlCommand::homeButton()
{
    ControlCommand command;
    command.kind = Kind::Button;
    return command;
}

// A default-constructed command is already a quit, as `kind` starts at Kind::Quit.
ControlCommand ControlCommand::quit()
{
    return ControlCommand();
}

// Writes the shape that parseCommand reads. The modifiers are written even when the list is empty,
// which reads back as the same command.
QJsonObject ControlCommand::toJson() const
{
    switch (kind) {
    case Kind::Touch:
        return {{P::kCommand, P::kTouch},
                {P::kPhase, P::phaseName(phase)},
                {P::kX, int(x)},
                {P::kY, int(y)}};
    case Kind::Text:
        return {{P::kCommand, P::kText}, {P::kText, text}};
    case Kind::Key: {
        QJsonArray modifierArray;
        for (const int modifier : modifiers)
            modifierArray.append(modifier);
        return {{P::kCommand, P::kKey}, {P::kUsage, int(usage)}, {P::kModifiers, modifierArray}};
    }
    case Kind::Button:
        return {{P::kCommand, P::kButton}, {P::kName, P::kHome}};
    // Leaves the switch for the final return, which also gives the function a result after it.
    case Kind::Quit:
        break;
    }
    return {{P::kCommand, P::kQuit}};
}

QByteArray ControlCommand::toLine() const
{
    QByteArray line = QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
    // Compact JSON has no raw line feed, as those inside strings are escaped, so this one ends the
    // command even when the typed text spans several lines.
    line.append('\n');
    return line;
}

ParsedCommand parseCommand(QByteArrayView line)
{
    // Malformed JSON gives a null document, which fails the object test just as an array does. A
    // trailing line feed is plain whitespace to the parser.
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
    if (!document.isObject())
        return refused(QStringLiteral("Commande illisible."));
    return parseCommand(document.object());
}

ParsedCommand parseCommand(const QJsonObject& object)
{
    const QJsonValue name = object.value(P::kCommand);
    if (!name.isString())
        return refused(QStringLiteral("Commande illisible."));
    ParsedCommand parsed = parseCommandNamed(name.toString(), object);
    // Set on refusals as well: {"command":"jump"} is a command line with an error, while the early
    // return above leaves the flag false.
    parsed.isCommandLine = true;
    return parsed;
}
