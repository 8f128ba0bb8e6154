#pragma once

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <cstdint>
#include <optional>

// A position on the phone's screen: 0 at the picture's left/top edge, 65535 at its right/bottom.
struct NormalizedPoint
{
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const NormalizedPoint&, const NormalizedPoint&) = default;
};

// The rectangle the whole frame occupies in a view of `view` size: the largest rectangle with
// the frame's aspect ratio that fits, centred. Empty while either size is empty.
QRectF pictureRect(QSizeF view, QSize frame);

// Maps a position `p` in the view's (Qt, y-down) coordinates to the phone's screen, or nothing
// when it lies outside the picture. The picture is half-open like a rectangle whose y axis
// points up: the left and bottom edges belong to it, the right and top edges do not. So the
// top edge itself is outside, just below it maps to y ≈ 0, and the bottom edge maps to 65535.
std::optional<NormalizedPoint> normalizedPoint(QPointF p, QSizeF view, QSize frame);
