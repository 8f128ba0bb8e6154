#include "platform/gstreamer/CameraPermission.h"

#include <QDir>
#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

CameraAuthorizationStatus cameraAuthorizationStatus(const QString& deviceDirectory)
{
    static const QRegularExpression videoNode(QStringLiteral("^video[0-9]+$"));
    const QStringList nodes = QDir(deviceDirectory).entryList(QDir::System | QDir::Files);
    for (const QString& name : nodes) {
        if (!videoNode.match(name).hasMatch())
            continue;
        const QByteArray path = QFile::encodeName(deviceDirectory + u'/' + name);
        // Opening a V4L2 node without streaming has no effect on other users of the device.
        const int fd = ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno == EACCES || errno == EPERM)
            return CameraAuthorizationStatus::Denied;
    }
    return CameraAuthorizationStatus::Authorized;
}

void requestCameraAccess(std::function<void(bool granted)> completion,
                         const QString& deviceDirectory)
{
    completion(cameraAuthorizationStatus(deviceDirectory) == CameraAuthorizationStatus::Authorized);
}
