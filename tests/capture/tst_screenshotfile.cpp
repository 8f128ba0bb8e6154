#include "capture/PngEncoder.h"
#include "capture/ScreenshotFile.h"
#include "tests/support/EffectiveUser.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

const QDateTime kNinthOfMarch(QDate(2024, 3, 9), QTime(14, 5, 7));

// Opaque, with gradients and shapes, like a phone screen.
QImage testPicture(QSize size = QSize(90, 160))
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 2, y, 255 - x - y / 2));
    QPainter painter(&image);
    painter.fillRect(10, 20, 30, 30, QColor(250, 10, 120));
    painter.setBrush(Qt::white);
    painter.drawEllipse(20, 90, 40, 40);
    return image;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class ScreenshotFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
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
        QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), picture);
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
        QFile file(first.filePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("one"));
        QCOMPARE(entries(dir.path()).size(), 3); // no temporary file left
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
        QFile(dir.filePath("file")).open(QIODevice::WriteOnly);
        ::chmod(QFile::encodeName(dir.path()).constData(), readOnly ? 0555 : 0755);
        const QString folder = subfolder.isEmpty() ? dir.path() : dir.filePath(subfolder);
        ScreenshotResult result;
        {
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
