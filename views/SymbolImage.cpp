/*
 * Turns SVG drawings from the compiled-in resources into tinted pixmaps and icons. Both outputs
 * share one path: the SVG text is read and its stroke widths rescaled for the weight, then the
 * result is rasterised at the exact pixel size and recoloured. symbolPixmap renders once for a
 * given device pixel ratio, while symbolIcon and applicationIcon give QIcon an engine that renders
 * on demand and keeps its results in the application-wide QPixmapCache. Resources have to be
 * registered before a path is read, so each public function does that first, directly or through
 * hasSymbol.
 */
#include "views/SymbolImage.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <cmath>

// The drawings live in this static library's resources; register them before the first look-up
// (Q_INIT_RESOURCE must be used outside any namespace).
static void registerViewResources()
{
    // The initialiser of a local static runs once, on the first call, and the language guards it
    // against concurrent first calls.
    static const bool registered = [] {
        Q_INIT_RESOURCE(views);
        return true;
    }();
    Q_UNUSED(registered);
}

namespace {

const QString kSymbolFolder = QStringLiteral(":/zaderoviva/symbols/");
const QString kApplicationIconPath = QStringLiteral(":/zaderoviva/icons/zaderoviva.svg");

QString symbolPath(const QString& name)
{
    return kSymbolFolder + name + QStringLiteral(".svg");
}

qreal strokeFactor(SymbolWeight weight)
{
    switch (weight) {
    case SymbolWeight::Light:
        return 0.78;
    case SymbolWeight::Regular:
        return 1.0;
    case SymbolWeight::Medium:
        return 1.14;
    case SymbolWeight::Semibold:
        return 1.26;
    case SymbolWeight::Bold:
        return 1.4;
    }
    // Reached only by a value outside the enumerators; the strokes then stay as drawn.
    return 1.0;
}

// The SVG text with its strokes thickened or thinned for `weight`; filled shapes stay as drawn.
QByteArray svgForWeight(const QString& path, SymbolWeight weight)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    const qreal factor = strokeFactor(weight);
    if (factor == 1.0)
        return svg;
    // Matches plain decimals in double quotes, such as "2", "1.5" or ".5"; a width with a unit or
    // one inside a style attribute is left alone.
    static const QRegularExpression strokeWidth(
        QStringLiteral("stroke-width=\"([0-9]*\\.?[0-9]+)\""));
    QString text = QString::fromUtf8(svg);
    QString result;
    qsizetype last = 0;
    // Text between matches is copied unchanged. With Bold, stroke-width="1.5" becomes "2.100" (1.5
    // × 1.4).
    for (auto it = strokeWidth.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        result += QStringView(text).mid(last, match.capturedStart() - last);
        const qreal width = match.captured(1).toDouble() * factor;
        result += QStringLiteral("stroke-width=\"%1\"").arg(width, 0, 'f', 3);
        last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    return result.toUtf8();
}

// Renders the drawing aspect-fitted and centred into `deviceSize` pixels; with a valid tint,
// every painted pixel takes the tint's colour and keeps its coverage.
QImage renderDrawing(const QByteArray& svg, QSize deviceSize, QColor tint)
{
    QSvgRenderer renderer(svg);
    // An unreadable file arrives here as empty bytes, which make the renderer invalid, so the
    // caller gets a null image.
    if (!renderer.isValid() || deviceSize.isEmpty())
        return {};
    QImage image(deviceSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and any leftover alpha would count as coverage when
    // the tint is applied.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    // A 24 × 12 view box in 48 × 48 pixels scales to 48 × 24 and starts 12 pixels from the top.
    QSizeF drawn = renderer.viewBoxF().size();
    drawn.scale(QSizeF(deviceSize), Qt::KeepAspectRatio);
    const QRectF target((deviceSize.width() - drawn.width()) / 2,
                        (deviceSize.height() - drawn.height()) / 2, drawn.width(), drawn.height());
    renderer.render(&painter, target);
    if (tint.isValid()) {
        // SourceIn multiplies the tint by the alpha already painted, so empty pixels stay empty
        // and antialiased edges stay soft.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), tint);
    }
    painter.end();
    return image;
}

int sideForPointSize(int pointSize)
{
    // 14 points give 16.8, rounded up to 17.
    return qMax(1, static_cast<int>(std::ceil(pointSize * 1.2)));
}

QColor tintForMode(QColor tint, QIcon::Mode mode)
{
    // An invalid tint has no alpha to fade, so a drawing in its own colours looks the same when
    // disabled.
    if (mode == QIcon::Disabled && tint.isValid())
        tint.setAlphaF(float(tint.alphaF() * 0.35));
    return tint;
}

// Draws an SVG resource at whatever size it is asked for, so that icons stay crisp at any
// scale; an invalid tint keeps the drawing's own colours.
class DrawingIconEngine : public QIconEngine
{
public:
    DrawingIconEngine(QString path, int side, QColor tint, SymbolWeight weight)
        : path_(std::move(path)), side_(side), tint_(tint), weight_(weight)
    {
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override
    {
        if (size.isEmpty())
            return {};
        const QColor tint = tintForMode(tint_, mode);
        // The key holds everything the pixels depend on. The tint is the already faded one, so the
        // disabled look gets its own entry.
        const QString key = QStringLiteral("zv-drawing:%1:%2x%3:%4:%5")
                                .arg(path_)
                                .arg(size.width())
                                .arg(size.height())
                                .arg(tint.isValid() ? tint.name(QColor::HexArgb) : QString())
                                .arg(static_cast<int>(weight_));
        QPixmap pixmap;
        if (QPixmapCache::find(key, &pixmap))
            return pixmap;
        pixmap = QPixmap::fromImage(renderDrawing(svgForWeight(path_, weight_), size, tint));
        QPixmapCache::insert(key, pixmap);
        return pixmap;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // An 18 × 18 rectangle at ratio 2 is rendered as 36 × 36 pixels, so nothing is scaled up
        // afterwards.
        QPixmap image = pixmap(rect.size() * ratio, mode, state);
        // Pixmaps are implicitly shared; changing the ratio detaches this one and leaves the
        // cached copy as it was.
        image.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, image);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        // The drawing is square, so a 40 × 18 request yields 18 × 18.
        const int side = qMin(size.width(), size.height());
        return {side, side};
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {QSize(side_, side_)};
    }

    QString key() const override { return QStringLiteral("zv-drawing"); }
    QIconEngine* clone() const override
    {
        return new DrawingIconEngine(path_, side_, tint_, weight_);
    }

private:
    QString path_;
    int side_;
    QColor tint_;
    SymbolWeight weight_;
};

} // namespace

bool hasSymbol(const QString& name)
{
    registerViewResources();
    // A name with a path separator would reach outside the folder.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && QFile::exists(symbolPath(name));
}

QStringList symbolNames()
{
    registerViewResources();
    QStringList names;
    const auto files = QDir(kSymbolFolder).entryList({QStringLiteral("*.svg")}, QDir::Files);
    // Dropping ".svg" turns "house.fill.svg" back into "house.fill", the form the other functions
    // take.
    for (const QString& file : files)
        names.append(file.chopped(4));
    names.sort();
    return names;
}

QPixmap symbolPixmap(const QString& name, int pointSize, QColor tint, qreal devicePixelRatio,
                     SymbolWeight weight)
{
    if (!hasSymbol(name) || pointSize <= 0 || devicePixelRatio <= 0)
        return {};
    const int side = sideForPointSize(pointSize);
    // 14 points at ratio 1.5 give 17 logical and 25.5, rounded to 26, device pixels.
    const int deviceSide = qMax(1, qRound(side * devicePixelRatio));
    QPixmap pixmap = QPixmap::fromImage(
        renderDrawing(svgForWeight(symbolPath(name), weight), {deviceSide, deviceSide}, tint));
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

QIcon symbolIcon(const QString& name, int pointSize, QColor tint, SymbolWeight weight)
{
    if (!hasSymbol(name) || pointSize <= 0)
        return {};
    // QIcon takes ownership of the engine. An invalid tint becomes black here, whereas
    // symbolPixmap would keep the drawing's own colours.
    return QIcon(new DrawingIconEngine(symbolPath(name), sideForPointSize(pointSize),
                                       tint.isValid() ? tint : QColor(Qt::black), weight));
}

QIcon applicationIcon()
{
    registerViewResources();
    // The invalid tint keeps the icon's own colours; 512 is only the side reported by
    // availableSizes.
    return QIcon(new DrawingIconEngine(kApplicationIconPath, 512, QColor(), SymbolWeight::Regular));
}
