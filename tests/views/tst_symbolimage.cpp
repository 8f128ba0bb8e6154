/*
 * Checks how named symbols are drawn as pixmaps and icons, mostly by counting pixels instead of
 * comparing with reference pictures. The helper coverage() turns a pixmap into the share of pixels
 * drawn and a flag for their colour, and the tests put bounds on these. Known names must give an
 * image of the expected size, tint and weight, and unknown ones a null pixmap and a null icon.
 */
#include "views/SymbolImage.h"

#include <QTest>

namespace {

// The share of pixels drawn, and whether every drawn pixel has the tint's colour.
struct Coverage
{
    // A fraction from 0 to 1; a pixel counts as soon as its alpha is above 0.
    double drawn = 0;
    // Stays true when no opaque pixel was found, so it proves something only together with a check
    // on drawn.
    bool tinted = true;
};

// Only fully opaque pixels are compared with the tint, since rounding can shift the colour of
// half-transparent edge pixels. The pixmap must not be null, as the share is divided by its area.
Coverage coverage(const QPixmap& pixmap, QColor tint)
{
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    Coverage result;
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 0)
                continue;
            ++drawn;
            if (pixel.alpha() == 255 && pixel.rgb() != tint.rgb())
                result.tinted = false;
        }
    }
    result.drawn = double(drawn) / (image.width() * image.height());
    return result;
}

} // namespace

class SymbolImageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyNameTheInterfaceUsesIsDrawn_data();
    void everyNameTheInterfaceUsesIsDrawn();
    void unknownNamesGiveNoImage_data();
    void unknownNamesGiveNoImage();
    void sizeDensityAndWeight();
    void iconDrawsAtAnySizeAndFadesWhenDisabled();
};

void SymbolImageTest::everyNameTheInterfaceUsesIsDrawn_data()
{
    QTest::addColumn<QString>("name");
    // Each name becomes its own row, so a failure tells which symbol is at fault. A symbol newly
    // used by the interface has to be added here to be covered.
    for (const char* name :
         {"iphone.gen3", "house.fill", "hand.tap", "hand.tap.fill", "camera.fill", "folder",
          "arrow.up.left.and.arrow.down.right", "cable.connector", "exclamationmark.triangle",
          "lock.trianglebadge.exclamationmark", "ellipsis", "checkmark.shield.fill",
          "megaphone.fill"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void SymbolImageTest::everyNameTheInterfaceUsesIsDrawn()
{
    QFETCH(QString, name);
    QVERIFY(hasSymbol(name));
    QVERIFY(symbolNames().contains(name));
    const QColor tint(10, 132, 255);
    const QPixmap pixmap = symbolPixmap(name, 46, tint);
    // The pixmap is larger than the size asked for: 46 gives 56 here, and 14 gives 17 in
    // sizeDensityAndWeight.
    QCOMPARE(pixmap.size(), QSize(56, 56));
    const Coverage drawn = coverage(pixmap, tint);
    // Of the 56 × 56 = 3136 pixels, between 95 and 2508 must be drawn, which rules out both an
    // empty image and a filled square.
    QVERIFY2(drawn.drawn > 0.03 && drawn.drawn < 0.8, qPrintable(QString::number(drawn.drawn)));
    QVERIFY(drawn.tinted);
}

void SymbolImageTest::unknownNamesGiveNoImage_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("unknown") << QStringLiteral("no.such.symbol");
    QTest::newRow("empty") << QString();
    // A name must not work as a relative path that leads out of the symbols to another image.
    QTest::newRow("path") << QStringLiteral("../icons/zaderoviva");
}

void SymbolImageTest::unknownNamesGiveNoImage()
{
    QFETCH(QString, name);
    QVERIFY(!hasSymbol(name));
    QVERIFY(symbolPixmap(name, 21, Qt::white).isNull());
    QVERIFY(symbolIcon(name, 21, Qt::white).isNull());
}

void SymbolImageTest::sizeDensityAndWeight()
{
    const QPixmap small = symbolPixmap(QStringLiteral("folder"), 14, Qt::white);
    QCOMPARE(small.size(), QSize(17, 17));
    // The density multiplies the device pixels, 17 × 2 = 34, and the pixmap records the ratio, so
    // it still takes up 17 units on screen.
    const QPixmap dense = symbolPixmap(QStringLiteral("folder"), 14, Qt::white, 2.0);
    QCOMPARE(dense.size(), QSize(34, 34));
    QCOMPARE(dense.devicePixelRatio(), 2.0);

    // Heavier weights draw thicker strokes.
    const double light =
        coverage(symbolPixmap(QStringLiteral("folder"), 46, Qt::white, 1.0, SymbolWeight::Light),
                 Qt::white)
            .drawn;
    const double bold =
        coverage(symbolPixmap(QStringLiteral("folder"), 46, Qt::white, 1.0, SymbolWeight::Bold),
                 Qt::white)
            .drawn;
    // Both pixmaps have the same size, so the shares compare directly: bold must cover over 30
    // percent more pixels than light.
    QVERIFY(bold > light * 1.3);
}

void SymbolImageTest::iconDrawsAtAnySizeAndFadesWhenDisabled()
{
    // The icon is created for size 14 but asked for 40. A QIcon holding only a fixed pixmap would
    // not enlarge it, so the symbol has to be drawn anew for the requested size.
    const QIcon icon = symbolIcon(QStringLiteral("house.fill"), 14, Qt::white);
    QVERIFY(!icon.isNull());
    const QPixmap large = icon.pixmap(QSize(40, 40));
    QCOMPARE(large.size(), QSize(40, 40));
    QVERIFY(coverage(large, Qt::white).drawn > 0.1);

    const QImage normal = icon.pixmap(QSize(20, 20)).toImage();
    const QImage disabled = icon.pixmap(QSize(20, 20), QIcon::Disabled).toImage();
    // The strongest alpha in each image stands for its opacity, since edge pixels are fainter in
    // both.
    int normalAlpha = 0, disabledAlpha = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            normalAlpha = qMax(normalAlpha, qAlpha(normal.pixel(x, y)));
            disabledAlpha = qMax(disabledAlpha, qAlpha(disabled.pixel(x, y)));
        }
    QCOMPARE(normalAlpha, 255);
    // Disabled must be visibly faded but not gone: its strongest alpha lies between 41 and 127 of
    // 255.
    QVERIFY(disabledAlpha < 128 && disabledAlpha > 40);

    QVERIFY(!applicationIcon().pixmap(QSize(64, 64)).isNull());
}

QTEST_MAIN(SymbolImageTest)
#include "tst_symbolimage.moc"
