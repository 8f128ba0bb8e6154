/*
 * Checks how a picture is fitted into a view and how a position in that view becomes a pair of 0
 * to 65535 coordinates within the picture. Qt Test runs each `_data` function first, then calls
 * the function of the same name once per row, so the two share only the column names and types.
 * The mapping rows rely on the same centred rectangle that the fitting rows pin down.
 */
#include "window/PreviewMapping.h"

#include <QTest>

// Positions are given in the view's own (y-down) coordinates. The comments give the same
// positions with the y axis pointing up, as a y-up description of the view would state them.
class TestPreviewMapping : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pictureRectFitsAndCentres_data()
    {
        QTest::addColumn<QSizeF>("view");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRectF>("expected");
        // The smaller scale wins: 100/2340 gives a width of 1170 × 100/2340 = 50, and the
        // remaining 150 is split into bars of 75.
        QTest::newRow("tall picture, bars left and right")
            << QSizeF(200, 100) << QSize(1170, 2340) << QRectF(75, 0, 50, 100);
        QTest::newRow("wide picture, bars above and below")
            << QSizeF(100, 200) << QSize(640, 320) << QRectF(0, 75, 100, 50);
        QTest::newRow("same aspect, no bars")
            << QSizeF(540, 808) << QSize(270, 404) << QRectF(0, 0, 540, 808);
        // A default QSize is -1 × -1, hence invalid; the expected result is a null rectangle, as
        // for an empty view.
        QTest::newRow("no frame yet") << QSizeF(200, 100) << QSize() << QRectF();
        QTest::newRow("zero-sized view") << QSizeF(0, 100) << QSize(10, 20) << QRectF();
    }
    void pictureRectFitsAndCentres()
    {
        QFETCH(QSizeF, view);
        QFETCH(QSize, frame);
        QFETCH(QRectF, expected);
        QCOMPARE(pictureRect(view, frame), expected);
    }

    void mapsIntoThePicture_data()
    {
        QTest::addColumn<QSizeF>("view");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QPointF>("position");
        QTest::addColumn<bool>("maps");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");

        // Expected values are the offset into the picture divided by its size, times 65535,
        // rounded: x = 124.99 gives 49.99 / 50 × 65535 = 65521.9, so 65522.
        const QSizeF view(200, 100); // picture 1:2 → 50 × 100, from x = 75 to 125
        const QSize frame(1170, 2340);
        // y-up (75, 99.9): the left edge just below the top.
        QTest::newRow("left edge near the top")
            << view << frame << QPointF(75, 0.1) << true << 0 << 66;
        // y-up (124.99, 0): just inside the right edge, on the bottom edge.
        QTest::newRow("right edge at the bottom")
            << view << frame << QPointF(124.99, 100) << true << 65522 << 65535;
        // Both axes give 0.5 × 65535 = 32767.5, which must become 32768.
        QTest::newRow("centre, halves rounded up")
            << view << frame << QPointF(100, 50) << true << 32768 << 32768;
        // y-up (125, 50): the exact right edge is outside.
        QTest::newRow("exact right edge") << view << frame << QPointF(125, 50) << false << 0 << 0;
        // y-up (100, 100): the exact top edge is outside.
        QTest::newRow("exact top edge") << view << frame << QPointF(100, 0) << false << 0 << 0;
        QTest::newRow("left bar") << view << frame << QPointF(74.99, 50) << false << 0 << 0;
        QTest::newRow("right bar") << view << frame << QPointF(160, 50) << false << 0 << 0;
        QTest::newRow("below the view") << view << frame << QPointF(100, 100.5) << false << 0 << 0;
        QTest::newRow("above the view") << view << frame << QPointF(100, -3) << false << 0 << 0;
        QTest::newRow("no frame yet") << view << QSize() << QPointF(100, 50) << false << 0 << 0;

        const QSizeF tall(100, 200); // picture 2:1 → 100 × 50, from y = 75 to 125
        const QSize wide(640, 320);
        // With bars above and below, the edge rule still follows the picture, not the view: top
        // excluded, bottom included.
        QTest::newRow("wide: top edge") << tall << wide << QPointF(0, 75) << false << 0 << 0;
        QTest::newRow("wide: bottom edge") << tall << wide << QPointF(0, 125) << true << 0 << 65535;
        // 25/100 and (87.5 - 75)/50 are both 0.25, and 16383.75 rounds to 16384.
        QTest::newRow("wide: quarter")
            << tall << wide << QPointF(25, 87.5) << true << 16384 << 16384;
        QTest::newRow("wide: bar above") << tall << wide << QPointF(50, 40) << false << 0 << 0;
        QTest::newRow("wide: bar below") << tall << wide << QPointF(50, 160) << false << 0 << 0;
    }
    void mapsIntoThePicture()
    {
        QFETCH(QSizeF, view);
        QFETCH(QSize, frame);
        QFETCH(QPointF, position);
        QFETCH(bool, maps);
        QFETCH(int, x);
        QFETCH(int, y);
        const auto point = normalizedPoint(position, view, frame);
        // A failed QCOMPARE returns from the function, so a missing point is never dereferenced
        // below. Rejected rows carry 0, 0 only as filler.
        QCOMPARE(point.has_value(), maps);
        if (maps) {
            QCOMPARE(int(point->x), x);
            QCOMPARE(int(point->y), y);
        }
    }
};

QTEST_APPLESS_MAIN(TestPreviewMapping)
#include "tst_previewmapping.moc"
