#include "capture/ScreenshotFile.h"

#include "capture/PngEncoder.h"
#include "capture/ScreenshotError.h"
#include "platform/ErrorText.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// Our temporary files: hidden, named so that nothing else is taken for one.
constexpr char kTemporaryPrefix[] = ".ZaderoviVA-";
constexpr int kTemporaryRandomLength = 6;
// A temporary file untouched for this long was left by a writer that crashed: a screenshot is
// written in well under a second.
constexpr std::time_t kStaleAfterSeconds = std::time_t{10} * 60;

bool isTemporaryName(const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^%1[A-Za-z0-9]{%2}$")
            .arg(QRegularExpression::escape(QLatin1String(kTemporaryPrefix)))
            .arg(kTemporaryRandomLength));
    return pattern.match(name).hasMatch();
}

// Creates a new temporary file in `folder` for writing; its mode is what the user's umask makes
// of 0666, as for any file they create. -1 with errno on failure.
int createTemporaryFile(const QString& folder, QByteArray* path)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name = QLatin1String(kTemporaryPrefix);
        for (int i = 0; i < kTemporaryRandomLength; ++i)
            name += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(62)]);
        *path = QFile::encodeName(folder + u'/' + name);
        const int fd = ::open(path->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Removes what an earlier, crashed write of ours left in `folder`: regular files of our own
// with our temporary name, untouched for a while. Nothing else is looked at twice.
void removeStaleTemporaryFiles(const QString& folder)
{
    const QStringList names = QDir(folder).entryList({QLatin1String(kTemporaryPrefix) + u'*'},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    const std::time_t now = std::time(nullptr);
    for (const QString& name : names) {
        if (!isTemporaryName(name))
            continue;
        const QByteArray path = QFile::encodeName(folder + u'/' + name);
        struct stat status
        {
        };
        if (::lstat(path.constData(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || now - status.st_mtime < kStaleAfterSeconds)
            continue;
        ::unlink(path.constData());
    }
}

// Makes the folder's entries durable: a file renamed into it is then there after a crash.
void syncFolder(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

enum class Naming
{
    named,
    taken,       // `to` exists
    unsupported, // the file system can do neither
    failed,      // errno says why
};

// The file system cannot do this at all, rather than this call failing.
bool renameIsUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}
bool linkIsUnsupported(int error)
{
    return renameIsUnsupported(error) || error == EPERM;
}

// Moves `from` to `to` unless `to` exists. A file system without RENAME_NOREPLACE is asked for
// a hard link, which refuses to replace just the same. Writing `to` directly (O_EXCL) would also
// never replace, but would show a partial file under the name while writing and after a crash,
// so there is no third way.
Naming nameWithoutReplacing(const ScreenshotNaming& naming, const QByteArray& from,
                            const QByteArray& to)
{
    if (naming.renameNoReplace(from.constData(), to.constData()) == 0)
        return Naming::named;
    if (errno == EEXIST)
        return Naming::taken;
    if (!renameIsUnsupported(errno))
        return Naming::failed;
    if (naming.link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return Naming::named;
    }
    if (errno == EEXIST)
        return Naming::taken;
    return linkIsUnsupported(errno) ? Naming::unsupported : Naming::failed;
}

} // namespace

ScreenshotNaming ScreenshotNaming::system()
{
    return {[](const char* from, const char* to) {
                return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
            },
            [](const char* from, const char* to) { return ::link(from, to); }};
}

namespace {

QString datedFileName(const QString& prefix, const QDateTime& localTime, int number,
                      const QString& extension)
{
    // Fixed digits and calendar whatever the user's settings.
    const QString stamp =
        QLocale::c().toString(localTime, QStringLiteral("yyyy-MM-dd 'à' HH.mm.ss"));
    const QString suffix = number > 1 ? QStringLiteral(" %1").arg(number) : QString();
    return prefix + stamp + suffix + extension;
}

} // namespace

QString screenshotFileName(const QDateTime& localTime, int number)
{
    return datedFileName(QStringLiteral("ZaderoviVA – "), localTime, number,
                         QStringLiteral(".png"));
}

QString recordingFileName(const QDateTime& localTime, int number)
{
    return datedFileName(QStringLiteral("ZaderoviVA – Enregistrement "), localTime, number,
                         QStringLiteral(".mov"));
}

ScreenshotResult createNewRecordingFile(const QString& folder, const QDateTime& localTime)
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error)
        return ScreenshotResult::failure(systemErrorText(error.value()));
    const QString folderPath = QDir(folder).absolutePath();
    for (int number = 1; number < 100000; ++number) {
        const QString path = folderPath + u'/' + recordingFileName(localTime, number);
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            syncFolder(folderPath);
            return ScreenshotResult::success(path);
        }
        if (errno != EEXIST)
            return ScreenshotResult::failure(systemErrorText(errno));
    }
    return ScreenshotResult::failure(systemErrorText(EEXIST));
}

ScreenshotResult writeNewScreenshotFile(const QString& folder, const QDateTime& localTime,
                                        const QByteArray& data, const ScreenshotNaming& naming)
{
    const QString folderPath = QDir(folder).absolutePath();
    removeStaleTemporaryFiles(folderPath);
    QByteArray temporary;
    const int fd = createTemporaryFile(folderPath, &temporary);
    if (fd < 0)
        return ScreenshotResult::failure(systemErrorText(errno));
    // Written whole, and on disk, before it gets its name: the name never shows a partial file.
    const bool written = writeAll(fd, data) && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.constData());
        return ScreenshotResult::failure(systemErrorText(writeError));
    }
    for (int number = 1;; ++number) {
        const QString path = folderPath + u'/' + screenshotFileName(localTime, number);
        const Naming named = nameWithoutReplacing(naming, temporary, QFile::encodeName(path));
        if (named == Naming::named) {
            syncFolder(folderPath);
            return ScreenshotResult::success(path);
        }
        if (named != Naming::taken || number >= 100000) {
            const int renameError = errno;
            ::unlink(temporary.constData());
            return ScreenshotResult::failure(
                named == Naming::unsupported
                    ? errorDescription(ScreenshotError::folderCannotNameSafely)
                    : systemErrorText(renameError));
        }
    }
}

ScreenshotResult writeScreenshot(const VideoFrame& frame, const QString& folder,
                                 const std::function<QDateTime()>& now)
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
    if (error)
        return ScreenshotResult::failure(systemErrorText(error.value()));
    const std::optional<QByteArray> png = encodePng(frame);
    if (!png)
        return ScreenshotResult::failure(errorDescription(ScreenshotError::encodingFailed));
    return writeNewScreenshotFile(folder, now(), *png);
}
