#pragma once

#include "protocol/DeviceProperties.h"

#include <QString>

// A snapshot of one capture device, taken at each look for devices. Holds no reference to the
// device: the coordinator finds it again by `id`.
struct CaptureDeviceDescriptor
{
    QString id;
    QString name;
    bool isConnected = false;
    bool isSuspended = false;
    bool isInUseByAnotherApplication = false;
    // Which road control takes: a phone of ours by its id, or none for a capture card.
    DeviceKind kind = DeviceKind::CaptureCard;

    friend bool operator==(const CaptureDeviceDescriptor&,
                           const CaptureDeviceDescriptor&) = default;
};
