#pragma once

#include "protocol/ControlCommand.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>

#include <optional>

class QPainter;

// What the virtual phone shows and how it answers input: two pages of app icons and a dock, an
// app screen with a text field, a lock screen, translucent circles under touches. Positions
// given to it are normalised (0…65535 on each axis); it lays itself out in points, drawn at
// `scale` pixels per point (3 for the default 1170 × 2532).
class PhoneScene
{
public:
    struct App
    {
        QString name;
        QColor color;
        QString glyph;
    };

    // Where an app's icon sits.
    struct IconPlace
    {
        int appIndex = -1;
        QRectF rect;   // in points, on its page (page 0 starts at x = 0)
        int page = -1; // -1: the dock
    };

    // The answer to a command: empty when carried out, else why not (French, for the user).
    using Refusal = std::optional<QString>;

    enum class Screen
    {
        Home,
        App,
        Locked
    };

    explicit PhoneScene(QSize pixelSize = QSize(1170, 2532), bool isLocked = false);

    static const QList<App>& apps();
    static constexpr int kPageCount = 2;

    QSize pixelSize() const { return pixelSize_; }
    qreal scale() const { return scale_; }
    QSizeF pointSize() const { return pointSize_; }
    QList<IconPlace> iconPlaces() const;
    // The normalised position of the centre of an app's icon on its page (dock icons anywhere).
    QPoint normalizedIconCenter(int appIndex) const;
    QRectF textFieldRect() const; // in points, on the app screen

    // State.
    Screen screen() const { return screen_; }
    int page() const { return page_; }
    std::optional<int> openApp() const { return openApp_; }
    QString typedText() const { return typedText_; }
    bool hasTouch() const { return touch_.has_value(); }

    // Commands, as the control socket receives them.
    Refusal touch(TouchPhase phase, int x, int y, qint64 nowMs);
    Refusal type(const QString& text);
    Refusal pressKey(HidUsage usage);
    Refusal pressHomeButton();

    // Moves running animations on to `nowMs`; true while one still runs (more frames wanted).
    bool advance(qint64 nowMs);
    bool isAnimating() const { return animation_.has_value(); }

    void paint(QPainter& painter, const QDateTime& now) const;
    QImage render(const QDateTime& now) const; // for tests and previews

private:
    struct Touch
    {
        QPointF start;   // points
        QPointF current; // points
        bool isPaging = false;
    };
    struct PageAnimation
    {
        qreal from;
        qreal to;
        qint64 startMs;
    };

    QPointF toPoints(int x, int y) const;
    std::optional<int> appAt(QPointF point) const;
    qreal pageOffset() const; // points the pages are shifted to the left
    void goHome();
    void animatePagesTo(int page, qint64 nowMs);

    void paintWallpaper(QPainter& painter) const;
    void paintStatusBar(QPainter& painter, const QDateTime& now, const QColor& ink) const;
    void paintHome(QPainter& painter) const;
    void paintIcon(QPainter& painter, int appIndex, const QRectF& rect, bool withLabel) const;
    QImage renderIcon(int appIndex, bool withLabel) const;
    QImage renderAppBackdrop(int appIndex) const;
    void blit(QPainter& painter, QPointF topLeft, const QImage& image) const;
    void paintApp(QPainter& painter) const;
    void paintLocked(QPainter& painter, const QDateTime& now) const;
    void paintTouch(QPainter& painter) const;
    void paintHomeIndicator(QPainter& painter, const QColor& ink) const;

    QSize pixelSize_;
    qreal scale_;
    QSizeF pointSize_;
    Screen screen_;
    int page_ = 0;
    std::optional<int> openApp_;
    QString typedText_;
    std::optional<Touch> touch_;
    std::optional<PageAnimation> animation_;
    qreal animatedOffset_ = 0;
    QImage wallpaper_;
    // Drawn once, then copied: large glyphs are too big for the glyph cache and would be filled
    // as paths in every frame.
    mutable QHash<int, QImage> iconCache_; // key: app index × 2 + has label
    mutable QImage appBackdrop_;
    mutable int appBackdropApp_ = -1;
};
