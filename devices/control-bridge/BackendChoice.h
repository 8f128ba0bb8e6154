#pragma once

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"

#include <QList>
#include <QString>

// Which phone the bridge drives and how, decided again at every attempt to reach it.
struct BackendChoice
{
    enum class Kind
    {
        None,         // nothing to drive yet
        VirtualPhone, // `phone`, through its control socket
        Wda,          // a real iPhone through WebDriverAgent: `udid` over USB, or the WDA address
    };
    Kind kind = Kind::None;
    VirtualPhoneDescription phone;
    QString udid;

    friend bool operator==(const BackendChoice&, const BackendChoice&) = default;
};

// `wantedId` is the device the application mirrors (empty when it names none): a running virtual
// phone with that id, else the USB iPhone with that UDID. Without one, the free virtual phone the
// application would pick (the shared device order), else WebDriverAgent at its address when the
// user gave one.
BackendChoice chooseBackend(const QString& wantedId, bool hasWdaAddress,
                            QList<VirtualPhoneDescription> runningPhones);
