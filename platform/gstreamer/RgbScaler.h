#pragma once

#include <QImage>
#include <QSize>

// A 32-bit RGB picture at another size, bilinear (each pixel blends the four nearest, as
// QPainter's smooth scaling does), on the calling thread alone. QPainter spreads a large smooth
// draw over Qt's thread pool in some dozen pieces, and for a phone's frame sixty times a second
// waking those threads cost more than the blending itself.
QImage scaledRgb(const QImage& source, QSize size);
