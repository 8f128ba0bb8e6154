/*
 * Chooses the runtime folder's path and creates folders that must be private to the current user.
 * Each folder is created if missing, opened, then checked for owner and mode through that
 * descriptor. A subfolder is handled only after its parent has passed.
 */
#include "platform/RuntimeFolder.h"

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString runtimeFolderPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative value would depend on the working directory, so it is ignored like an empty one.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime + QStringLiteral("/zaderoviva");
    return QStringLiteral("/tmp/zaderoviva-%1").arg(::getuid());
}

bool ensurePrivateFolder(const QString& path, QString* error)
{
    const auto fail = [error](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray native = QFile::encodeName(path);
    // An existing folder is fine here, as the checks below decide. Only the last path component is
    // created; a missing parent is an error.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return fail(QStringLiteral("cannot create %1: %2").arg(path, systemErrorText(errno)));
    // Checked on the folder itself, never through a link: a link planted in /tmp must not
    // redirect our sockets, and a folder someone else made first could be read by them.
    const FileDescriptor folder(
        ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // A link can be reported with either code, depending on which open flag the system applies
        // first.
        if (errno == ELOOP || errno == ENOTDIR)
            return fail(QStringLiteral("%1 is a symbolic link or not a folder; refusing to use "
                                       "it (remove it, or set XDG_RUNTIME_DIR)")
                            .arg(path));
        return fail(QStringLiteral("cannot open %1: %2").arg(path, systemErrorText(errno)));
    }
    struct stat info
    {
    };
    // Examines the opened folder, not the path, which could have been replaced since.
    if (::fstat(folder.get(), &info) != 0)
        return fail(QStringLiteral("cannot examine %1: %2").arg(path, systemErrorText(errno)));
    if (info.st_uid != ::getuid())
        return fail(QStringLiteral("%1 belongs to another user (uid %2); refusing to use it "
                                   "(remove it, or set XDG_RUNTIME_DIR)")
                        .arg(path)
                        .arg(info.st_uid));
    // The mask includes the set-id and sticky bits, so 01700 is refused as well as 0755.
    if ((info.st_mode & 07777) != 0700)
        return fail(QStringLiteral("%1 is not private (mode %2, 0700 wanted); refusing to use it")
                        .arg(path)
                        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0')));
    return true;
}

std::optional<QString> privateRuntimeSubfolder(const QString& name, QString* error)
{
    const QString base = runtimeFolderPath();
    // Parent first: once it is private, other ordinary users cannot plant anything at the
    // subfolder's path.
    if (!ensurePrivateFolder(base, error))
        return std::nullopt;
    const QString folder = base + QLatin1Char('/') + name;
    if (!ensurePrivateFolder(folder, error))
        return std::nullopt;
    return folder;
}
