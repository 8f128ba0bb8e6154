#include "ControlEventParser.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

void ControlEventParser::consume(QByteArrayView chunk,
                                 const std::function<void(const ControlEvent&)>& onEvent)
{
    // Between calls the buffer holds no line feed, so the next one can only be in `chunk`.
    qsizetype position = 0;
    while (position < chunk.size()) {
        const qsizetype lineFeed = chunk.indexOf('\n', position);
        if (isDiscardingLine_) {
            if (lineFeed < 0)
                return;
            isDiscardingLine_ = false;
            position = lineFeed + 1;
            continue;
        }
        if (lineFeed < 0) {
            const QByteArrayView rest = chunk.sliced(position);
            if (buffer_.size() + rest.size() > maximumLineLength) {
                buffer_.clear();
                isDiscardingLine_ = true;
            } else {
                buffer_.append(rest);
            }
            return;
        }
        const QByteArrayView piece = chunk.sliced(position, lineFeed - position);
        position = lineFeed + 1;
        std::optional<ControlEvent> event;
        if (buffer_.isEmpty()) {
            if (piece.size() <= maximumLineLength)
                event = parseLine(piece);
        } else {
            if (buffer_.size() + piece.size() <= maximumLineLength) {
                buffer_.append(piece);
                event = parseLine(buffer_);
            }
            buffer_.clear();
        }
        if (event && onEvent)
            onEvent(*event);
    }
}

void ControlEventParser::reset()
{
    buffer_.clear();
    isDiscardingLine_ = false;
}

std::optional<ControlEvent> ControlEventParser::parseLine(QByteArrayView line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue name = object.value(QLatin1String("event"));
    if (!name.isString())
        return std::nullopt;

    ControlEvent event;
    const QString kind = name.toString();
    if (kind == QLatin1String("connecting"))
        event.kind = ControlEvent::Kind::Connecting;
    else if (kind == QLatin1String("ready"))
        event.kind = ControlEvent::Kind::Ready;
    else if (kind == QLatin1String("failed"))
        event.kind = ControlEvent::Kind::Failed;
    else if (kind == QLatin1String("commandError"))
        event.kind = ControlEvent::Kind::CommandError;
    else if (kind == QLatin1String("touchAck"))
        event.kind = ControlEvent::Kind::TouchAck;
    else
        return std::nullopt;

    const QJsonValue message = object.value(QLatin1String("message"));
    if (message.isString())
        event.message = message.toString();
    return event;
}
