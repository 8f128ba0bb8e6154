/*
 * Models and paints a simulated phone with a paged home screen, an app screen holding a text
 * field, and a locked screen. Touches, text and keys change the state or return a refusal;
 * painting reads that state afterwards. Layout is in points on a screen 390 points wide, and
 * scale_ converts it to pixels. A page slide moves only when advance is called with the time, so
 * the caller must go on calling it while it returns true. Wallpaper, icons and the open app's
 * backdrop are kept as images at device size, so a frame is mostly plain copies.
 */
#include "devices/virtual-iphone/PhoneScene.h"

#include "protocol/ControlProtocol.h"

#include <QFont>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace {

// Layout, in points.
constexpr qreal kIconSize = 62;
constexpr qreal kSideMargin = 26;
constexpr qreal kFirstRowTop = 82;
// From the top of one row to the next: with icons of 62, this leaves 38 points for the label and
// the gap.
constexpr qreal kRowPitch = 100;
constexpr int kColumns = 4;
constexpr qreal kDockHeight = 96;
constexpr qreal kDockBottomGap = 14;
constexpr qreal kTapSlop = 10;   // a touch that moves less is a tap
constexpr qreal kPagingSlop = 8; // a horizontal move beyond this drags the pages
constexpr qint64 kPageAnimationMs = 260;
constexpr qreal kTouchRadius = 24;
// Counted in QChar units, as QString::size does.
constexpr int kMaximumTextLength = 200;
constexpr int kNormalizedMaximum = ControlProtocol::kCoordinateMaximum;

// These three counts must add up to the length of apps(), now 16 + 8 + 4 = 28. A larger sum would
// make iconPlaces give out indexes past the end of the list.
constexpr int kFirstPageApps = 16;
constexpr int kSecondPageApps = 8;
constexpr int kDockApps = 4;

// The size is in points, because the painters that use it are scaled by scale_. Without hinting,
// glyph shapes are not snapped to the pixel grid.
QFont uiFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Used both to draw the button and to recognise a tap on it, so the two cannot drift apart.
QRectF backButtonRect()
{
    return QRectF(8, 58, 130, 40);
}

} // namespace

// The position in this list is the app's identity: iconPlaces fills the pages and then the dock in
// this order, and openApp_ and the icon cache hold the same indexes.
const QList<PhoneScene::App>& PhoneScene::apps()
{
    // 16 on the first page, 8 on the second, 4 in the dock. Every colour is distinct, so an app
    // screen can be recognised by its colour alone.
    static const QList<App> list = {
        {QStringLiteral("Calendrier"), QColor(0xE8453C), QStringLiteral("31")},
        {QStringLiteral("Photos"), QColor(0xF5A623), QStringLiteral("✿")},
        {QStringLiteral("Appareil photo"), QColor(0x6E6E78), QStringLiteral("◉")},
        {QStringLiteral("Météo"), QColor(0x2E86DE), QStringLiteral("☀")},
        {QStringLiteral("Horloge"), QColor(0x2C2C34), QStringLiteral("◷")},
        {QStringLiteral("Cartes"), QColor(0x27AE60), QStringLiteral("⚑")},
        {QStringLiteral("Notes"), QColor(0xF7C948), QStringLiteral("✎")},
        {QStringLiteral("Rappels"), QColor(0x8E5CE6), QStringLiteral("✓")},
        {QStringLiteral("Musique"), QColor(0xF2385A), QStringLiteral("♫")},
        {QStringLiteral("Podcasts"), QColor(0x9B3FD1), QStringLiteral("◎")},
        {QStringLiteral("Bourse"), QColor(0x1F3A5F), QStringLiteral("↗")},
        {QStringLiteral("Livres"), QColor(0xF0792B), QStringLiteral("▤")},
        {QStringLiteral("Santé"), QColor(0xFF5E7E), QStringLiteral("♥")},
        {QStringLiteral("Maison"), QColor(0xE0A100), QStringLiteral("⌂")},
        {QStringLiteral("Calculette"), QColor(0x3A3A3C), QStringLiteral("±")},
        {QStringLiteral("Réglages"), QColor(0x8E8E93), QStringLiteral("⚙")},
        {QStringLiteral("Dictaphone"), QColor(0xD63031), QStringLiteral("♪")},
        {QStringLiteral("Boussole"), QColor(0x2D3436), QStringLiteral("➤")},
        {QStringLiteral("Traducteur"), QColor(0x0984E3), QStringLiteral("Aa")},
        {QStringLiteral("Contacts"), QColor(0x98A5AB), QStringLiteral("☺")},
        {QStringLiteral("Fichiers"), QColor(0x1E6FD9), QStringLiteral("▣")},
        {QStringLiteral("Jeux"), QColor(0xE84393), QStringLiteral("♞")},
        {QStringLiteral("Sport"), QColor(0x00B894), QStringLiteral("★")},
        {QStringLiteral("Astuces"), QColor(0xFDCB6E), QStringLiteral("☼")},
        {QStringLiteral("Téléphone"), QColor(0x34C759), QStringLiteral("✆")},
        {QStringLiteral("Navigateur"), QColor(0x0A84FF), QStringLiteral("⊕")},
        {QStringLiteral("Messages"), QColor(0x30D158), QStringLiteral("❝")},
        {QStringLiteral("Mail"), QColor(0x1A8CFF), QStringLiteral("✉")},
    };
    return list;
}

// The width alone fixes the scale: 1170 x 2532 pixels give a scale of 3 and a screen of 390 x 844
// points. The width must not be zero, and scale_ must be initialised before pointSize_, whose
// height is divided by it.
PhoneScene::PhoneScene(QSize pixelSize, bool isLocked)
    : pixelSize_(pixelSize), scale_(pixelSize.width() / 390.0),
      pointSize_(390.0, pixelSize.height() / scale_),
      screen_(isLocked ? Screen::Locked : Screen::Home)
{
    // The wallpaper never changes: drawn once, copied into every frame.
    wallpaper_ = QImage(pixelSize_, QImage::Format_RGB32);
    QPainter painter(&wallpaper_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale_, scale_);
    paintWallpaper(painter);
}

// Places are relative to their own page and ignore the scrolling; paintHome shifts them. Page -1
// marks the dock, which shows on every page.
QList<PhoneScene::IconPlace> PhoneScene::iconPlaces() const
{
    QList<IconPlace> places;
    // Spreads the columns so that the last icon ends at the right margin: (390 - 52 - 62) / 3 =
    // 92, hence icons at 26, 118, 210 and 302, the last one ending at 364.
    const qreal pitch = (pointSize_.width() - 2 * kSideMargin - kIconSize) / (kColumns - 1);
    int appIndex = 0;
    for (int page = 0; page < kPageCount; ++page) {
        const int count = page == 0 ? kFirstPageApps : kSecondPageApps;
        for (int i = 0; i < count; ++i, ++appIndex) {
            // The sixth icon of a page (i = 5) falls in row 1, column 1, at x = 118 and y = 182.
            const int row = i / kColumns;
            const int column = i % kColumns;
            const QRectF rect(kSideMargin + column * pitch, kFirstRowTop + row * kRowPitch,
                              kIconSize, kIconSize);
            places.append({appIndex, rect, page});
        }
    }
    // On a screen 844 points high the dock starts at 734, and its icons, centred in the band, at
    // 751.
    const qreal dockTop = pointSize_.height() - kDockBottomGap - kDockHeight;
    for (int i = 0; i < kDockApps; ++i, ++appIndex) {
        const QRectF rect(kSideMargin + i * pitch, dockTop + (kDockHeight - kIconSize) / 2,
                          kIconSize, kIconSize);
        places.append({appIndex, rect, -1});
    }
    return places;
}

// The inverse of toPoints, for aiming a touch at an app. The centre is that of the icon at rest on
// its own page, so that page must be showing for the touch to land on it. An unknown index gives
// (0, 0).
QPoint PhoneScene::normalizedIconCenter(int appIndex) const
{
    for (const IconPlace& place : iconPlaces()) {
        if (place.appIndex == appIndex) {
            const QPointF c = place.rect.center();
            return QPoint(qRound(c.x() / pointSize_.width() * kNormalizedMaximum),
                          qRound(c.y() / pointSize_.height() * kNormalizedMaximum));
        }
    }
    return {};
}

QRectF PhoneScene::textFieldRect() const
{
    return QRectF(20, 196, pointSize_.width() - 40, 54);
}

// Out-of-range coordinates are pulled to the nearest edge and not refused.
QPointF PhoneScene::toPoints(int x, int y) const
{
    return QPointF(std::clamp(x, 0, kNormalizedMaximum) * pointSize_.width() / kNormalizedMaximum,
                   std::clamp(y, 0, kNormalizedMaximum) * pointSize_.height() / kNormalizedMaximum);
}

// Considers the dock and the current page only. Each icon is enlarged by 6 points on every side;
// with gaps of at least 30 points between icons, the enlarged areas do not overlap and at most one
// can match.
std::optional<int> PhoneScene::appAt(QPointF point) const
{
    for (const IconPlace& place : iconPlaces()) {
        if ((place.page == -1 || place.page == page_) &&
            place.rect.adjusted(-6, -6, 6, 6).contains(point))
            return place.appIndex;
    }
    return std::nullopt;
}

// How far the row of pages is shifted to the left, in points: 0 shows the first page, one screen
// width the second. A running slide takes precedence over a drag, and a drag over the page at
// rest.
qreal PhoneScene::pageOffset() const
{
    if (animation_)
        return animatedOffset_;
    const qreal width = pointSize_.width();
    qreal offset = page_ * width;
    if (touch_ && touch_->isPaging) {
        // A finger moving left gives a negative distance and so a larger offset, which brings in
        // the next page.
        offset -= touch_->current.x() - touch_->start.x();
        // Resist beyond the first and the last page.
        const qreal last = (kPageCount - 1) * width;
        // Dragging the first page 90 points to the right gives -90, shown as -30.
        if (offset < 0)
            offset /= 3;
        else if (offset > last)
            offset = last + (offset - last) / 3;
    }
    return offset;
}

// Starts a slide from wherever the pages are now. A page beyond either end is clamped, so such a
// drag slides back to the page it came from.
void PhoneScene::animatePagesTo(int page, qint64 nowMs)
{
    // Read before page_ and animation_ change, because pageOffset depends on both.
    const qreal from = pageOffset();
    page_ = std::clamp(page, 0, kPageCount - 1);
    animation_ = PageAnimation{from, page_ * pointSize_.width(), nowMs};
    // Lets a frame painted before the first advance show the starting point and not an older
    // slide's offset.
    animatedOffset_ = from;
}

// Returns to the first page at once, without a slide. Dropping the touch means that the later
// moves of a finger still down are refused until a new Down. The typed text stays until touch
// opens an app.
void PhoneScene::goHome()
{
    screen_ = Screen::Home;
    openApp_.reset();
    touch_.reset();
    animation_.reset();
    page_ = 0;
}

// Returns whether the slide goes on. The call that completes it still moves the offset, yet
// already returns false, so one more frame is due after it.
bool PhoneScene::advance(qint64 nowMs)
{
    if (!animation_)
        return false;
    // The clamp also covers a time earlier than the start, which leaves the pages where they were.
    const qreal t =
        std::clamp(static_cast<qreal>(nowMs - animation_->startMs) / kPageAnimationMs, 0.0, 1.0);
    // Fast at first, then slowing: halfway, at 130 ms, t is 0.5 and the pages have covered 1 -
    // 0.125 = 87.5% of the distance.
    const qreal eased = 1 - std::pow(1 - t, 3);
    animatedOffset_ = animation_->from + (animation_->to - animation_->from) * eased;
    // At t = 1 the offset equals the page's resting place, which pageOffset uses from here on, so
    // nothing jumps.
    if (t >= 1)
        animation_.reset();
    return animation_.has_value();
}

// A gesture is one Down, some Moves and a final lift. What it does is decided at the lift, except
// for the drag of the pages, which shows while it lasts. A touch that hits nothing is still
// accepted.
PhoneScene::Refusal PhoneScene::touch(TouchPhase phase, int x, int y, qint64 nowMs)
{
    if (screen_ == Screen::Locked)
        return QStringLiteral("L’iPhone est verrouillé.");
    const QPointF point = toPoints(x, y);
    if (phase == TouchPhase::Down) {
        // A new contact ends a slide at once: the pages then stand at the slide's destination. It
        // also replaces a touch that was never lifted.
        animation_.reset();
        touch_ = Touch{point, point, false};
        return std::nullopt;
    }
    if (!touch_)
        return QStringLiteral("Aucun contact en cours.");

    touch_->current = point;
    const QPointF moved = touch_->current - touch_->start;
    // Once paging, a gesture stays so, even if the finger comes back. A move of 9 across and 3
    // down starts it; 9 across and 12 down does not, being mostly vertical.
    if (screen_ == Screen::Home && !touch_->isPaging && std::abs(moved.x()) > kPagingSlop &&
        std::abs(moved.x()) > std::abs(moved.y()))
        touch_->isPaging = true;
    if (phase == TouchPhase::Move)
        return std::nullopt;

    // Lifted.
    const Touch ended = *touch_;
    if (ended.isPaging) {
        // A fifth of the width, 78 points: a drag of 80 to the left goes to the next page, one of
        // 70 slides back.
        const qreal threshold = pointSize_.width() / 5;
        int target = page_;
        if (moved.x() < -threshold)
            target = page_ + 1;
        else if (moved.x() > threshold)
            target = page_ - 1;
        animatePagesTo(target, nowMs); // from where the finger left the pages
        // Dropped only after animatePagesTo, which still needs the drag to know where the pages
        // are.
        touch_.reset();
        return std::nullopt;
    }
    touch_.reset();
    // Measured between the first and the last point. Moves of 6 across and 8 down make exactly 10
    // and still count as a tap.
    if (std::hypot(moved.x(), moved.y()) > kTapSlop)
        return std::nullopt;
    if (screen_ == Screen::Home) {
        if (const std::optional<int> app = appAt(point)) {
            screen_ = Screen::App;
            openApp_ = *app;
            // Each opening starts with an empty field, even for the app that was open before.
            typedText_.clear();
        }
    } else if (screen_ == Screen::App && backButtonRect().contains(point)) {
        goHome();
    }
    return std::nullopt;
}

// Adds text to the open app's field, all of it or nothing.
PhoneScene::Refusal PhoneScene::type(const QString& text)
{
    if (screen_ == Screen::Locked)
        return QStringLiteral("L’iPhone est verrouillé.");
    if (screen_ != Screen::App)
        return QStringLiteral("Aucun champ de texte n’est ouvert : ouvrez d’abord une app.");
    if (text.isEmpty())
        return QStringLiteral("Le texte à saisir est vide.");
    // Unprintable characters such as line breaks and tabs are dropped silently; a text made only
    // of them is accepted and adds nothing.
    QString accepted;
    for (const QChar c : text) {
        if (c.isPrint())
            accepted.append(c);
    }
    // With 195 characters in the field, 5 more fit; 6 are refused and the field stays unchanged.
    if (typedText_.size() + accepted.size() > kMaximumTextLength)
        return QStringLiteral("Le champ de texte est plein.");
    typedText_.append(accepted);
    return std::nullopt;
}

// A known key that has no use on the current screen is accepted without effect; only a usage
// outside the cases below is refused.
PhoneScene::Refusal PhoneScene::pressKey(HidUsage usage)
{
    if (screen_ == Screen::Locked)
        return QStringLiteral("L’iPhone est verrouillé.");
    switch (usage) {
    case HidUsage::Backspace:
        if (screen_ == Screen::App && !typedText_.isEmpty())
            typedText_.chop(1);
        return std::nullopt;
    case HidUsage::Escape:
        if (screen_ == Screen::App)
            goHome();
        return std::nullopt;
    case HidUsage::Right:
    case HidUsage::Left:
        // Ignored while a finger is down, because a slide would take precedence over its drag in
        // pageOffset.
        if (screen_ == Screen::Home && !touch_)
            animatePagesTo(page_ + (usage == HidUsage::Right ? 1 : -1),
                           QDateTime::currentMSecsSinceEpoch());
        return std::nullopt;
    case HidUsage::Return:
    case HidUsage::Tab:
    case HidUsage::Down:
    case HidUsage::Up:
        return std::nullopt;
    }
    return QStringLiteral("Touche non prise en charge (usage %1).").arg(int(usage));
}

// On the home screen this also goes back to the first page.
PhoneScene::Refusal PhoneScene::pressHomeButton()
{
    if (screen_ == Screen::Locked)
        return QStringLiteral("L’iPhone est verrouillé.");
    goHome();
    return std::nullopt;
}

// --- Painting -----------------------------------------------------------------------------------

QImage PhoneScene::render(const QDateTime& now) const
{
    // Its pixels start uninitialised; the full-size background that paint draws first covers them
    // all.
    QImage image(pixelSize_, QImage::Format_RGB32);
    QPainter painter(&image);
    paint(painter, now);
    return image;
}

// Although const, this fills the backdrop and icon caches, so two threads must not paint the same
// scene at once. The painter must start without a transform, its origin at the top left of the
// picture.
void PhoneScene::paint(QPainter& painter, const QDateTime& now) const
{
    painter.save();
    if (screen_ == Screen::App && openApp_) {
        // Only the latest app's backdrop is kept; another app replaces it.
        if (appBackdropApp_ != *openApp_) {
            appBackdrop_ = renderAppBackdrop(*openApp_);
            appBackdropApp_ = *openApp_;
        }
        painter.drawImage(0, 0, appBackdrop_);
    } else {
        painter.drawImage(0, 0, wallpaper_);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Applied after the background, whose image is already in device pixels.
    painter.scale(scale_, scale_);

    switch (screen_) {
    case Screen::Home:
        paintHome(painter);
        break;
    case Screen::App:
        paintApp(painter);
        break;
    case Screen::Locked:
        paintLocked(painter, now);
        break;
    }
    // These come after the screen's content and so lie above it, with the touch circle above the
    // status bar.
    paintStatusBar(painter, now, Qt::white);
    paintTouch(painter);
    paintHomeIndicator(painter, Qt::white);
    painter.restore();
}

void PhoneScene::paintWallpaper(QPainter& painter) const
{
    const QRectF all(QPointF(0, 0), pointSize_);
    QLinearGradient base(0, 0, 0, pointSize_.height());
    base.setColorAt(0.0, QColor(0x0E1A4F));
    base.setColorAt(0.55, QColor(0x2A1B6E));
    base.setColorAt(1.0, QColor(0x12103A));
    painter.fillRect(all, base);

    const auto glow = [&](QPointF centre, qreal radius, QColor colour) {
        QRadialGradient gradient(centre, radius);
        gradient.setColorAt(0.0, colour);
        // Fades to the same colour at zero alpha, so the edge of the glow keeps its hue and does
        // not darken.
        colour.setAlpha(0);
        gradient.setColorAt(1.0, colour);
        painter.fillRect(all, gradient);
    };
    glow(QPointF(pointSize_.width() * 0.15, pointSize_.height() * 0.22), 260,
         QColor(46, 128, 237, 150));
    glow(QPointF(pointSize_.width() * 0.95, pointSize_.height() * 0.55), 300,
         QColor(170, 76, 255, 120));
    glow(QPointF(pointSize_.width() * 0.30, pointSize_.height() * 0.95), 240,
         QColor(0, 190, 200, 90));
}

void PhoneScene::paintStatusBar(QPainter& painter, const QDateTime& now, const QColor& ink) const
{
    const qreal width = pointSize_.width();
    // The island.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF((width - 124) / 2, 11, 124, 36), 18, 18);

    painter.setPen(ink);
    painter.setFont(uiFont(17, QFont::DemiBold));
    // The locked screen shows its own large clock.
    if (screen_ != Screen::Locked)
        painter.drawText(QRectF(20, 14, 100, 30), Qt::AlignCenter,
                         now.toString(QStringLiteral("HH:mm")));

    // Signal bars.
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    const qreal barsLeft = width - 112;
    for (int i = 0; i < 4; ++i) {
        // Heights run from 4 to 11.8 points, and subtracting them from 34 stands all the bars on
        // the same line.
        const qreal h = 4 + i * 2.6;
        painter.drawRoundedRect(QRectF(barsLeft + i * 5, 34 - h, 3.2, h), 1, 1);
    }
    // Wi-Fi: three arcs and a dot.
    QPen arcPen(ink, 2.2, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(arcPen);
    painter.setBrush(Qt::NoBrush);
    const QPointF wifi(width - 74, 34);
    for (int i = 1; i <= 2; ++i) {
        const qreal r = 4.5 * i + 1;
        // Qt counts angles in sixteenths of a degree: this starts at 45 degrees and spans 90, the
        // upper quarter of the circle.
        painter.drawArc(QRectF(wifi.x() - r, wifi.y() - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(wifi - QPointF(0, 1.5), 1.8, 1.8);
    // Battery.
    const QRectF battery(width - 55, 23, 26, 12.5);
    painter.setPen(QPen(QColor(ink.red(), ink.green(), ink.blue(), 110), 1.1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(battery, 3.6, 3.6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(ink.red(), ink.green(), ink.blue(), 110));
    painter.drawRoundedRect(QRectF(battery.right() + 1.2, battery.center().y() - 2.2, 1.8, 4.4), 1,
                            1);
    painter.setBrush(ink);
    // A fixed level: inset by 2 points, then shortened by a fifth of the battery's width, 5.2
    // points.
    painter.drawRoundedRect(battery.adjusted(2, 2, -2 - battery.width() * 0.2, -2), 2, 2);
}

// Takes the position in points and the image in pixels. Resetting the transform discards
// everything the painter had set, so only scale_ applies here: a translation made by the caller
// would be lost.
void PhoneScene::blit(QPainter& painter, QPointF topLeft, const QImage& image) const
{
    // Pixel for pixel, at whole device pixels: a plain copy, no resampling.
    painter.save();
    painter.resetTransform();
    painter.drawImage(QPoint(qRound(topLeft.x() * scale_), qRound(topLeft.y() * scale_)), image);
    painter.restore();
}

namespace {
// Wider than the icon's 62 points by 17 on each side; paintIcon must take the same 17 off again
// when placing the image.
constexpr qreal kIconImageWidth = 96; // room for the label under the icon
constexpr qreal kIconImageHeight = kIconSize + 24;
} // namespace

QImage PhoneScene::renderIcon(int appIndex, bool withLabel) const
{
    const App& app = apps().at(appIndex);
    // Rounded up so that a fractional scale does not cut off the last row or column. At a scale of
    // 3 the image is 288 x 258 pixels.
    QImage image(QSize(qCeil(kIconImageWidth * scale_), qCeil(kIconImageHeight * scale_)),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(scale_, scale_);
    const QRectF rect((kIconImageWidth - kIconSize) / 2, 0, kIconSize, kIconSize);

    // Solid colour: no gradient, so the colour is found as is in any picture of the screen.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 50));
    painter.drawRoundedRect(rect.adjusted(0, 1.5, 0, 1.5), 14.5, 14.5);
    painter.setBrush(app.color);
    painter.drawRoundedRect(rect, 14.5, 14.5);

    painter.setPen(Qt::white);
    // Glyphs of two characters, such as "31" and "Aa", need the smaller size to fit.
    painter.setFont(uiFont(app.glyph.size() > 1 ? 24 : 32, QFont::Bold));
    painter.drawText(rect, Qt::AlignCenter, app.glyph);

    if (withLabel) {
        const QRectF label(0, rect.bottom() + 5, kIconImageWidth, 17);
        painter.setFont(uiFont(12));
        painter.setPen(QColor(0, 0, 0, 110));
        // A dark copy slightly lower, drawn first, keeps the white label readable on a light
        // background.
        painter.drawText(label.translated(0, 0.8), Qt::AlignHCenter | Qt::AlignTop, app.name);
        painter.setPen(Qt::white);
        painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop, app.name);
    }
    return image;
}

void PhoneScene::paintIcon(QPainter& painter, int appIndex, const QRectF& rect,
                           bool withLabel) const
{
    // Gives each app two keys: app 3 is 6 without its label and 7 with it.
    const int key = appIndex * 2 + (withLabel ? 1 : 0);
    auto cached = iconCache_.find(key);
    if (cached == iconCache_.end())
        cached = iconCache_.insert(key, renderIcon(appIndex, withLabel));
    // rect is the icon's square, whereas the image starts 17 points further left to make room for
    // the label.
    blit(painter, QPointF(rect.x() - (kIconImageWidth - kIconSize) / 2, rect.y()), *cached);
}

void PhoneScene::paintHome(QPainter& painter) const
{
    const qreal width = pointSize_.width();
    const qreal offset = pageOffset();
    const QList<IconPlace> places = iconPlaces();
    for (const IconPlace& place : places) {
        if (place.page < 0)
            continue;
        // With an offset of 390 on a screen of that width, page 1 lands at its resting place and
        // page 0 one screen to the left.
        const QRectF rect = place.rect.translated(place.page * width - offset, 0);
        // Skips icons outside the screen; during a slide, icons of two pages may pass.
        if (rect.right() < 0 || rect.left() > width)
            continue;
        paintIcon(painter, place.appIndex, rect, true);
    }

    // Page dots: the nearest page is the bright one.
    const int shown = std::clamp(static_cast<int>(std::lround(offset / width)), 0, kPageCount - 1);
    const qreal dockTop = pointSize_.height() - kDockBottomGap - kDockHeight;
    const qreal dotsY = dockTop - 22;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 60));
    painter.drawRoundedRect(QRectF(width / 2 - 22, dotsY - 8, 44, 16), 8, 8);
    for (int i = 0; i < kPageCount; ++i) {
        painter.setBrush(i == shown ? QColor(255, 255, 255) : QColor(255, 255, 255, 110));
        // Dots stand 14 points apart; the real division by 2.0 centres the row for an even number
        // of pages too.
        painter.drawEllipse(QPointF(width / 2 + (i - (kPageCount - 1) / 2.0) * 14, dotsY), 3.6,
                            3.6);
    }

    // The dock: a frosted band, its icons without labels.
    painter.setBrush(QColor(255, 255, 255, 62));
    painter.setPen(QPen(QColor(255, 255, 255, 40), 0.8));
    painter.drawRoundedRect(QRectF(10, dockTop, width - 20, kDockHeight), 34, 34);
    // The dock takes its places unshifted, so it stays still while the pages slide.
    for (const IconPlace& place : places) {
        if (place.page < 0)
            paintIcon(painter, place.appIndex, place.rect, false);
    }
}

QImage PhoneScene::renderAppBackdrop(int appIndex) const
{
    // Everything on the app screen but the text field's content.
    const App& app = apps().at(appIndex);
    const qreal width = pointSize_.width();
    QImage image(pixelSize_, QImage::Format_RGB32);
    // The flat colour fills the whole screen, which keeps the app recognisable by it.
    image.fill(app.color);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(scale_, scale_);

    painter.setPen(Qt::white);
    painter.setFont(uiFont(17));
    painter.drawText(backButtonRect().adjusted(10, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("‹ Accueil"));
    painter.setFont(uiFont(34, QFont::Bold));
    painter.drawText(QRectF(20, 112, width - 40, 56), Qt::AlignLeft | Qt::AlignVCenter, app.name);

    // The same rectangle as in paintApp, which writes the text inside it.
    const QRectF field = textFieldRect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 40));
    painter.drawRoundedRect(field.translated(0, 2), 14, 14);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(field, 14, 14);

    // The app's mark, large and faint.
    painter.setPen(QColor(255, 255, 255, 70));
    painter.setFont(uiFont(app.glyph.size() > 1 ? 120 : 180, QFont::Bold));
    painter.drawText(QRectF(0, 300, width, pointSize_.height() - 420), Qt::AlignCenter, app.glyph);
    return image;
}

// Needs openApp_ to be set: touch sets it together with Screen::App, and goHome clears it as it
// leaves that screen. The field's box is already in the backdrop.
void PhoneScene::paintApp(QPainter& painter) const
{
    const App& app = apps().at(*openApp_);
    const QRectF field = textFieldRect();
    const QFont textFont = uiFont(20);
    painter.setFont(textFont);
    const QRectF inner = field.adjusted(18, 0, -18, 0);
    if (typedText_.isEmpty()) {
        painter.setPen(QColor(0x9A9AA0));
        painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Écrivez ici…"));
        painter.setPen(Qt::NoPen);
        painter.setBrush(app.color);
        // The caret of an empty field stands just before the hint.
        painter.drawRect(QRectF(inner.left() - 1, field.center().y() - 13, 2.5, 26));
    } else {
        // The end of the text stays in view; a steady caret follows it.
        const QFontMetricsF metrics(textFont);
        // Cuts at the left, with an ellipsis. The 6 points kept free hold the caret, which ends
        // 4.5 points after the text.
        const QString shown = metrics.elidedText(typedText_, Qt::ElideLeft, inner.width() - 6);
        painter.setPen(QColor(0x1C1C1E));
        painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, shown);
        const qreal caretX = inner.left() + metrics.horizontalAdvance(shown) + 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(app.color);
        painter.drawRect(QRectF(caretX, field.center().y() - 13, 2.5, 26));
    }
}

void PhoneScene::paintLocked(QPainter& painter, const QDateTime& now) const
{
    const qreal width = pointSize_.width();
    // A padlock.
    const QPointF lock(width / 2, 78);
    painter.setPen(QPen(Qt::white, 2.4));
    painter.setBrush(Qt::NoBrush);
    // Half a turn from the right-hand side: the upper half of the shackle, which the two lines
    // below extend down to the body.
    painter.drawArc(QRectF(lock.x() - 6.5, lock.y() - 12, 13, 14), 0, 180 * 16);
    painter.drawLine(QPointF(lock.x() - 6.5, lock.y() - 5), QPointF(lock.x() - 6.5, lock.y() - 1));
    painter.drawLine(QPointF(lock.x() + 6.5, lock.y() - 5), QPointF(lock.x() + 6.5, lock.y() - 1));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(lock.x() - 9.5, lock.y() - 1, 19, 14), 3, 3);

    // Named explicitly, so the day and month are in French whatever the system's language.
    const QLocale french(QLocale::French, QLocale::France);
    painter.setPen(Qt::white);
    painter.setFont(uiFont(21, QFont::DemiBold));
    painter.drawText(QRectF(0, 104, width, 30), Qt::AlignCenter,
                     french.toString(now.date(), QStringLiteral("dddd d MMMM")));
    painter.setFont(uiFont(92, QFont::Bold));
    painter.drawText(QRectF(0, 128, width, 110), Qt::AlignCenter,
                     now.toString(QStringLiteral("HH:mm")));

    painter.setFont(uiFont(15));
    painter.setPen(QColor(255, 255, 255, 200));
    painter.drawText(QRectF(0, pointSize_.height() - 70, width, 24), Qt::AlignCenter,
                     QStringLiteral("Déverrouillez l’iPhone pour le contrôler"));
}

// The circle lasts from Down until the lift or a return home, and follows the finger at the
// clamped position.
void PhoneScene::paintTouch(QPainter& painter) const
{
    if (!touch_)
        return;
    painter.setPen(QPen(QColor(255, 255, 255, 210), 2));
    painter.setBrush(QColor(200, 200, 210, 120));
    painter.drawEllipse(touch_->current, kTouchRadius, kTouchRadius);
}

void PhoneScene::paintHomeIndicator(QPainter& painter, const QColor& ink) const
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    // 134 points wide, hence 67 on each side of the middle; 5 points high, it leaves 5 free below.
    painter.drawRoundedRect(QRectF(pointSize_.width() / 2 - 67, pointSize_.height() - 10, 134, 5),
                            2.5, 2.5);
}
