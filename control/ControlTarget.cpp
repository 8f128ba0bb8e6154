/*
 * Translates a control target into environment variables for the child, and reads the user's WDA
 * address from the preferences.
 */
#include "control/ControlTarget.h"

#include "platform/AppIdentifier.h"
#include "protocol/ControlProtocol.h"

#include <QSettings>

ChildProcess::Environment controlEnvironment(const ControlTarget& target)
{
    ChildProcess::Environment environment;
    // Leaves out empty values, so the child sees an unset variable rather than an empty one.
    const auto add = [&](const char* name, const QString& value) {
        if (!value.isEmpty())
            environment.emplace_back(QByteArray(name), value.toUtf8());
    };
    add(ControlProtocol::kDeviceIdVariable, target.deviceId);
    add(ControlProtocol::kDeviceNameVariable, target.deviceName);
    // The kind describes the identifier and has a default value, so without an identifier it would
    // describe nothing.
    if (!target.deviceId.isEmpty())
        add(ControlProtocol::kDeviceKindVariable,
            QString::fromLatin1(deviceKindName(target.deviceKind).data()));
    add(ControlProtocol::kWdaUrlVariable, target.wdaUrl);
    return environment;
}

QString configuredWdaUrl()
{
    const QSettings preferences(QString::fromLatin1(kApplicationIdentifier));
    return preferences.value(QLatin1String(kWdaAddressKey)).toString().trimmed();
}
