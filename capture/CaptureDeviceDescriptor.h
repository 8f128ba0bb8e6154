#pragma once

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

    friend bool operator==(const CaptureDeviceDescriptor&,
                           const CaptureDeviceDescriptor&) = default;
};
