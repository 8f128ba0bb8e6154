/*
 * Keeps a directory of running virtual phones in a private per-user folder, where a phone counts
 * as running while its process holds a lock on a file. On the phone's side, create() prepares and
 * locks a hidden folder, publish() writes the description and renames the folder into view, and
 * the destructor takes it away again. On the reader's side, runningPhones() walks the folders,
 * drops those whose lock is free and returns the descriptions of the rest. Both sides go through
 * phonesFolder(), which creates and checks the location on each call.
 */
#include "devices/virtualphone/VirtualPhoneDirectory.h"

#include "protocol/DeviceOrder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>

#include <algorithm>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDescriptionFile = QStringLiteral("phone.json");
const QString kLockFile = QStringLiteral("lock");
// Marks folders that are being prepared or removed. runningPhones() never lists them, and removes
// those left behind by a process that died.
const QString kPreparingPrefix = QStringLiteral(".prep-");
// Limit for each side of the screen, inclusive: 16384 is accepted, 16385 makes fromJson() refuse
// the description.
constexpr int kMaximumSide = 16384;

// A folder of ours that nobody else may enter: created 0700, refused when someone else owns it
// or when it is a symbolic link (a planted link in /tmp must not redirect our sockets).
bool ensurePrivateFolder(const QString& path, QString* error)
{
    const QByteArray native = QFile::encodeName(path);
    // An existing path is no error yet: the checks below decide whether it can be used. Creating
    // first and checking afterwards also covers another process making the folder at the same
    // moment.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2")
                         .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat info
    {
    };
    // lstat looks at the link itself where stat would follow it, so a link to a folder fails
    // S_ISDIR. The owner is compared because mkdir accepts a folder that was already there.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
        if (error)
            *error = QStringLiteral("%1 is not a folder of the current user").arg(path);
        return false;
    }
    // 077 covers the rights of group and others. A folder with mode 0755 gives 0755 & 077 = 055
    // and is tightened to 0700; one with 0700 gives 0 and is left alone. This comes after the
    // owner check, so only the user's own folder is changed.
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        if (error)
            *error = QStringLiteral("cannot make %1 private").arg(path);
        return false;
    }
    return true;
}

QString baseFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A relative value is ignored, since it would lead processes with different working
    // directories to different folders.
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return runtime + QStringLiteral("/zaderoviva");
    // /tmp is shared by all users, so the user's number is part of the name: user 1000 gets
    // /tmp/zaderoviva-1000.
    return QStringLiteral("/tmp/zaderoviva-%1").arg(::getuid());
}

std::optional<VirtualPhoneDescription> readDescription(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + kDescriptionFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The read is capped at 64 KiB, so an oversized file costs little memory; cut off in the
    // middle, it fails to parse and counts as having no description.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(64 * 1024));
    if (!document.isObject())
        return std::nullopt;
    return VirtualPhoneDescription::fromJson(document.object(), folder);
}

} // namespace

QJsonObject VirtualPhoneDescription::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id},       {QStringLiteral("name"), name},
        {QStringLiteral("width"), width}, {QStringLiteral("height"), height},
        {QStringLiteral("busy"), isBusy}, {QStringLiteral("locked"), isLocked},
        {QStringLiteral("pid"), pid},
    };
}

// Builds the description first and checks it afterwards. toInt() gives 0 for an absent,
// non-numeric or fractional value, so the lower bound of 1 also catches a missing or malformed
// size.
std::optional<VirtualPhoneDescription> VirtualPhoneDescription::fromJson(const QJsonObject& json,
                                                                         const QString& folder)
{
    VirtualPhoneDescription description;
    description.id = json.value(QStringLiteral("id")).toString();
    description.name = json.value(QStringLiteral("name")).toString();
    description.width = json.value(QStringLiteral("width")).toInt();
    description.height = json.value(QStringLiteral("height")).toInt();
    description.isBusy = json.value(QStringLiteral("busy")).toBool();
    description.isLocked = json.value(QStringLiteral("locked")).toBool();
    description.pid = json.value(QStringLiteral("pid")).toInteger();
    // The path is the one the caller read from, not something the JSON can set; the socket paths
    // are derived from it.
    description.folder = folder;
    if (description.id.isEmpty() || description.id.contains(QLatin1Char('/')) ||
        description.name.isEmpty())
        return std::nullopt;
    if (description.width < 1 || description.width > kMaximumSide || description.height < 1 ||
        description.height > kMaximumSide)
        return std::nullopt;
    return description;
}

namespace VirtualPhoneDirectory {

std::optional<QString> phonesFolder(QString* error)
{
    const QString base = baseFolder();
    // mkdir creates one level only, so the base must exist before the phones folder. If the base
    // is refused, nothing is created below it and the reason is already in the error text.
    if (!ensurePrivateFolder(base, error))
        return std::nullopt;
    const QString phones = base + QStringLiteral("/phones");
    if (!ensurePrivateFolder(phones, error))
        return std::nullopt;
    return phones;
}

bool isAlive(const QString& folder)
{
    const QByteArray lockPath = QFile::encodeName(folder + QLatin1Char('/') + kLockFile);
    const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // The phone holds an exclusive lock; a shared one is only granted once it is gone. Shared, so
    // that two checkers never make each other believe a dead phone is alive.
    const bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    // The result was worked out before close(), which may change errno. Closing also gives back
    // the shared lock this check was granted if the phone was gone.
    return alive;
}

// Several processes list the phones (the application's provider, control-bridge): a folder is
// first moved out of sight in one step, so exactly one of them removes it and none is left
// half-removed by two cleaners deleting the same files.
static void removeDeadFolder(const QString& path)
{
    const QString doomed = QFileInfo(path).absolutePath() + QLatin1Char('/') + kPreparingPrefix +
                           QStringLiteral("dead-%1-%2")
                               .arg(::getpid())
                               .arg(QRandomGenerator::global()->generate64(), 0, 16);
    // Only the process whose rename succeeded deletes; for the others the old path no longer
    // exists and there is nothing left to do.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(doomed).constData()) == 0)
        QDir(doomed).removeRecursively();
}

QList<VirtualPhoneDescription> runningPhones()
{
    QList<VirtualPhoneDescription> phones;
    const std::optional<QString> folder = phonesFolder();
    // Without a usable folder the result is an empty list, the same as when no phone runs; the
    // reason is not passed on.
    if (!folder)
        return phones;
    const QFileInfoList entries = QDir(*folder).entryInfoList(
        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    // Taken once, so all entries are measured against the same moment. A hidden folder changed 10
    // seconds ago is still spared, one changed 11 seconds ago is removed if its lock is free.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (entry.fileName().startsWith(QLatin1Char('.'))) {
            // A phone that died while preparing its folder. Give a live one time to take its lock.
            if (entry.fileName().startsWith(kPreparingPrefix) &&
                entry.lastModified().secsTo(now) > 10 && !isAlive(path))
                removeDeadFolder(path);
            continue;
        }
        if (!isAlive(path)) {
            removeDeadFolder(path);
            continue;
        }
        // A folder that is locked but has no valid description is passed over without being
        // removed, because its phone is still running.
        if (std::optional<VirtualPhoneDescription> description = readDescription(path))
            phones.append(*description);
    }
    return phones;
}

void sortForMirroring(QList<VirtualPhoneDescription>& phones)
{
    // The order itself is decided in DeviceOrder; this only maps a phone to the key it compares.
    DeviceOrder::sort(phones.begin(), phones.end(), [](const VirtualPhoneDescription& phone) {
        return DeviceOrder::Key{phone.isBusy, phone.name};
    });
}

} // namespace VirtualPhoneDirectory

std::unique_ptr<VirtualPhoneRegistration> VirtualPhoneRegistration::create(const QString& id,
                                                                           QString* error)
{
    // These ids are refused before anything touches the disk. An empty one would make the
    // published path the phones folder itself.
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || id.startsWith(QLatin1Char('.'))) {
        if (error)
            *error = QStringLiteral("invalid phone id");
        return nullptr;
    }
    const std::optional<QString> phones = VirtualPhoneDirectory::phonesFolder(error);
    if (!phones)
        return nullptr;
    const QString published = *phones + QLatin1Char('/') + id;
    if (QFileInfo::exists(published)) {
        // A live phone keeps its id and the newcomer is refused; a folder left by a dead one must
        // go, since publish() cannot rename onto a folder that has files in it.
        if (VirtualPhoneDirectory::isAlive(published)) {
            if (error)
                *error = QStringLiteral("a phone with the id %1 is already running").arg(id);
            return nullptr;
        }
        QDir(published).removeRecursively();
    }

    std::unique_ptr<VirtualPhoneRegistration> registration(new VirtualPhoneRegistration);
    registration->phonesFolder_ = *phones;
    registration->id_ = id;
    // The random suffix lets two processes prepare the same id side by side: each gets its own
    // folder, and the clash is settled in publish().
    registration->folder_ = *phones + QLatin1Char('/') + kPreparingPrefix + id + QLatin1Char('-') +
                            QString::number(QRandomGenerator::global()->generate(), 36);
    const QByteArray folder = QFile::encodeName(registration->folder_);
    if (::mkdir(folder.constData(), 0700) != 0) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(registration->folder_);
        // An empty folder_ tells the destructor that there is nothing to remove.
        registration->folder_.clear();
        return nullptr;
    }
    const QByteArray lockPath =
        QFile::encodeName(registration->folder_ + QLatin1Char('/') + kLockFile);
    // O_EXCL insists on a new file, so the lock is never taken on one that somebody else put
    // there.
    registration->lockFd_ =
        ::open(lockPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait without end.
    if (registration->lockFd_ < 0 || ::flock(registration->lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (error)
            *error = QStringLiteral("cannot lock %1").arg(registration->folder_);
        return nullptr; // the destructor removes the folder
    }
    return registration;
}

VirtualPhoneRegistration::~VirtualPhoneRegistration()
{
    if (!folder_.isEmpty()) {
        // Vanish in one step (watchers see one rename), then clean up under a hidden name.
        const QString hidden = phonesFolder_ + QLatin1Char('/') + kPreparingPrefix +
                               QStringLiteral("gone-") + id_ + QLatin1Char('-') +
                               QString::number(QRandomGenerator::global()->generate(), 36);
        const QString doomed = ::rename(QFile::encodeName(folder_).constData(),
                                        QFile::encodeName(hidden).constData()) == 0
                                   ? hidden
                                   : folder_;
        // Runs while the lock is still held, so other processes do not take the folder for a dead
        // phone's before it has been moved away.
        QDir(doomed).removeRecursively();
    }
    // Closing the descriptor gives up the lock, so it comes last, after the folder has been dealt
    // with.
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString VirtualPhoneRegistration::publishedFolder() const
{
    return phonesFolder_ + QLatin1Char('/') + id_;
}

bool VirtualPhoneRegistration::publish(VirtualPhoneDescription description, QString* error)
{
    // The hidden folder's files move along with the rename below, including sockets already bound
    // in it, which can then be reached under this path.
    const QString target = publishedFolder();
    description.id = id_;
    description.folder = target;
    QSaveFile file(folder_ + QLatin1Char('/') + kDescriptionFile);
    // The description must be committed before the folder is renamed, or readers could find a
    // visible phone without one. QSaveFile replaces the file only at commit(), so a failed write
    // leaves no partial phone.json.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(description.toJson()).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write the description: %1").arg(file.errorString());
        return false;
    }
    // Calling publish() again after a success rewrites the description, and this rename of the
    // folder onto itself changes nothing and succeeds.
    if (::rename(QFile::encodeName(folder_).constData(), QFile::encodeName(target).constData()) !=
        0) {
        if (error)
            *error = QStringLiteral("cannot publish %1: %2")
                         .arg(target, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Set only after the rename has succeeded, so folder_ names the folder's real place on every
    // return and the destructor removes the right one.
    folder_ = target;
    return true;
}
