#pragma once

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "protocol/DeviceProperties.h"

#include <QList>
#include <QString>

#include <optional>

// Which phone the bridge drives and how, decided again at every attempt to reach it.
struct BackendChoice
{
    enum class Kind
    {
        None,          // nothing to drive yet
        VirtualPhone,  // `phone`, through its control socket
        Wda,           // a real iPhone through WebDriverAgent: `udid` over USB, or the WDA address
        Uncontrollable // a capture card: there is a picture, but nothing to drive
    };
    Kind kind = Kind::None;
    VirtualPhoneDescription phone;
    QString udid;

    friend bool operator==(const BackendChoice&, const BackendChoice&) = default;
};

// `wantedId` is the device the application mirrors (empty when it names none) and `wantedKind`
// what that id is: a virtual phone's id is looked for among the running phones, a USB iPhone's
// is its UDID, and a capture card is never driven. Without a kind (a caller that does not say),
// a running virtual phone with that id, else the USB iPhone with that UDID. Without an id, the
// free virtual phone the application would pick (the shared device order), else WebDriverAgent
// at its address when the user gave one.
BackendChoice chooseBackend(const QString& wantedId, std::optional<DeviceKind> wantedKind,
                            bool hasWdaAddress, QList<VirtualPhoneDescription> runningPhones);
