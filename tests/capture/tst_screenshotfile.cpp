/*
 * Tests how a frame becomes PNG bytes and how those bytes get a dated name in a folder. Two
 * functions are replaced for the whole executable: operator new, which refuses requests above a
 * limit that a test sets, and fsync, which records a synced folder and its files before passing
 * the call on. Tests use encodePng for the picture alone, writeNewScreenshotFile for naming and
 * placing arbitrary bytes, and writeScreenshot for both together. The limit, the record of syncs
 * and the errors of the fake rename and link are globals, so a test sets or clears them before its
 * call and lifts the limit before comparing.
 */
#include "capture/PngEncoder.h"
#include "capture/ScreenshotFile.h"
#include "tests/support/EffectiveUser.h"
#include "tests/support/YuvFrames.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// The platform's edges that a test cannot otherwise reach: allocations that fail, and what the
// file system is asked to make durable.

namespace {

// Allocations above this many bytes fail while a test sets it.
std::atomic<std::size_t> allocationLimit{SIZE_MAX};

struct DirectorySync
{
    QString path;
    QStringList entries; // what the folder held when it was synced
};
// Guards directorySyncs, since fsync may be called from whichever thread writes a file.
std::mutex syncsMutex;
QList<DirectorySync> directorySyncs;

} // namespace

// Lets a test make large C++ allocations throw without touching the code that allocates. Memory
// taken from malloc directly does not pass here and is not limited.
void* operator new(std::size_t size)
{
    // The comparison is strict: with a limit of 262144, a request for 262144 bytes goes on to
    // malloc and one for 262145 throws. Relaxed order is enough, as the limit protects no other
    // data.
    if (size > allocationLimit.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    // malloc(0) may return null, but operator new must return a usable pointer for size zero,
    // hence the one byte.
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
// Must stay paired with the operator new above: memory that came from malloc can only be given
// back with free.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

// The dynamic linker finds the executable's definition before the C library's, so a call made by
// the code under test lands here. Only folders are recorded, and the caller gets the real
// function's result.
extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    // RTLD_NEXT looks past this definition. An ordinary lookup of the name would find this very
    // function and recurse without end.
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status
    {
    };
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        // On Linux, /proc/self/fd/N is a link to whatever descriptor N has open, which turns the
        // bare number into a path.
        const QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
        std::lock_guard lock(syncsMutex);
        // The listing is taken before the real sync runs, so a name found in it was already in the
        // folder when the sync was asked for. That is how a sync after the naming is told from one
        // before it.
        directorySyncs.append({path, QDir(path).entryList(QDir::Files | QDir::Hidden)});
    }
    return real(fd);
}

namespace {

// Month, day, minute and second have one digit, so the expected "2024-03-09 à 14.05.07" also
// checks the zero padding, and the hour checks the 24-hour clock.
const QDateTime kNinthOfMarch(QDate(2024, 3, 9), QTime(14, 5, 7));

// What a file system without no-replace rename nor hard links (some network mounts) answers.
int renameError = 0;
int linkError = 0;
const ScreenshotNaming kNeitherRenameNorLink{[](const char*, const char*) {
                                                 errno = renameError;
                                                 return -1;
                                             },
                                             [](const char*, const char*) {
                                                 errno = linkError;
                                                 return -1;
                                             }};

// Opaque, with gradients and shapes, like a phone screen.
QImage testPicture(QSize size = QSize(90, 160))
{
    QImage image(size, QImage::Format_RGB32);
    // qRgb keeps the low eight bits of each channel, so the ramps wrap in wide or tall pictures:
    // at x = 130, red is 260 & 255 = 4.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 2, y, 255 - x - y / 2));
    QPainter painter(&image);
    painter.fillRect(10, 20, 30, 30, QColor(250, 10, 120));
    painter.setBrush(Qt::white);
    painter.drawEllipse(20, 90, 40, 40);
    return image;
}

// Hidden files are listed too, so a leftover temporary file, whose name starts with a dot, is
// noticed.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class ScreenshotFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Arabic (Egypt) and Persian write numbers with digits of their own, so a name formatted
    // through the default locale would differ in those rows.
    void nameIgnoresTheUsersLocale_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::newRow("C") << QLocale::c();
        QTest::newRow("French") << QLocale(QLocale::French, QLocale::France);
        QTest::newRow("Arabic (Egypt)") << QLocale(QLocale::Arabic, QLocale::Egypt);
        QTest::newRow("Persian") << QLocale(QLocale::Persian, QLocale::Iran);
        QTest::newRow("Thai") << QLocale(QLocale::Thai, QLocale::Thailand);
    }
    void nameIgnoresTheUsersLocale()
    {
        QFETCH(QLocale, locale);
        const QLocale saved;
        QLocale::setDefault(locale);
        const QString name = screenshotFileName(kNinthOfMarch);
        // Put back before the comparisons: QCOMPARE returns on failure, and the changed locale
        // would then stay for the tests that follow.
        QLocale::setDefault(saved);
        QCOMPARE(name, QStringLiteral("ZaderoviVA – 2024-03-09 à 14.05.07.png"));
        QCOMPARE(screenshotFileName(QDateTime(QDate(2024, 12, 31), QTime(0, 0, 0))),
                 QStringLiteral("ZaderoviVA – 2024-12-31 à 00.00.00.png"));
    }

    // Tall frames are deflated in bands on several threads and joined into one stream.
    void pngHoldsTheWholeFrame_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("one band") << QSize(90, 160);
        QTest::newRow("bands, odd width") << QSize(333, 1001);
        QTest::newRow("bands, narrow") << QSize(1, 3000);
    }
    void pngHoldsTheWholeFrame()
    {
        QFETCH(QSize, size);
        const QImage picture = testPicture(size);
        const std::optional<QByteArray> png = encodePng(*VideoFrame::fromImage(picture));
        QVERIFY(png);
        QImage decoded;
        QVERIFY(decoded.loadFromData(*png, "PNG"));
        QCOMPARE(decoded.size(), picture.size());
        // PNG loses nothing, so the pixels must be equal. The decoder may choose another pixel
        // format, hence the conversion first.
        QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), picture);
    }

    // A decoder's frame (YUV) is converted at full size: the file has the frame's size and its
    // colours, an odd size included.
    void pngOfADecodedFrame_data()
    {
        QTest::addColumn<int>("layout");
        QTest::newRow("I420") << int(PixelLayout::I420);
        QTest::newRow("NV12") << int(PixelLayout::Nv12);
    }
    void pngOfADecodedFrame()
    {
        QFETCH(int, layout);
        const QSize size(333, 1001);
        QImage picture(size, QImage::Format_RGB32);
        picture.fill(qRgb(20, 120, 220));
        // Two flat colours meeting at row 500. The pixels sampled below lie far from that edge,
        // where the halved colour resolution of YUV cannot mix them.
        QPainter(&picture).fillRect(0, 500, 333, 501, QColor(qRgb(240, 200, 0)));
        const std::optional<QByteArray> png =
            encodePng(*yuvFrameFromImage(picture, {PixelLayout(layout)}));
        QVERIFY(png);
        QImage decoded;
        QVERIFY(decoded.loadFromData(*png, "PNG"));
        QCOMPARE(decoded.size(), size);
        // GStreamer's 8-bit converter, both ways: a few levels off.
        QVERIFY(closeColours(decoded.pixel(100, 100), qRgb(20, 120, 220), 6));
        // The last column and row of an odd size: 333 columns need 167 chroma columns, the last of
        // which covers a single pixel column.
        QVERIFY(closeColours(decoded.pixel(332, 1000), qRgb(240, 200, 0), 6));
    }

    void sameSecondNeverReplacesAFile()
    {
        QTemporaryDir dir;
        const ScreenshotResult first = writeNewScreenshotFile(dir.path(), kNinthOfMarch, "one");
        const ScreenshotResult second = writeNewScreenshotFile(dir.path(), kNinthOfMarch, "two");
        const ScreenshotResult third = writeNewScreenshotFile(dir.path(), kNinthOfMarch, "three");
        QVERIFY(first.succeeded() && second.succeeded() && third.succeeded());
        QCOMPARE(first.filePath, dir.filePath("ZaderoviVA – 2024-03-09 à 14.05.07.png"));
        QCOMPARE(second.filePath, dir.filePath("ZaderoviVA – 2024-03-09 à 14.05.07 2.png"));
        QCOMPARE(third.filePath, dir.filePath("ZaderoviVA – 2024-03-09 à 14.05.07 3.png"));
        // Read after the two later writes, so the content "one" shows that neither of them
        // replaced it.
        QFile file(first.filePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("one"));
        QCOMPARE(entries(dir.path()).size(), 3); // no temporary file left
        // Needs a umask that leaves the read bit for others, such as 022. Exact modes are checked
        // in fileModeFollowsTheUmask.
        QCOMPARE(QFileInfo(first.filePath).permissions() & QFile::ReadOther, QFile::ReadOther);
    }

    void createsTheFolderWithItsParentsAndNamesAfterEncoding()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("a/b/c");
        int clockReads = 0;
        const ScreenshotResult result =
            writeScreenshot(*VideoFrame::fromImage(testPicture()), folder, [&] {
                ++clockReads;
                return kNinthOfMarch;
            });
        QVERIFY2(result.succeeded(), qPrintable(result.errorDescription));
        QCOMPARE(clockReads, 1);
        QCOMPARE(result.filePath, QDir(folder).filePath("ZaderoviVA – 2024-03-09 à 14.05.07.png"));
        QCOMPARE(QImage(result.filePath).size(), QSize(90, 160));
    }

    void fileModeFollowsTheUmask_data()
    {
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("mode");
        // The expected mode is 0666 without the bits of the umask: 0666 & ~0022 = 0644, and 0666 &
        // ~0077 = 0600.
        QTest::newRow("022") << 0022 << 0644;
        QTest::newRow("077") << 0077 << 0600;
        QTest::newRow("002") << 0002 << 0664;
    }
    void fileModeFollowsTheUmask()
    {
        QFETCH(int, umask);
        QFETCH(int, mode);
        QTemporaryDir dir;
        // The mask belongs to the whole process, so it is restored right after the write, before a
        // check can leave the function. The local variable hides the function's name, hence the
        // leading colons.
        const mode_t saved = ::umask(mode_t(umask));
        const ScreenshotResult result = writeNewScreenshotFile(dir.path(), kNinthOfMarch, "png");
        ::umask(saved);
        QVERIFY(result.succeeded());
        struct stat status
        {
        };
        QCOMPARE(::stat(QFile::encodeName(result.filePath).constData(), &status), 0);
        QCOMPARE(int(status.st_mode & 07777), mode);
    }

    // The new name is on disk once the screenshot is reported written.
    void folderIsSyncedOnceTheFileHasItsName()
    {
        QTemporaryDir dir;
        {
            // Forgets the syncs of earlier tests. The lock must be released before the write,
            // because the replaced fsync takes the same mutex and would wait for ever.
            std::lock_guard lock(syncsMutex);
            directorySyncs.clear();
        }
        const ScreenshotResult result = writeNewScreenshotFile(dir.path(), kNinthOfMarch, "png");
        QVERIFY(result.succeeded());
        const QString name = QFileInfo(result.filePath).fileName();
        std::lock_guard lock(syncsMutex);
        QVERIFY(std::any_of(directorySyncs.begin(), directorySyncs.end(), [&](const auto& sync) {
            return QFileInfo(sync.path) == QFileInfo(dir.path()) && sync.entries.contains(name);
        }));
    }

    // A crash between writing and naming leaves our hidden temporary file; the next screenshot
    // in that folder removes such leftovers, and nothing else.
    void staleTemporaryFilesOfOursAreRemoved()
    {
        QTemporaryDir dir;
        const auto make = [&](const QString& name, bool old) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            if (old) {
                // Access and modification times two hours back. A file made without this keeps the
                // present time, like one still being written.
                const timeval past[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
                QCOMPARE(::utimes(QFile::encodeName(file.fileName()).constData(), past), 0);
            }
        };
        make(".ZaderoviVA-a1B2c3", true);     // ours, left by a crash
        make(".ZaderoviVA-d4E5f6", false);    // ours, maybe being written right now
        make(".ZaderoviVA-a1B2c3.png", true); // not our pattern
        make(".ZaderoviVA-a1B2c", true);      // not our pattern
        make("ZaderoviVA-a1B2c3", true);      // not hidden
        make(".Autre-a1B2c3", true);          // someone else's
        QVERIFY(QDir(dir.path()).mkdir(".ZaderoviVA-g7H8i9")); // a folder, not a file
        // The link's name fits the pattern and its target is old, so a check that followed links
        // would take it for a leftover.
        QVERIFY(QFile::link(dir.filePath(".Autre-a1B2c3"), dir.filePath(".ZaderoviVA-j0K1l2")));

        const ScreenshotResult result = writeNewScreenshotFile(dir.path(), kNinthOfMarch, "png");
        QVERIFY(result.succeeded());
        QStringList left =
            QDir(dir.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        left.sort();
        // Of the eight entries made above, only .ZaderoviVA-a1B2c3 is gone. The new screenshot
        // brings the list back to eight.
        QStringList expected{".Autre-a1B2c3",          ".ZaderoviVA-a1B2c",
                             ".ZaderoviVA-a1B2c3.png", ".ZaderoviVA-d4E5f6",
                             ".ZaderoviVA-g7H8i9",     ".ZaderoviVA-j0K1l2",
                             "ZaderoviVA-a1B2c3",      QFileInfo(result.filePath).fileName()};
        expected.sort();
        QCOMPARE(left, expected);
    }

    // Threads and memory can run out while encoding: the screenshot fails, the process goes on.
    void encodingWithoutMemoryFails()
    {
        // Built before the limit applies. Its 1000 × 1000 pixels of four bytes are 4,000,000
        // bytes, far above the 262,144 allowed.
        const QImage picture = testPicture(QSize(1000, 1000));
        allocationLimit = std::size_t{256} * 1024;
        const ScreenshotResult result =
            writeScreenshot(*VideoFrame::fromImage(picture), QDir::tempPath());
        // Lifted before the comparison, which may return early and would leave later tests short
        // of memory.
        allocationLimit = SIZE_MAX;
        QCOMPARE(result.errorDescription, QStringLiteral("La capture n’a pas pu être créée."));
    }

    // A folder whose file system can neither rename without replacing nor make a hard link:
    // the screenshot fails, says why, and leaves nothing behind.
    void folderThatCannotNameWithoutReplacing_data()
    {
        QTest::addColumn<int>("rename");
        QTest::addColumn<int>("link");
        QTest::newRow("EINVAL, EPERM") << EINVAL << EPERM;
        QTest::newRow("ENOSYS, ENOSYS") << ENOSYS << ENOSYS;
        QTest::newRow("EOPNOTSUPP, EOPNOTSUPP") << EOPNOTSUPP << EOPNOTSUPP;
    }
    void folderThatCannotNameWithoutReplacing()
    {
        QFETCH(int, rename);
        QFETCH(int, link);
        renameError = rename;
        linkError = link;
        QTemporaryDir dir;
        const ScreenshotResult result =
            writeNewScreenshotFile(dir.path(), kNinthOfMarch, "png", kNeitherRenameNorLink);
        QVERIFY(!result.succeeded());
        QVERIFY2(result.errorDescription.contains(QStringLiteral("ne sait ni renommer")),
                 qPrintable(result.errorDescription));
        QCOMPARE(entries(dir.path()), QStringList());
    }

    void failuresCarryTheSystemsDescription_data()
    {
        QTest::addColumn<QString>("subfolder");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("read-only folder") << QString() << true;
        QTest::newRow("folder below a file") << QStringLiteral("file/inside") << false;
    }
    void failuresCarryTheSystemsDescription()
    {
        QFETCH(QString, subfolder);
        QFETCH(bool, readOnly);
        QTemporaryDir dir;
        // An ordinary file, so that "file/inside" names a folder that cannot be created. It is
        // also the one entry expected to remain in both rows.
        QFile(dir.filePath("file")).open(QIODevice::WriteOnly);
        ::chmod(QFile::encodeName(dir.path()).constData(), readOnly ? 0555 : 0755);
        const QString folder = subfolder.isEmpty() ? dir.path() : dir.filePath(subfolder);
        ScreenshotResult result;
        {
            // The superuser may write into a folder of mode 0555, so the read-only row means
            // something only without that right. The scope ends before the permissions are put
            // back.
            AsUnprivilegedUser nobody;
            result = writeScreenshot(*VideoFrame::fromImage(testPicture()), folder);
        }
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        QVERIFY(!result.succeeded());
        QVERIFY(!result.errorDescription.isEmpty());
        QCOMPARE(entries(dir.path()), QStringList{"file"});
    }
};

QTEST_GUILESS_MAIN(ScreenshotFileTest)
#include "tst_screenshotfile.moc"
