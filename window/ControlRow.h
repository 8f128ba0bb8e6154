#pragma once

#include "control/ControlBridgeState.h"

#include <QString>

#include <optional>

// What the window shows for a control state: the preview's control mode, the Home and control
// buttons, and the status text. An empty optional leaves that part as it is.
struct ControlRow
{
    struct Symbol
    {
        QString name;
        QString description;
        friend bool operator==(const Symbol&, const Symbol&) = default;
    };

    bool isControlEnabled = false;
    bool isHomeEnabled = false;
    bool isControlButtonEnabled = false;
    std::optional<Symbol> controlButtonSymbol;
    std::optional<QString> controlButtonToolTip;
    std::optional<QString> status;
    bool takesFocus = false; // the preview becomes the keyboard's target

    friend bool operator==(const ControlRow&, const ControlRow&) = default;
};

// The row for `state` while `mirroredDeviceName` is mirrored; with nothing mirrored, control is
// off and the buttons are disabled, everything else left as it is.
ControlRow controlRow(const ControlBridgeState& state,
                      const std::optional<QString>& mirroredDeviceName);
