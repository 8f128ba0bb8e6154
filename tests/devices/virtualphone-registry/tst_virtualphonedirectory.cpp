// The phones folder without phone processes: which folders count as dead phones and are
// removed (with their shared-memory area), and which base folders are refused.

#include "tests/devices/virtualphone-registry/DescriptorExhaustion.h"
#include "tests/support/EffectiveUser.h"

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "platform/FileDescriptor.h"
#include "platform/RuntimeFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds folders as phones would leave them and checks which count as dead and are removed, this
// process playing the living phone. placePhone() writes a folder with its lock in one of these
// states and keeps a held lock in held_ until cleanup() releases it. On top of that, tests make
// the lock impossible to open, record shared-memory names in the folder or through a registration,
// and offer base folders of several kinds to ensurePrivateFolder().
enum class Lock
{
    HeldByPhone,
    Free,
    Missing,
    SymbolicLink, // cannot be opened (O_NOFOLLOW): tells nothing about the phone
};

} // namespace

// Lets the enum be stored in a QVariant, which QTest needs for a column of this type.
Q_DECLARE_METATYPE(Lock)

class VirtualPhoneDirectoryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(runtime_.isValid());
        // Set before the first request for the phones folder, so that the tests delete things in a
        // temporary place and not in the user's session.
        qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
        const std::optional<QString> phones = VirtualPhoneDirectory::phonesFolder();
        QVERIFY(phones);
        phones_ = *phones;
    }

    void cleanup()
    {
        // The lock is released first, then the whole folder is deleted. Asking for the phones
        // folder again recreates it, so the path in phones_ stays valid for the next test.
        held_.reset();
        QDir(phones_).removeRecursively();
        QVERIFY(VirtualPhoneDirectory::phonesFolder());
    }

    void onlyAFreeOrMissingLockMeansDead_data()
    {
        QTest::addColumn<Lock>("lock");
        QTest::addColumn<bool>("isAlive");
        QTest::newRow("held by the phone") << Lock::HeldByPhone << true;
        QTest::newRow("free") << Lock::Free << false;
        QTest::newRow("missing") << Lock::Missing << false;
        QTest::newRow("cannot be opened") << Lock::SymbolicLink << true;
    }

    void onlyAFreeOrMissingLockMeansDead()
    {
        QFETCH(Lock, lock);
        QFETCH(bool, isAlive);
        const QString folder = placePhone(QStringLiteral("vphone-1"), lock);
        // Asked before the listing below, which removes dead folders: afterwards the answer would
        // be about a missing folder, not about the lock.
        QCOMPARE(VirtualPhoneDirectory::isAlive(folder), isAlive);

        const QList<VirtualPhoneDescription> running = VirtualPhoneDirectory::runningPhones();
        QCOMPARE(QFileInfo::exists(folder), isAlive);
        QCOMPARE(running.size(), isAlive ? 1 : 0);
    }

    void folderMissingOrNotAFolderMeansDead()
    {
        // With the folder itself gone there is no lock to find, which counts as dead and not as a
        // failure to open.
        QVERIFY(!VirtualPhoneDirectory::isAlive(phones_ + QStringLiteral("/nobody-here")));
        QFile file(phones_ + QStringLiteral("/plain-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(!VirtualPhoneDirectory::isAlive(file.fileName())); // ENOTDIR
    }

    // A live phone must not be unregistered because its lock file could not be opened.
    void lockThatCannotBeOpenedKeepsThePhoneAlive()
    {
        // Placed before the descriptors run out, as creating the files needs some.
        const QString folder = placePhone(QStringLiteral("vphone-2"), Lock::HeldByPhone);
        {
            const DescriptorExhaustion exhausted; // EMFILE
            QVERIFY(VirtualPhoneDirectory::isAlive(folder));
        }
        {
            const AsUnprivilegedUser nobody; // EACCES: the folder is root's, 0700
            if (::geteuid() == 0)
                QSKIP("needs root to take another user's identity");
            QVERIFY(VirtualPhoneDirectory::isAlive(folder));
        }
    }

    // Whoever removes a dead phone's folder removes the shared-memory area it names, and only
    // an area named as shmsink names them.
    void deadPhonesSegmentGoesWithItsFolder_data()
    {
        QTest::addColumn<QString>("segment");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<bool>("isRemoved");
        // Both numbers are padded with spaces on the left, the process id to five characters: id
        // 1234 gives "shmpipe. 1234.    7". The id also keeps parallel runs apart.
        const QString ours = QStringLiteral("shmpipe.%1.    7").arg(::getpid(), 5);
        QTest::newRow("recorded") << ours << ours << true;
        // The area exists and is recorded correctly, yet its name does not have the expected form,
        // so it must stay.
        QTest::newRow("not a shmsink name")
            << QStringLiteral("zv-test-%1").arg(::getpid())
            << QStringLiteral("zv-test-%1").arg(::getpid()) << false;
        // From /dev/shm this path leads back to the very same area, but a name containing a path
        // is refused whatever it points to.
        QTest::newRow("a path") << ours << QStringLiteral("../shm/") + ours << false;
    }

    void deadPhonesSegmentGoesWithItsFolder()
    {
        QFETCH(QString, segment);
        QFETCH(QString, recorded);
        QFETCH(bool, isRemoved);
        // shm_open() takes the name with a leading slash, while the recorded name has none.
        const QByteArray name = QFile::encodeName(QLatin1Char('/') + segment);
        const FileDescriptor area(::shm_open(name.constData(), O_CREAT | O_RDWR, 0600));
        QVERIFY(area);
        const QString folder = placePhone(QStringLiteral("vphone-3"), Lock::Free);
        QFile file(folder + QStringLiteral("/segment"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(recorded.toUtf8());
        file.close();

        // The dead folder goes in every row, even when the name it recorded is not accepted.
        QVERIFY(VirtualPhoneDirectory::runningPhones().isEmpty());
        QVERIFY(!QFileInfo::exists(folder));
        // The result is noted before the test deletes the area itself, and compared after that, so
        // a failing comparison leaves nothing in shared memory.
        const bool isLeft = QFileInfo::exists(QStringLiteral("/dev/shm/") + segment);
        ::shm_unlink(name.constData());
        QCOMPARE(!isLeft, isRemoved);
    }

    void registrationRefusesNamesThatAreNotSegments()
    {
        const std::unique_ptr<VirtualPhoneRegistration> registration =
            VirtualPhoneRegistration::create(QStringLiteral("vphone-4"));
        QVERIFY(registration);
        QVERIFY(registration->recordSegment(QStringLiteral("shmpipe.12345.    0")));
        QVERIFY(!registration->recordSegment(QStringLiteral("../../etc/passwd")));
        // An empty name is refused like a malformed one.
        QVERIFY(!registration->recordSegment(QString()));
    }

    void privateFolderIsOursAndClosed_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::newRow("missing: created") << "missing"
                                          << "";
        QTest::newRow("ours, 0700") << "private"
                                    << "";
        QTest::newRow("symbolic link to a private folder") << "link"
                                                           << "symbolic link";
        QTest::newRow("another user's") << "foreign"
                                        << "another user";
        QTest::newRow("ours but open to others") << "open"
                                                 << "not private";
        QTest::newRow("a file") << "file"
                                << "not a folder";
    }

    void privateFolderIsOursAndClosed()
    {
        QFETCH(QString, setup);
        QFETCH(QString, refusal);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(QStringLiteral("zaderoviva-test"));
        const QByteArray native = QFile::encodeName(path);
        // The foreign and open folders begin as private ones and are altered below, so each
        // differs from an accepted folder in one respect.
        if (setup == QLatin1String("private") || setup == QLatin1String("foreign") ||
            setup == QLatin1String("open")) {
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
        } else if (setup == QLatin1String("link")) {
            // The target would be accepted on its own, so the refusal can only come from the link.
            const QString target = tmp.filePath(QStringLiteral("elsewhere"));
            QCOMPARE(::mkdir(QFile::encodeName(target).constData(), 0700), 0);
            QVERIFY(QFile::link(target, path));
        } else if (setup == QLatin1String("file")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // Done separately because the mode given to mkdir() is reduced by the umask, whereas
        // chmod() sets it exactly.
        if (setup == QLatin1String("open"))
            QCOMPARE(::chmod(native.constData(), 0777), 0);
        if (setup == QLatin1String("foreign")) {
            // Giving a folder to another user takes root, so this row is skipped otherwise.
            if (::geteuid() != 0)
                QSKIP("needs root to give a folder away");
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        }

        QString error;
        const bool accepted = ensurePrivateFolder(path, &error);
        QCOMPARE(accepted, refusal.isEmpty());
        if (accepted) {
            struct stat info
            {
            };
            // lstat() looks at the path itself, so a link to a folder would not pass for a folder.
            QCOMPARE(::lstat(native.constData(), &info), 0);
            QVERIFY(S_ISDIR(info.st_mode));
            QCOMPARE(info.st_mode & 07777, mode_t(0700));
        } else {
            // The message has to name both the folder and the reason, which in the link row is
            // "symbolic link".
            QVERIFY2(error.contains(path) && error.contains(refusal), qPrintable(error));
            if (setup == QLatin1String("open")) {
                struct stat info
                {
                };
                QCOMPARE(::lstat(native.constData(), &info), 0);
                QCOMPARE(info.st_mode & 07777, mode_t(0777)); // left as found
            }
        }
    }

private:
    // A folder as a phone leaves it, prepared aside and moved into place whole.
    QString placePhone(const QString& id, Lock lock)
    {
        // The dotted name keeps the unfinished folder from being taken for a phone until the
        // rename.
        const QString prepared = phones_ + QStringLiteral("/.prep-test-") + id;
        QString placed = phones_ + QLatin1Char('/') + id;
        // Failures give an empty path, which makes the callers' checks fail.
        if (!QDir().mkpath(prepared))
            return {};
        // mkpath() follows the umask, so the mode is set to 0700 explicitly.
        QFile::setPermissions(prepared, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        VirtualPhoneDescription description;
        description.id = id;
        description.name = QStringLiteral("Téléphone ") + id;
        description.width = 390;
        description.height = 844;
        QFile json(prepared + QStringLiteral("/phone.json"));
        if (!json.open(QIODevice::WriteOnly))
            return {};
        json.write(QJsonDocument(description.toJson()).toJson());
        json.close();
        const QString lockPath = prepared + QStringLiteral("/lock");
        if (lock == Lock::SymbolicLink) {
            // The link dangles once the folder is renamed, which does not matter: the lock is not
            // opened through a link.
            QFile::link(prepared + QStringLiteral("/phone.json"), lockPath);
        } else if (lock != Lock::Missing) {
            held_ = std::make_unique<FileDescriptor>(::open(QFile::encodeName(lockPath).constData(),
                                                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            // The lock belongs to this open descriptor, so another open of the same file conflicts
            // with it even within one process. It also survives the rename below, being tied to
            // the file and not to its path.
            if (lock == Lock::HeldByPhone)
                ::flock(held_->get(), LOCK_EX | LOCK_NB);
            else
                held_.reset();
        }
        QDir().rename(prepared, placed);
        return placed;
    }

    // Declared first, so the temporary folder is deleted after the held lock has been released.
    QTemporaryDir runtime_;
    QString phones_;
    std::unique_ptr<FileDescriptor> held_; // the "phone's" locked descriptor
};

QTEST_GUILESS_MAIN(VirtualPhoneDirectoryTest)
#include "tst_virtualphonedirectory.moc"
