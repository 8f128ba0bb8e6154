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

// Planes whose samples change linearly: luma rises across, U falls across, V falls across
// and down. A bilinear blend anywhere gives the planes' own value at that place, so every
// shown pixel is known, and a sample taken from the wrong column or row shows as a step.
// Each plane is held at its edge sample beyond its edges, as the scaler holds it.
struct Ramps
{
    explicit Ramps(QSize size) : luma(size), chroma((size.width() + 1) / 2, (size.height() + 1) / 2)
    {
    }
    QSize luma, chroma;
    // Where a plane of `samples` is sampled for shown pixel `n` of `shown`.
    static double at(int n, int shown, int samples)
    {
        return std::clamp((n + 0.5) * samples / shown - 0.5, 0.0, samples - 1.0);
    }
    static double fraction(double at, int samples) { return at / std::max(samples - 1, 1); }
    double y(double x) const { return 70 + 110 * fraction(x, luma.width()); }
    double u(double x) const { return 168 - 80 * fraction(x, chroma.width()); }
    double v(double x, double y) const
    {
        return 168 - 60 * fraction(x, chroma.width()) - 20 * fraction(y, chroma.height());
    }
};

// The ramps as a full-range BT.709 frame, rows padded beyond their samples.
VideoFramePtr rampFrame(PixelLayout layout, QSize size)
{
    const Ramps ramps(size);
    const int lumaStride = size.width() + 13, chromaStride = ramps.chroma.width() * 2 + 7;
    const int chromaPlanes = layout == PixelLayout::Nv12 ? 1 : 2;
    auto storage = std::make_shared<std::vector<uchar>>(
        std::size_t(lumaStride * size.height() +
                    chromaPlanes * chromaStride * ramps.chroma.height()),
        uchar(0xee));
    auto frame = std::make_shared<VideoFrame>();
    frame->layout = layout;
    frame->width = size.width();
    frame->height = size.height();
    frame->colours = {0.2126, 0.0722, true};
    uchar* luma = storage->data();
    uchar* u = luma + std::ptrdiff_t(lumaStride) * size.height();
    uchar* v = u + std::ptrdiff_t(chromaStride) * ramps.chroma.height();
    const int step = layout == PixelLayout::Nv12 ? 2 : 1;
    if (layout == PixelLayout::Nv12)
        v = u + 1;
    const uchar* planes[3] = {luma, u, v};
    for (int plane = 0; plane <= chromaPlanes; ++plane) {
        frame->planes[plane] = planes[plane];
        frame->strides[plane] = plane == 0 ? lumaStride : chromaStride;
    }
    frame->data = luma;
    frame->stride = lumaStride;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            luma[y * lumaStride + x] = uchar(qRound(ramps.y(x)));
    for (int y = 0; y < ramps.chroma.height(); ++y) {
        for (int x = 0; x < ramps.chroma.width(); ++x) {
            u[y * chromaStride + step * x] = uchar(qRound(ramps.u(x)));
            v[y * chromaStride + step * x] = uchar(qRound(ramps.v(x, y)));
        }
    }
    frame->owner = storage;
    return frame;
}

// Full-range BT.709, in real numbers.
QRgb rgbFromYuv(double y, double u, double v)
{
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double r = y + 2 * (1 - kr) * (v - 128), b = y + 2 * (1 - kb) * (u - 128);
    const double g = (y - kr * r - kb * b) / kg;
    auto level = [](double c) { return std::clamp(qRound(c), 0, 255); };
    return qRgb(level(r), level(g), level(b));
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

    // Every shown pixel, first and last columns and rows included, is the planes' colour at
    // its place: at widths that are and are not whole groups of eight pixels, narrower than
    // one, shrunk and enlarged.
    void everyPixelSamplesItsPlace_data()
    {
        QTest::addColumn<int>("layout");
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        const struct
        {
            const char* name;
            QSize source, shown;
        } sizes[] = {
            {"a third, odd sizes", {61, 31}, {19, 9}},
            {"a third, whole groups", {48, 24}, {16, 8}},
            // Shrunk so far that chroma (a fifth), then luma too (an eighth), is fetched
            // sample by sample rather than sixteen bytes at a time.
            {"a fifth", {200, 20}, {40, 4}},
            {"an eighth", {320, 16}, {40, 2}},
            {"narrower than a group", {40, 20}, {5, 3}},
            {"one pixel", {40, 20}, {1, 1}},
            {"full size, odd", {41, 9}, {41, 9}},
            {"enlarged", {21, 10}, {67, 31}},
            {"wider, shorter", {30, 60}, {50, 20}},
        };
        for (auto [name, layout] :
             {std::pair{"I420", PixelLayout::I420}, std::pair{"NV12", PixelLayout::Nv12}}) {
            for (const auto& size : sizes)
                QTest::newRow(QByteArray(name) + " " + size.name)
                    << int(layout) << size.source << size.shown;
        }
    }
    void everyPixelSamplesItsPlace()
    {
        QFETCH(int, layout);
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        const VideoFramePtr frame = rampFrame(PixelLayout(layout), source);
        const QImage image = scaledFrame(*frame, shown);
        QCOMPARE(image.size(), shown);
        const Ramps ramps(source);
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const double lx = Ramps::at(x, shown.width(), ramps.luma.width());
                const double cx = Ramps::at(x, shown.width(), ramps.chroma.width());
                const double cy = Ramps::at(y, shown.height(), ramps.chroma.height());
                const QRgb want = rgbFromYuv(ramps.y(lx), ramps.u(cx), ramps.v(cx, cy));
                const QRgb got = image.pixel(x, y);
                QVERIFY2(closeColours(got, want, 3),
                         qPrintable(QStringLiteral("(%1, %2): ").arg(x).arg(y) + describe(got) +
                                    " for " + describe(want)));
            }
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

    // Every shown pixel of an RGB frame, first and last columns included, is the ramps' colour
    // at its place, at the same widths as YUV frames: whole and partial groups of eight, fewer
    // than eight, the right edge where both samples are the last column.
    void everyRgbPixelSamplesItsPlace_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("a third, odd sizes") << QSize(61, 31) << QSize(19, 9);
        QTest::newRow("a third, whole groups") << QSize(48, 24) << QSize(16, 8);
        QTest::newRow("narrower than a group") << QSize(40, 20) << QSize(5, 3);
        QTest::newRow("one pixel") << QSize(40, 20) << QSize(1, 1);
        QTest::newRow("full size, odd") << QSize(41, 9) << QSize(41, 9);
        QTest::newRow("enlarged") << QSize(21, 10) << QSize(67, 31);
        QTest::newRow("wider, shorter") << QSize(30, 60) << QSize(50, 20);
    }
    void everyRgbPixelSamplesItsPlace()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, shown);
        // Red rises across, green down, blue falls across at half the slope.
        auto red = [&](double x) { return x * 255.0 / (source.width() - 1); };
        auto green = [&](double y) { return y * 255.0 / (source.height() - 1); };
        auto blue = [&](double x) { return 255.0 - x * 127.0 / (source.width() - 1); };
        QImage picture(source, QImage::Format_RGB32);
        for (int y = 0; y < source.height(); ++y)
            for (int x = 0; x < source.width(); ++x)
                picture.setPixel(x, y,
                                 qRgb(int(std::lround(red(x))), int(std::lround(green(y))),
                                      int(std::lround(blue(x)))));
        const QImage image = scaledRgb(picture, shown);
        QCOMPARE(image.size(), shown);
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                const double sx = Ramps::at(x, shown.width(), source.width());
                const double sy = Ramps::at(y, shown.height(), source.height());
                const QRgb want = qRgb(int(std::lround(red(sx))), int(std::lround(green(sy))),
                                       int(std::lround(blue(sx))));
                const QRgb got = image.pixel(x, y);
                QVERIFY2(closeColours(got, want, 3) && qAlpha(got) == 255,
                         qPrintable(QStringLiteral("(%1, %2): ").arg(x).arg(y) + describe(got) +
                                    " for " + describe(want)));
            }
        }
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
