// Renders each view to a PNG under the build folder, to be looked at; checks only that
// something was drawn.
#include "platform/InfoDictionary.h"
#include "views/DelayedTooltipButton.h"
#include "views/OnboardingWindowController.h"
#include "views/SponsorBannerView.h"
#include "views/SymbolImage.h"
#include "views/TranslucentPanel.h"

#include <QDialog>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleFactory>
#include <QTest>

namespace {

// Creates the folder on each call, so a fresh build tree needs no preparation; mkpath() also
// succeeds when the folder is already there. A folder that can't be made shows up in save(), where
// QImage::save() returns false.
QString outputPath(const QString& name)
{
    const QString folder = QStringLiteral(ZV_RENDER_DIR);
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

// Shrinks the image to 32 × 32 samples and compares each with the top-left one; a single different
// sample is enough. This tells a drawn picture from a flat fill, nothing more. A null image has no
// rows to loop over and gives false.
bool hasVariedPixels(const QImage& image)
{
    const QImage small = image.scaled(32, 32).convertToFormat(QImage::Format_ARGB32);
    const QRgb first = small.pixel(0, 0);
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            if (small.pixel(x, y) != first)
                return true;
    return false;
}

// The blank check comes first, so a flat picture is never written. A failing QVERIFY returns from
// this function only: the test is marked failed, but the calling slot goes on after the call.
void save(const QImage& image, const QString& name)
{
    QVERIFY(hasVariedPixels(image));
    QVERIFY(image.save(outputPath(name)));
    qInfo("wrote %s", qPrintable(outputPath(name)));
}

// Starts from the default palette, so roles not set here keep the application's colours.
// setColor() without a colour group sets active, inactive and disabled alike, so disabled text
// gets the same colour as enabled text.
QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(40, 40, 42));
    palette.setColor(QPalette::WindowText, QColor(240, 240, 242));
    palette.setColor(QPalette::Base, QColor(30, 30, 32));
    palette.setColor(QPalette::Text, QColor(240, 240, 242));
    palette.setColor(QPalette::Button, QColor(70, 70, 74));
    palette.setColor(QPalette::ButtonText, QColor(240, 240, 242));
    palette.setColor(QPalette::Highlight, QColor(10, 132, 255));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    return palette;
}

// Delivers the event directly, without moving the real pointer, and returns once the widget has
// handled it. The position is the widget's centre, (10, 10) for a 20 × 20 button, given in widget,
// window and screen coordinates as QEnterEvent expects.
void sendEnter(QWidget* widget)
{
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QEnterEvent enter(local, widget->mapTo(widget->window(), local), widget->mapToGlobal(local));
    QCoreApplication::sendEvent(widget, &enter);
}

} // namespace

// Each test slot paints into a QImage or grabs a widget and hands the result to save(). The slots
// that switch the application palette keep the previous one and put it back at their end, because
// the palette is shared by the whole run.
class ViewsRender : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void symbolSheet();
    void tutorial_data();
    void tutorial();
    void banner();
    void toolbarWithBubble();
};

void ViewsRender::symbolSheet()
{
    const QStringList names = symbolNames();
    // A symbol added or removed fails here until the number is changed.
    QCOMPARE(names.size(), 13);
    const int sizes[] = {14, 21, 46};
    const int cell = 64;
    // Seven cells follow the 260 pixel name column: three sizes, two weights, the accent tint and
    // the disabled icon, so 7 × 64 + 260 = 708 wide. The 200 extra pixels below the 13 rows hold
    // the application icons, the tallest of which ends 148 pixels down.
    QImage sheet(QSize(cell * 7 + 260, cell * int(names.size()) + 200), QImage::Format_ARGB32);
    sheet.fill(Qt::black);
    QPainter painter(&sheet);
    painter.setPen(QColor(200, 200, 200));
    QFont font = painter.font();
    font.setPixelSize(11);
    painter.setFont(font);
    for (int row = 0; row < names.size(); ++row) {
        const int y = row * cell;
        painter.drawText(QRect(8, y, 250, cell), Qt::AlignVCenter, names[row]);
        int x = 260;
        for (int size : sizes) {
            const QPixmap image = symbolPixmap(names[row], size, Qt::white);
            QVERIFY(!image.isNull());
            // Centres by the pixmap's real size: one 14 pixels wide would start (64 − 14) / 2 = 25
            // pixels into its cell.
            painter.drawPixmap(x + (cell - image.width()) / 2, y + (cell - image.height()) / 2,
                               image);
            x += cell;
        }
        // Light, regular and bold at 46, then the accent tint on a light ground and the
        // disabled icon mode.
        for (SymbolWeight weight : {SymbolWeight::Light, SymbolWeight::Bold}) {
            const QPixmap image = symbolPixmap(names[row], 46, Qt::white, 1.0, weight);
            painter.drawPixmap(x + (cell - image.width()) / 2, y + (cell - image.height()) / 2,
                               image);
            x += cell;
        }
        painter.fillRect(QRect(x, y, cell, cell), QColor(236, 236, 236));
        const QPixmap accent =
            symbolPixmap(names[row], 21, QColor(10, 132, 255), 1.0, SymbolWeight::Medium);
        painter.drawPixmap(x + (cell - accent.width()) / 2, y + (cell - accent.height()) / 2,
                           accent);
        x += cell;
        const QIcon icon = symbolIcon(names[row], 16, Qt::white);
        // The fixed offset centres a 20 pixel pixmap in the cell: (64 − 20) / 2 = 22.
        painter.drawPixmap(x + 22, y + 22, icon.pixmap(QSize(20, 20), QIcon::Disabled));
    }
    const QIcon appIcon = applicationIcon();
    int x = 8;
    // Each icon starts 16 pixels after the previous one ends: x is 8, then 56, then 130.
    for (int size : {32, 58, 128}) {
        painter.drawPixmap(x, int(names.size()) * cell + 20, appIcon.pixmap(QSize(size, size)));
        x += size + 16;
    }
    painter.end();
    save(sheet, QStringLiteral("symbols"));
}

void ViewsRender::tutorial_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void ViewsRender::tutorial()
{
    QFETCH(bool, dark);
    const QPalette previous = QApplication::palette();
    if (dark)
        QApplication::setPalette(darkPalette());
    {
        // The controller lives in its own block so that its window is gone before the palette is
        // put back. Its callback is empty because nothing here finishes the tutorial.
        OnboardingWindowController controller([] {});
        controller.window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(controller.window()));
        save(controller.window()->grab().toImage(),
             dark ? QStringLiteral("tutorial-dark") : QStringLiteral("tutorial"));
    }
    QApplication::setPalette(previous);
}

void ViewsRender::banner()
{
    const QPalette previous = QApplication::palette();
    for (bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette() : previous);
        const auto configured = InfoDictionary::fromXml(
            "<plist><dict><key>LumaviaAdTitle</key><string>Atelier Lumen — réparations en 24 "
            "h</string><key>LumaviaAdSubtitle</key><string>Écrans, batteries et connecteurs, "
            "pièces garanties un an. Devis gratuit en boutique ou en ligne.</string>"
            "<key>LumaviaAdURL</key><string>https://example.org/lumen</string></dict></plist>");
        // Two banners of 52 with a gap of 8 above, between and below: 128 high. The first is drawn
        // at y = 8, the second at y = 68, ending at 120.
        QImage strip(QSize(540, 2 * 52 + 3 * 8), QImage::Format_ARGB32);
        strip.fill(Qt::black);
        QPainter painter(&strip);
        int y = 8;
        for (const InfoDictionary& info : {InfoDictionary(), configured}) {
            // In a black window, as in the main window.
            QWidget window;
            // Only the Window role is made black; the other roles still come from the application
            // palette, so the light and dark passes can differ.
            QPalette black = window.palette();
            black.setColor(QPalette::Window, Qt::black);
            window.setPalette(black);
            window.resize(540, 52);
            // The window owns the banner and is rebuilt on each pass, so the two banners share no
            // state. Neither is shown: grab() renders hidden widgets too.
            auto* banner = new SponsorBannerView(info, &window);
            banner->resize(540, 52);
            painter.drawImage(0, y, banner->grab().toImage());
            y += 52 + 8;
        }
        painter.end();
        save(strip, dark ? QStringLiteral("banner-dark") : QStringLiteral("banner"));
    }
    QApplication::setPalette(previous);
}

void ViewsRender::toolbarWithBubble()
{
    // A toolbar like the main window's, over black, with the camera button's bubble open.
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette black = window.palette();
    black.setColor(QPalette::Window, Qt::black);
    window.setPalette(black);
    window.resize(540, 200);
    auto* toolbar = new TranslucentPanel(11, &window);
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(13, 0, 9, 0);
    row->setSpacing(7);
    auto* status = new QLabel(QStringLiteral("●  iPhone de Léa · Contrôle actif"));
    QPalette white = status->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    status->setPalette(white);
    QFont font = status->font();
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    status->setFont(font);
    row->addWidget(status);
    row->addSpacing(3);
    DelayedTooltipButton* camera = nullptr;
    const char* symbols[] = {"house.fill", "hand.tap.fill", "camera.fill", "folder",
                             "arrow.up.left.and.arrow.down.right"};
    for (const char* name : symbols) {
        auto* button = new DelayedTooltipButton;
        button->setFlat(true);
        button->setFixedSize(20, 20);
        button->setIcon(symbolIcon(QString::fromLatin1(name), 14, Qt::white));
        button->setIconSize(QSize(17, 17));
        button->setStyleSheet(QStringLiteral("border: none; background: transparent;"));
        row->addWidget(button);
        // Wrapped in QByteArray to compare the characters; comparing two const char pointers would
        // compare addresses.
        if (QByteArray(name) == "camera.fill")
            camera = button;
        if (QByteArray(name) == "house.fill")
            button->setEnabled(false);
    }
    // The order matters: the height is fixed and adjustSize() settles the width from the row's
    // contents before the width is used to centre the toolbar.
    toolbar->setFixedHeight(34);
    toolbar->adjustSize();
    toolbar->move((window.width() - toolbar->width()) / 2, 10);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Delay and text are both set before the enter event, so the hover starts with the short
    // delay.
    camera->setHelpBubbleDelay(std::chrono::milliseconds(10));
    camera->setDelayedToolTip(QStringLiteral("Enregistrer une capture de l’écran de l’iPhone"));
    sendEnter(camera);
    QTRY_VERIFY(camera->helpBubble());
    QWidget* bubble = camera->helpBubble();
    QVERIFY(QTest::qWaitForWindowExposed(bubble));

    QImage picture = window.grab().toImage();
    QPainter painter(&picture);
    // The bubble is a window of its own, so window.grab() leaves it out and it is painted on top.
    // Both positions are in screen coordinates: a bubble at (300, 150) over a window at (100, 100)
    // is drawn at (200, 50).
    painter.drawImage(bubble->geometry().topLeft() - window.geometry().topLeft(),
                      bubble->grab().toImage());
    painter.end();
    save(picture, QStringLiteral("toolbar-bubble"));

    // A long text wraps at the bubble's width.
    camera->setDelayedToolTip(
        QStringLiteral("La commande a échoué : l’iPhone est verrouillé ou a refusé la "
                       "connexion. Cliquez pour réessayer."));
    QTRY_VERIFY(camera->helpBubble());
    // Asked for again, since the new text may be shown by another bubble object than the one
    // grabbed above.
    bubble = camera->helpBubble();
    QVERIFY(QTest::qWaitForWindowExposed(bubble));
    QImage wrapped(bubble->size(), QImage::Format_ARGB32);
    // Black stays visible wherever the bubble's own picture is transparent.
    wrapped.fill(Qt::black);
    painter.begin(&wrapped);
    painter.drawImage(0, 0, bubble->grab().toImage());
    painter.end();
    save(wrapped, QStringLiteral("bubble-wrapped"));
}

QTEST_MAIN(ViewsRender)
#include "tst_views_render.moc"
