#pragma once

#include "protocol/JsonLineSplitter.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// One event the child reported on a line of its standard output.
struct ControlEvent
{
    enum class Kind
    {
        Connecting,
        Ready,
        Failed,
        CommandError,
        TouchAck
    };
    Kind kind = Kind::Ready;
    std::optional<QString> message; // the string under "message", when there is one

    friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};

// Splits the child's standard output into lines (JsonLineSplitter: an over-long line is dropped
// whole) and turns each line that is a JSON object with a known string "event" into a
// ControlEvent. Other lines are skipped silently.
class ControlEventParser
{
public:
    static constexpr qsizetype kMaximumLineLength = JsonLineSplitter::kDefaultMaximumLineLength;

    void consume(QByteArrayView chunk, const std::function<void(const ControlEvent&)>& onEvent);

    // Forgets the unfinished line, e.g. when a new child starts writing.
    void reset();

    qsizetype bufferedBytes() const { return lines_.bufferedBytes(); }

    // The event on one line (without its line feed), if the line carries one we act on.
    static std::optional<ControlEvent> parseLine(QByteArrayView line);

private:
    JsonLineSplitter lines_;
};
