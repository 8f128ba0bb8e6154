#include "platform/gstreamer/FrameScaler.h"
#include "platform/gstreamer/RgbScaler.h"
#include "tests/support/YuvFrames.h"

#include <QPainter>
#include <QtTest>

#include <gst/gst.h>

namespace {

// Four quadrants of saturated and grey colours, the hardest for a YUV round trip.
const QRgb kQuadrants[4] = {qRgb(255, 0, 0), qRgb(0, 200, 40), qRgb(30, 60, 240),
                            qRgb(128, 128, 128)};

QImage quadrants(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    const int w = size.width() / 2, h = size.height() / 2;
    painter.fillRect(0, 0, w, h, QColor(kQuadrants[0]));
    painter.fillRect(w, 0, size.width() - w, h, QColor(kQuadrants[1]));
    painter.fillRect(0, h, w, size.height() - h, QColor(kQuadrants[2]));
    painter.fillRect(w, h, size.width() - w, size.height() - h, QColor(kQuadrants[3]));
    return image;
}

QString describe(QRgb c)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

} // namespace

class FrameScalerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { gst_init(nullptr, nullptr); }

    // Each layout and colour system, shown at full size, at a third (the preview's usual
    // shrink, odd sizes included) and enlarged: the quadrants keep their colours.
    void colourSurvivesConversionAndScaling_data()
    {
        QTest::addColumn<int>("layout");
        QTest::addColumn<QString>("colorimetry");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        const QSize phone(234, 506);
        for (auto [name, layout] :
             {std::pair{"I420", PixelLayout::I420}, std::pair{"NV12", PixelLayout::Nv12}}) {
            for (const char* colorimetry : {"bt709", "bt601", "1:4:0:0"}) {
                const QByteArray row = QByteArray(name) + " " + colorimetry;
                QTest::newRow(row + " full size") << int(layout) << colorimetry << phone << phone;
                QTest::newRow(row + " a third")
                    << int(layout) << colorimetry << phone << QSize(79, 171);
            }
        }
        QTest::newRow("I420 odd size enlarged")
            << int(PixelLayout::I420) << "bt709" << QSize(61, 33) << QSize(200, 100);
    }
    void colourSurvivesConversionAndScaling()
    {
        QFETCH(int, layout);
        QFETCH(QString, colorimetry);
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        const QByteArray cimetry = colorimetry.toLatin1();
        const VideoFramePtr frame =
            yuvFrameFromImage(quadrants(source), {PixelLayout(layout), cimetry.constData()});
        const QImage image = scaledFrame(*frame, shown);
        QCOMPARE(image.size(), shown);
        // The centre of each quadrant, away from the edges that blending softens.
        const QPoint centres[4] = {{shown.width() / 4, shown.height() / 4},
                                   {shown.width() * 3 / 4, shown.height() / 4},
                                   {shown.width() / 4, shown.height() * 3 / 4},
                                   {shown.width() * 3 / 4, shown.height() * 3 / 4}};
        for (int q = 0; q < 4; ++q) {
            const QRgb got = image.pixel(centres[q]);
            QVERIFY2(closeColours(got, kQuadrants[q]),
                     qPrintable(describe(got) + " for " + describe(kQuadrants[q])));
        }
        // Edges are blended, not shifted: in a full-size conversion the left colour holds up
        // to the two columns whose chroma the right one shares.
        if (shown == source) {
            const QRgb left = image.pixel(source.width() / 2 - 3, source.height() / 4);
            QVERIFY2(closeColours(left, kQuadrants[0], 12), qPrintable(describe(left)));
        }
    }

    // A one-pixel-wide line of a shrunk picture still shows (bilinear, as the preview did
    // with RGB frames): nothing is left out beyond what blending does.
    void thinDetailIsBlendedNotLost()
    {
        QImage picture(300, 300, QImage::Format_RGB32);
        picture.fill(Qt::black);
        QPainter(&picture).fillRect(0, 149, 300, 3, Qt::white);
        const QImage shown = scaledFrame(*yuvFrameFromImage(picture), QSize(100, 100));
        int brightest = 0;
        for (int y = 45; y < 55; ++y)
            brightest = std::max(brightest, qGray(shown.pixel(50, y)));
        QVERIFY2(brightest > 150, qPrintable(QString::number(brightest)));
    }

    // RGB frames are blended as QPainter's smooth drawing blends them, pixel for pixel: shrunk
    // to a third (odd sizes), enlarged, and at the same size (a copy). QPainter's fixed point
    // places a sample up to 1/32 of a pixel off, which between a dot and its unlike neighbour
    // is a few levels on each axis; a sample half a pixel off would be a hundred.
    void rgbIsScaledAsThePainterWould_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("a third") << QSize(234, 506) << QSize(79, 171);
        QTest::newRow("enlarged") << QSize(61, 33) << QSize(200, 100);
        QTest::newRow("same size") << QSize(64, 48) << QSize(64, 48);
    }
    void rgbIsScaledAsThePainterWould()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        // Quadrants, and a diagonal ramp through them, so that every blend is seen.
        QImage picture = quadrants(source);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                if ((x + y) % 7 == 0)
                    picture.setPixel(
                        x, y, qRgb(x * 255 / source.width(), 255 - y * 255 / source.height(), 90));
        QImage expected(shown, QImage::Format_RGB32);
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(QRect(QPoint(0, 0), shown), picture);
        }
        const QImage got = scaledRgb(picture, shown);
        QCOMPARE(got.size(), shown);
        int worst = 0;
        QPoint where;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb a = got.pixel(x, y), b = expected.pixel(x, y);
                const int difference =
                    std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
                if (difference > worst) {
                    worst = difference;
                    where = QPoint(x, y);
                }
            }
        QVERIFY2(worst <= 16, qPrintable(QStringLiteral("%1 levels at (%2, %3): %4 for %5")
                                             .arg(worst)
                                             .arg(where.x())
                                             .arg(where.y())
                                             .arg(describe(got.pixel(where)))
                                             .arg(describe(expected.pixel(where)))));
    }
};

QTEST_GUILESS_MAIN(FrameScalerTest)
#include "tst_framescaler.moc"
