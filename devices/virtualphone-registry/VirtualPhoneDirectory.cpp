/*
 * Announces running virtual phones to other processes through folders on disk, with a held file
 * lock as the proof of life. The phone's process calls create() for a hidden, locked folder, fills
 * it, names its shared memory with recordSegment(), and then publish() renames the folder to the
 * phone's id. Readers call runningPhones(), which tests the lock of each visible folder, removes
 * the dead ones and parses the description of the others. Processes share nothing here but these
 * files and locks, so a rename within the phones folder is what makes a phone appear or vanish.
 */
#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"

#include "platform/RuntimeFolder.h"

#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "protocol/DeviceOrder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kDescriptionFile = QStringLiteral("phone.json");
const QString kLockFile = QStringLiteral("lock");
const QString kSegmentFile = QStringLiteral("segment");
// The leading dot keeps working folders apart from published ones, since create() refuses ids that
// start with a dot. Folders being removed carry the same prefix, so a cleanup that was cut short
// is picked up by a later runningPhones().
const QString kPreparingPrefix = QStringLiteral(".prep-");
// Largest width or height accepted, in pixels. At four bytes per pixel the biggest frame is 16384
// × 16384 × 4 = 1073741824 bytes, which still fits a signed 32-bit integer.
constexpr int kMaximumSide = 16384;

// Removes a folder that is out of sight already, and the shared-memory area it names.
void removeWithSegment(const QString& folder)
{
    // The area's name is stored inside the folder, so it has to be read before the folder goes. A
    // phone that never recorded one has no such file, and only its folder is removed.
    QFile segment(folder + QLatin1Char('/') + kSegmentFile);
    if (segment.open(QIODevice::ReadOnly)) {
        const QString name = QString::fromUtf8(segment.read(256));
        // The name comes from a file, so it must match the pattern before it reaches shm_unlink:
        // an empty or unrelated text unlinks nothing.
        if (VirtualPhoneDirectory::isSegmentName(name))
            ::shm_unlink(QFile::encodeName(QLatin1Char('/') + name).constData());
    }
    QDir(folder).removeRecursively();
}

std::optional<VirtualPhoneDescription> readDescription(const QString& folder)
{
    QFile file(folder + QLatin1Char('/') + kDescriptionFile);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Reads at most 65536 bytes. A longer file is cut, no longer parses as JSON, and gives a null
    // document, which the next check turns into "no description".
    const QJsonDocument document = QJsonDocument::fromJson(file.read(qint64{64} * 1024));
    if (!document.isObject())
        return std::nullopt;
    return VirtualPhoneDescription::fromJson(document.object(), folder);
}

} // namespace

// The folder is left out: whoever reads the description supplies the path it was found under.
QJsonObject VirtualPhoneDescription::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), id},       {QStringLiteral("name"), name},
        {QStringLiteral("width"), width}, {QStringLiteral("height"), height},
        {QStringLiteral("busy"), isBusy}, {QStringLiteral("locked"), isLocked},
        {QStringLiteral("pid"), pid},
    };
}

// Missing or mistyped fields fall back to an empty text, 0 or false. The checks below catch that
// for id, name, width and height; busy, locked and pid keep their defaults without being refused.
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
    return privateRuntimeSubfolder(QStringLiteral("phones"), error);
}

// ENOENT means the folder or its lock file is missing, ENOTDIR that part of the path is not a
// folder. With EMFILE or EACCES this returns false, and isAlive() then keeps the phone.
bool isGoneOpenError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool isAlive(const QString& folder)
{
    const QByteArray lockPath = QFile::encodeName(folder + QLatin1Char('/') + kLockFile);
    const FileDescriptor lock(::open(lockPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // errno still belongs to open() here; a call placed in between could overwrite it and change
    // the verdict.
    if (!lock)
        return !isGoneOpenError(errno);
    // The phone holds an exclusive lock; a shared one is only granted once it is gone. Shared, so
    // that two checkers never make each other believe a dead phone is alive.
    return ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool isSegmentName(const QString& name)
{
    // As shmsink names its area: the writer's pid and a counter, each padded to five places.
    static const QRegularExpression pattern(QStringLiteral("^shmpipe\\. *[0-9]+\\. *[0-9]+$"));
    return pattern.match(name).hasMatch();
}

// Several processes list the phones (the application's provider, control-bridge): a folder is
// first moved out of sight in one step, so exactly one of them removes it and none is left
// half-removed by two cleaners deleting the same files. The phone's shared-memory area goes with
// it: a killed phone cannot remove it, and each one holds megabytes of RAM in /dev/shm.
void removeDeadFolder(const QString& path)
{
    // The new name stays in the same parent folder, so the rename is a single step on one file
    // system. The process id and 64 random bits keep cleaners from choosing the same name. The
    // path must not end in a slash, or absolutePath() would return the folder itself instead of
    // its parent.
    const QString doomed = QFileInfo(path).absolutePath() + QLatin1Char('/') + kPreparingPrefix +
                           QStringLiteral("dead-%1-%2")
                               .arg(::getpid())
                               .arg(QRandomGenerator::global()->generate64(), 0, 16);
    // When two cleaners race, the second rename fails because the path is gone, and that cleaner
    // leaves the removal to the first.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(doomed).constData()) == 0)
        removeWithSegment(doomed);
}

QList<VirtualPhoneDescription> runningPhones()
{
    QList<VirtualPhoneDescription> phones;
    const std::optional<QString> folder = phonesFolder();
    if (!folder)
        return phones;
    // Hidden entries are asked for so that abandoned working folders get cleaned up; symbolic
    // links are skipped. The list is a snapshot: a folder that vanishes during the loop tests as
    // dead, and its rename then fails without effect.
    const QFileInfoList entries = QDir(*folder).entryInfoList(
        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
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
        // The lock is tested before the description is read, because a killed phone leaves a
        // perfectly valid phone.json behind.
        if (!isAlive(path)) {
            removeDeadFolder(path);
            continue;
        }
        // A live phone whose description cannot be read is left out of the list, but its folder
        // stays.
        if (std::optional<VirtualPhoneDescription> description = readDescription(path))
            phones.append(*description);
    }
    return phones;
}

// Only the busy flag and the name enter the key, so a locked phone gets no different place from an
// unlocked one.
void sortForMirroring(QList<VirtualPhoneDescription>& phones)
{
    DeviceOrder::sort(phones.begin(), phones.end(), [](const VirtualPhoneDescription& phone) {
        return DeviceOrder::Key{phone.isBusy, phone.name};
    });
}

} // namespace VirtualPhoneDirectory

std::unique_ptr<VirtualPhoneRegistration> VirtualPhoneRegistration::create(const QString& id,
                                                                           QString* error)
{
    // The id becomes a folder name: a slash would lead into another folder, and a leading dot
    // would make the phone hidden from runningPhones().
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
        if (VirtualPhoneDirectory::isAlive(published)) {
            if (error)
                *error = QStringLiteral("a phone with the id %1 is already running").arg(id);
            return nullptr;
        }
        VirtualPhoneDirectory::removeDeadFolder(published);
    }

    // Plain new, since the private constructor is out of reach for std::make_unique. From here on,
    // an early return runs the destructor, which cleans up whatever folder_ names.
    std::unique_ptr<VirtualPhoneRegistration> registration(new VirtualPhoneRegistration);
    registration->phonesFolder_ = *phones;
    registration->id_ = id;
    registration->folder_ = *phones + QLatin1Char('/') + kPreparingPrefix + id + QLatin1Char('-') +
                            QString::number(QRandomGenerator::global()->generate(), 36);
    const QByteArray folder = QFile::encodeName(registration->folder_);
    if (::mkdir(folder.constData(), 0700) != 0) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(registration->folder_);
        // This object made no folder, so the path is cleared to keep the destructor from removing
        // one that belongs to someone else.
        registration->folder_.clear();
        return nullptr;
    }
    const QByteArray lockPath =
        QFile::encodeName(registration->folder_ + QLatin1Char('/') + kLockFile);
    // O_CLOEXEC matters for more than tidiness: a program started by the phone would otherwise
    // inherit the descriptor and keep the lock held after the phone died.
    registration->lock_.reset(
        ::open(lockPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The lock is taken while the folder is still hidden, so a published folder is never seen with
    // its lock not yet held. It follows the open file, not the path, and therefore survives the
    // renames.
    if (!registration->lock_ || ::flock(registration->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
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
        // If the rename fails, the folder is removed where it stands. The lock is still held
        // meanwhile, as lock_ is only released after this body has run.
        const QString doomed = ::rename(QFile::encodeName(folder_).constData(),
                                        QFile::encodeName(hidden).constData()) == 0
                                   ? hidden
                                   : folder_;
        removeWithSegment(doomed);
    }
}

QString VirtualPhoneRegistration::publishedFolder() const
{
    return phonesFolder_ + QLatin1Char('/') + id_;
}

bool VirtualPhoneRegistration::recordSegment(const QString& name, QString* error)
{
    if (!VirtualPhoneDirectory::isSegmentName(name)) {
        if (error)
            *error = QStringLiteral("%1 is not a shared-memory area of shmsink").arg(name);
        return false;
    }
    // Uses the current folder, so it works before and after publish(). QSaveFile puts the file in
    // place at commit(), so a cleaner never reads half a name.
    QSaveFile file(folder_ + QLatin1Char('/') + kSegmentFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(name.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error =
                QStringLiteral("cannot record the shared-memory area: %1").arg(file.errorString());
        return false;
    }
    return true;
}

// The caller's id and folder are overwritten with those of the registration. On failure the folder
// keeps its present name, so the call can be repeated.
bool VirtualPhoneRegistration::publish(VirtualPhoneDescription description, QString* error)
{
    const QString target = publishedFolder();
    description.id = id_;
    description.folder = target;
    QSaveFile file(folder_ + QLatin1Char('/') + kDescriptionFile);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(description.toJson()).toJson(QJsonDocument::Compact)) < 0 ||
        !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write the description: %1").arg(file.errorString());
        return false;
    }
    // Everything must be in the folder by now, as this rename makes it visible. It fails if a
    // folder with files already has that name, so of two phones prepared with one id, only the
    // first to publish succeeds.
    if (::rename(QFile::encodeName(folder_).constData(), QFile::encodeName(target).constData()) !=
        0) {
        if (error)
            *error = QStringLiteral("cannot publish %1: %2").arg(target, systemErrorText(errno));
        return false;
    }
    // folder() now returns the new path; paths built from it earlier no longer exist. The
    // destructor also relies on this to find the folder.
    folder_ = target;
    return true;
}
