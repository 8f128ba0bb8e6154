/*
 * Derives a usb-phones directory beside the virtual phones folder, creates it if needed and
 * returns its path only if it is a private directory of the current user.
 */
#include "devices/usbphone/ServedPhonesFolder.h"

#include "devices/virtualphone/VirtualPhoneDirectory.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace usbphone {

std::optional<std::string> servedPhonesFolder()
{
    const std::optional<QString> phones = VirtualPhoneDirectory::phonesFolder();
    if (!phones)
        return std::nullopt;
    // absolutePath() drops the last component: /data/phones gives /data/usb-phones.
    const std::string folder =
        QFile::encodeName(QFileInfo(*phones).absolutePath() + QStringLiteral("/usb-phones"))
            .toStdString();
    // EEXIST passes whatever the entry is; the lstat checks below decide.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    struct stat status
    {
    };
    // Never follow a link there, nor use a folder someone else could write to.
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::getuid() || (status.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}

} // namespace usbphone
