#pragma once

#include <QString>

#include <functional>

// Camera permission. Linux has no per-application prompt: the user is authorized when they may
// open the video device nodes (/dev/video*), denied when a node exists that they may not open.
// Never NotDetermined, so a request answers at once.
enum class CameraAuthorizationStatus
{
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3
};

// `deviceDirectory` holds the video nodes; tests point it at a directory of their own.
CameraAuthorizationStatus
cameraAuthorizationStatus(const QString& deviceDirectory = QStringLiteral("/dev"));

// Calls `completion(granted)` at once, on the calling thread.
void requestCameraAccess(std::function<void(bool granted)> completion,
                         const QString& deviceDirectory = QStringLiteral("/dev"));
