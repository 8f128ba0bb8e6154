#pragma once

#include "protocol/ControlCommand.h"

#include <QList>
#include <QString>

// What a key press of the application (a USB HID usage on the keyboard page) becomes on
// WebDriverAgent.
struct WdaKey
{
    enum class Kind
    {
        Typed,    // `text` through the keys call
        HidEvent, // `usage` on page 7 through an I/O HID event
        Refused,  // `reason`, for the user
    };
    Kind kind = Kind::Refused;
    QString text;
    int usage = 0;
    QString reason;

    static constexpr int kKeyboardPage = 7;

    static WdaKey forUsage(HidUsage usage, const QList<int>& modifiers);

    friend bool operator==(const WdaKey&, const WdaKey&) = default;
};
