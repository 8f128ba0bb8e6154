/*
 * Returns the path of the private runtime subfolder "usb-phones" as file-name bytes, or nothing
 * when there is none.
 */
#include "devices/usbphone/socket/ServedPhonesFolder.h"

#include "platform/RuntimeFolder.h"

#include <QFile>

namespace usbphone {

std::optional<std::string> servedPhonesFolder()
{
    const std::optional<QString> folder = privateRuntimeSubfolder(QStringLiteral("usb-phones"));
    if (!folder)
        return std::nullopt;
    return QFile::encodeName(*folder).toStdString();
}

} // namespace usbphone
