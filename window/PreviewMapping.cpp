/*
 * Fits the frame into the view, then expresses a position as a fraction of that rectangle, scaled
 * to the protocol's integer range.
 */
#include "window/PreviewMapping.h"

#include "protocol/ControlCommand.h"

#include <algorithm>
#include <cmath>

QRectF pictureRect(QSizeF view, QSize frame)
{
    if (view.width() <= 0 || view.height() <= 0 || frame.width() <= 0 || frame.height() <= 0)
        return {};
    // The tighter side decides: a 1000 × 2000 frame in a 400 × 400 view gets min(0.4, 0.2) = 0.2,
    // hence 200 × 400 with its left edge at 100.
    const qreal scale = std::min(view.width() / frame.width(), view.height() / frame.height());
    const qreal width = frame.width() * scale;
    const qreal height = frame.height() * scale;
    return QRectF((view.width() - width) / 2, (view.height() - height) / 2, width, height);
}

std::optional<NormalizedPoint> normalizedPoint(QPointF p, QSizeF view, QSize frame)
{
    const QRectF r = pictureRect(view, frame);
    if (!(r.width() > 0) || !(r.height() > 0))
        return std::nullopt;

    // Work in y-up coordinates: left and bottom edges inside, right and top edges outside.
    const qreal upY = view.height() - p.y();
    const qreal minY = view.height() - r.bottom();
    const qreal maxY = minY + r.height();
    // Written as a negated condition so that a NaN coordinate is rejected too.
    if (!(p.x() >= r.left() && p.x() < r.right() && upY >= minY && upY < maxY))
        return std::nullopt;

    const qreal nx = (p.x() - r.left()) / r.width();
    const qreal ny = 1 - (upY - minY) / r.height();
    if (!(nx >= 0 && nx <= 1 && ny >= 0 && ny <= 1))
        return std::nullopt;

    // std::round rounds halves away from zero.
    const auto scaled = [](qreal n) {
        // The cap at 1 keeps the product within the 16 bits of the result.
        return std::uint16_t(std::round(std::min(n, 1.0) * ControlProtocol::kCoordinateMaximum));
    };
    return NormalizedPoint{scaled(nx), scaled(ny)};
}
