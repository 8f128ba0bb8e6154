/*
 * Turns the raw bytes of the child's output into events. The splitter keeps an unfinished line
 * between calls to consume, while parseLine looks at one complete line and holds no state. Because
 * of that leftover, reset has to be called before bytes from another child are fed in.
 */
#include "control/ControlEventParser.h"

#include "protocol/ControlProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

void ControlEventParser::consume(QByteArrayView chunk,
                                 const std::function<void(const ControlEvent&)>& onEvent)
{
    lines_.consume(chunk, [&onEvent](QByteArrayView line) {
        if (std::optional<ControlEvent> event = parseLine(line); event && onEvent)
            onEvent(*event);
    });
}

void ControlEventParser::reset()
{
    lines_.reset();
}

// A line must pass each test in turn: valid JSON, an object, a string under the event key, a known
// name. The line [] parses but is an array, so it gives nothing.
std::optional<ControlEvent> ControlEventParser::parseLine(QByteArrayView line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(ControlProtocol::kEvent);
    if (!name.isString())
        return std::nullopt;

    ControlEvent event;
    const QString kind = name.toString();
    if (kind == ControlProtocol::kConnecting)
        event.kind = ControlEvent::Kind::Connecting;
    else if (kind == ControlProtocol::kReady)
        event.kind = ControlEvent::Kind::Ready;
    else if (kind == ControlProtocol::kFailed)
        event.kind = ControlEvent::Kind::Failed;
    else if (kind == ControlProtocol::kCommandError)
        event.kind = ControlEvent::Kind::CommandError;
    else if (kind == ControlProtocol::kTouchAck)
        event.kind = ControlEvent::Kind::TouchAck;
    else
        return std::nullopt;

    // Optional for every kind: a message that is absent or not a string leaves the field empty,
    // and the event still counts.
    const QJsonValue message = object.value(ControlProtocol::kMessage);
    if (message.isString())
        event.message = message.toString();
    return event;
}
