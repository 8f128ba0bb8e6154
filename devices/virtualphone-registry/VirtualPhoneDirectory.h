#pragma once

#include "platform/FileDescriptor.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// Where running virtual phones announce themselves: one folder per phone under
// `$XDG_RUNTIME_DIR/zaderoviva/phones/` (or `/tmp/zaderoviva-<uid>/phones/` without a runtime
// directory), holding
//   phone.json    the description below,
//   video.sock    the shared-memory frame socket (GStreamer shmsink),
//   control.sock  the control socket (one JSON object per line),
//   lock          a file the phone keeps locked (flock) for as long as it runs,
//   segment       the name of the phone's shared-memory area in /dev/shm (shmsink's).
// A folder appears complete in one step (it is prepared under a hidden name, then renamed) and
// is removed when the phone quits. A folder whose lock is free belongs to a dead phone: it is
// ignored and cleaned up, with the shared-memory area it names.

// The sockets' names in a phone's folder.
inline constexpr char kVideoSocketName[] = "video.sock";
inline constexpr char kControlSocketName[] = "control.sock";

struct VirtualPhoneDescription
{
    QString id;
    QString name;
    int width = 0;
    int height = 0;
    bool isBusy = false;   // started with --busy: in use by another application
    bool isLocked = false; // started with --locked: refuses control
    qint64 pid = 0;
    QString folder; // absolute path of the phone's folder

    QString videoSocketPath() const { return folder + u'/' + QLatin1String(kVideoSocketName); }
    QString controlSocketPath() const { return folder + u'/' + QLatin1String(kControlSocketName); }

    QJsonObject toJson() const;
    // None when a field is missing or out of range.
    static std::optional<VirtualPhoneDescription> fromJson(const QJsonObject& json,
                                                           const QString& folder);

    friend bool operator==(const VirtualPhoneDescription&,
                           const VirtualPhoneDescription&) = default;
};

namespace VirtualPhoneDirectory {

// The phones folder, created (mode 0700) when missing. None, with a reason in `error`, when it
// cannot be created or is not a private folder of the current user.
std::optional<QString> phonesFolder(QString* error = nullptr);

// The phones that are running now, in no particular order. Folders of dead phones are removed.
QList<VirtualPhoneDescription> runningPhones();

// False only when the phone owning `folder` is known to be gone: its lock is free, or the lock
// file or folder is missing. A lock that cannot be opened for another reason (no descriptors
// left, no permission…) says nothing about the phone, so it counts as alive.
bool isAlive(const QString& folder);
// Whether open(2) failing with `error` on a phone's lock file means the phone is gone.
bool isGoneOpenError(int error);

// Whether `name` (without a leading slash) is a shared-memory area as shmsink names them.
bool isSegmentName(const QString& name);

// Removes the folder of a dead phone and its shared-memory area; safe against other cleaners.
void removeDeadFolder(const QString& path);

// The order in which the application picks a device: free before busy, then by name (letters
// without regard to case, digit runs by value). Stable.
void sortForMirroring(QList<VirtualPhoneDescription>& phones);

} // namespace VirtualPhoneDirectory

// A running phone's presence in the phones folder, for the phone's own process. Destroying it
// removes the folder.
class VirtualPhoneRegistration
{
public:
    // Prepares a private, locked folder for the phone `id`; sockets go into folder().
    static std::unique_ptr<VirtualPhoneRegistration> create(const QString& id,
                                                            QString* error = nullptr);
    ~VirtualPhoneRegistration();

    VirtualPhoneRegistration(const VirtualPhoneRegistration&) = delete;
    VirtualPhoneRegistration& operator=(const VirtualPhoneRegistration&) = delete;

    // The folder the phone's files live in: hidden until publish(), then under the phone's id.
    QString folder() const { return folder_; }
    // The path the folder will have once published.
    QString publishedFolder() const;

    // Records the name of the phone's shared-memory area (without the leading slash), so that
    // whoever removes the folder of the phone once dead removes the area too.
    bool recordSegment(const QString& name, QString* error = nullptr);

    // Writes the description and makes the phone visible.
    bool publish(VirtualPhoneDescription description, QString* error = nullptr);

private:
    VirtualPhoneRegistration() = default;
    QString phonesFolder_;
    QString id_;
    QString folder_;
    FileDescriptor lock_;
};
