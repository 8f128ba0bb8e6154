/*
 * Derives the camera permission from trying to open the device nodes, and answers a request
 * through its callback before returning.
 */
#include "platform/gstreamer/CameraPermission.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

CameraAuthorizationStatus cameraAuthorizationStatus(const QStringList& deviceNodes)
{
    for (const QString& node : deviceNodes) {
        // Opening a V4L2 node without streaming has no effect on other users of the device.
        const int fd = ::open(QFile::encodeName(node).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        // Only a refusal counts: a node that has vanished (ENOENT) or is busy (EBUSY) is passed
        // over, and an empty list gives Authorized.
        if (errno == EACCES || errno == EPERM)
            return CameraAuthorizationStatus::Denied;
    }
    return CameraAuthorizationStatus::Authorized;
}

void requestCameraAccess(const std::function<void(bool granted)>& completion,
                         const QStringList& deviceNodes)
{
    completion(cameraAuthorizationStatus(deviceNodes) == CameraAuthorizationStatus::Authorized);
}
