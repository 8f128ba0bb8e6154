#include "capture/ScreenshotFile.h"

#include "capture/PngEncoder.h"
#include "capture/ScreenshotError.h"

#include <QDir>
#include <QFile>
#include <QLocale>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The system's description of `error`, in the user's language where the C library has it.
QString systemErrorDescription(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const QByteArray& data)
{
    const char* cursor = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, cursor, std::size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        cursor += written;
        left -= written;
    }
    return true;
}

// Moves `from` to `to` unless `to` exists; errno EEXIST when it does.
bool renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link refuses to replace just the same.
    if (::link(from.constData(), to.constData()) != 0)
        return false;
    ::unlink(from.constData());
    return true;
}

} // namespace

QString screenshotFileName(const QDateTime& localTime, int number)
{
    // Fixed digits and calendar whatever the user's settings.
    const QString stamp =
        QLocale::c().toString(localTime, QStringLiteral("yyyy-MM-dd 'à' HH.mm.ss"));
    const QString suffix = number > 1 ? QStringLiteral(" %1").arg(number) : QString();
    return QStringLiteral("ZaderoviVA – ") + stamp + suffix + QStringLiteral(".png");
}

ScreenshotResult writeNewScreenshotFile(const QString& folder, const QDateTime& localTime,
                                        const QByteArray& data)
{
    const QString folderPath = QDir(folder).absolutePath();
    QByteArray temporary = QFile::encodeName(folderPath + QStringLiteral("/.ZaderoviVA-XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return ScreenshotResult::failure(systemErrorDescription(errno));
    // Written whole, and on disk, before it gets its name: the name never shows a partial file.
    const bool written = writeAll(fd, data) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        return ScreenshotResult::failure(systemErrorDescription(writeError));
    }
    for (int number = 1;; ++number) {
        const QString path = folderPath + u'/' + screenshotFileName(localTime, number);
        if (renameNoReplace(temporary, QFile::encodeName(path)))
            return ScreenshotResult::success(path);
        if (errno != EEXIST || number >= 100000) {
            const int renameError = errno;
            ::unlink(temporary.constData());
            return ScreenshotResult::failure(systemErrorDescription(renameError));
        }
    }
}

ScreenshotResult writeScreenshot(const VideoFrame& frame, const QString& folder,
                                 const std::function<QDateTime()>& now)
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error)
        return ScreenshotResult::failure(systemErrorDescription(error.value()));
    const std::optional<QByteArray> png = encodePng(frame);
    if (!png)
        return ScreenshotResult::failure(errorDescription(ScreenshotError::encodingFailed));
    return writeNewScreenshotFile(folder, now(), *png);
}
