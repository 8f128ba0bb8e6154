#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QLatin1String>
#include <QList>
#include <QString>

#include <optional>

// The phase of one touch step: a press, the finger moving, the release.
enum class TouchPhase
{
    Down,
    Move,
    Up,
};

// USB HID usages on the keyboard page (0x07) of the keys sent as key presses rather than text.
// A "key" command may carry any other usage; these are the ones every side knows by name.
enum class HidUsage : quint16
{
    Return = 0x28,
    Escape = 0x29,
    Backspace = 0x2A,
    Tab = 0x2B,
    Right = 0x4F,
    Left = 0x50,
    Down = 0x51,
    Up = 0x52,
};

namespace ControlProtocol {

// Touch positions are normalised on each axis: 0 at the screen's left/top edge, this at its
// right/bottom edge.
inline constexpr int kCoordinateMaximum = 65535;
// HID usages fit in 16 bits.
inline constexpr int kUsageMaximum = 0xFFFF;

QLatin1String phaseName(TouchPhase phase);

} // namespace ControlProtocol

// One command of the control line protocol (application → bridge → virtual phone).
struct ControlCommand
{
    enum class Kind
    {
        Touch,  // phase, x, y
        Text,   // text, never empty
        Key,    // usage, modifiers
        Button, // the Home button, the only one there is
        Quit,
    };

    Kind kind = Kind::Quit;
    TouchPhase phase = TouchPhase::Down;
    quint16 x = 0;
    quint16 y = 0;
    QString text;
    HidUsage usage{};
    QList<int> modifiers;

    static ControlCommand touch(TouchPhase phase, quint16 x, quint16 y);
    static ControlCommand typing(QString text);
    static ControlCommand key(HidUsage usage, QList<int> modifiers = {});
    static ControlCommand homeButton();
    static ControlCommand quit();

    QJsonObject toJson() const;
    // Compact JSON and its line feed, ready to be written in one go.
    QByteArray toLine() const;

    friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// What a line (or an already decoded object) holds: a command, or why it is none.
struct ParsedCommand
{
    std::optional<ControlCommand> command;
    QString error; // French, when there is no command
    // The line is a JSON object with a string "command": a command, well formed or not. Other
    // lines are no command at all.
    bool isCommandLine = false;
    // The line asked for a "touch" "move", well formed or not: the application waits for its
    // acknowledgement whatever becomes of it.
    bool owesTouchAck = false;
};

// Accepts exactly the documented shape, keys in any order and unknown keys ignored: "x" and "y"
// integers within 0…kCoordinateMaximum, "usage" an integer within 0…kUsageMaximum, "modifiers"
// (may be left out) an array of such integers, "text" a non-empty string, "name" "home". Anything
// else is refused with a reason rather than clamped or guessed at.
ParsedCommand parseCommand(QByteArrayView line);
ParsedCommand parseCommand(const QJsonObject& object);
