#pragma once

#include "platform/ChildProcess.h"
#include "protocol/DeviceProperties.h"

#include <QString>

// The device control-bridge is to drive, and how to reach it: given to the child through its
// environment, since it takes no arguments.
struct ControlTarget
{
    QString deviceId;
    QString deviceName;
    QString wdaUrl;                                  // empty unless the user set one
    DeviceKind deviceKind = DeviceKind::CaptureCard; // what deviceId is; passed on with it

    friend bool operator==(const ControlTarget&, const ControlTarget&) = default;
};

// The variables control-bridge is started with for `target`; an empty value is left out.
ChildProcess::Environment controlEnvironment(const ControlTarget& target);

// The preference holding the WDA address the user set (a URL, as text).
inline constexpr char kWdaAddressKey[] = "ZaderoviVA.WDAAddress";

// The WDA address from the application's preferences, trimmed; empty when none is set.
QString configuredWdaUrl();
