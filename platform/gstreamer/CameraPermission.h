#pragma once

#include <QStringList>

#include <functional>

// Camera permission. Linux has no per-application prompt: the user is authorized to capture
// from the devices that may be mirrored when they may open those devices' nodes, denied when
// one of them refuses them. Other cameras' nodes do not count. Never NotDetermined, so a
// request answers at once.
enum class CameraAuthorizationStatus
{
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3
};

// `deviceNodes`: the nodes (/dev/video…) of the devices that may be mirrored; devices without a
// node (phones through their providers) need no permission.
CameraAuthorizationStatus cameraAuthorizationStatus(const QStringList& deviceNodes);

// Calls `completion(granted)` at once, on the calling thread.
void requestCameraAccess(const std::function<void(bool granted)>& completion,
                         const QStringList& deviceNodes);
