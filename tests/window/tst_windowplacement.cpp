/*
 * Tests placement in two ways. A table of fake screens feeds the pure function, and the client
 * rectangle and minimum size must match exactly; then one real window is shown and checked only
 * against bounds, since its exact place depends on the screen in use.
 */
#include "window/MirrorWindowController.h"
#include "window/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

// Where the main window opens: the pure placement on small fake screens, and the real window on
// the screen this test runs with (see CMakeLists.txt).
class TestWindowPlacement : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void placement_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("client");
        QTest::addColumn<QSize>("minimum");

        // In the first row the outer height is 30 + 860 + 20 = 910, so the frame starts at (1200 -
        // 910) / 2 = 145 and the client at 175.
        const QMargins title(0, 30, 0, 0);
        // The menu bar is 20 high in every row.
        QTest::newRow("large screen: wanted size, centred")
            << QRect(0, 0, 1920, 1200) << title << QRect(690, 175, 540, 880) << QSize(320, 500);
        QTest::newRow("laptop 1366x768 under a 28 px panel")
            << QRect(0, 28, 1366, 740) << title << QRect(413, 58, 540, 710) << QSize(320, 500);
        // 512 - 30 leaves 482 for the client; without the menu bar's 20 that is 462, below the
        // usual minimum of 500.
        QTest::newRow("scale 2 on 1280x1024: the minimum yields to the screen")
            << QRect(0, 0, 640, 512) << title << QRect(50, 30, 540, 482) << QSize(320, 462);
        // The needed 280 × 380 plus the menu bar makes 280 × 400, more than the screen holds; the
        // overflow goes right and down.
        QTest::newRow("tiny screen: the layout's need holds, title bar on screen")
            << QRect(0, 0, 200, 300) << title << QRect(0, 30, 280, 400) << QSize(280, 380);
        // Centring counts from the screen's own origin: 1920 + (1366 - 540) / 2 = 2333.
        QTest::newRow("second screen to the right") << QRect(1920, 0, 1366, 768) << QMargins()
                                                    << QRect(2333, 0, 540, 768) << QSize(320, 500);
    }

    void placement()
    {
        QFETCH(QRect, available);
        QFETCH(QMargins, frame);
        QFETCH(QRect, client);
        QFETCH(QSize, minimum);
        const WindowPlacement placed =
            placeWindow(QSize(540, 860), QSize(320, 500), QSize(280, 380), 20, frame, available);
        QCOMPARE(placed.client, client);
        QCOMPARE(placed.minimumSize, minimum);
    }

    void theShownWindowIsWhollyOnScreen()
    {
        MirrorWindowController window;
        window.showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(400); // the check once the frame is known
        const QRect available = window.screen()->availableGeometry();
        QVERIFY2(available.contains(window.frameGeometry()),
                 qPrintable(QStringLiteral("%1 on %2")
                                .arg(toString(window.frameGeometry()), toString(available))));
        QVERIFY(window.centralWidget()->height() <= 860);
        QVERIFY(window.centralWidget()->width() >= 320);
    }

private:
    static QString toString(QRect r)
    {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
};

QTEST_MAIN(TestWindowPlacement)
#include "tst_windowplacement.moc"
