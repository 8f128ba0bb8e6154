/*
 * Derives each colour from the palette passed in and keeps no state: three are palette roles as
 * they stand, the others are the text colour at reduced opacity.
 */
#include "views/SemanticColor.h"

namespace SemanticColor {

namespace {

QColor withAlpha(QColor color, qreal alpha)
{
    // Scales the alpha already there instead of replacing it: 0.8 scaled by 0.5 gives 0.4.
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

bool isDark(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

} // namespace

QColor label(const QPalette& palette)
{
    return palette.color(QPalette::WindowText);
}

QColor secondaryLabel(const QPalette& palette)
{
    return withAlpha(label(palette), isDark(palette) ? 0.55 : 0.5);
}

QColor quaternaryLabel(const QPalette& palette)
{
    return withAlpha(label(palette), 0.1);
}

QColor separator(const QPalette& palette)
{
    return withAlpha(label(palette), isDark(palette) ? 0.15 : 0.1);
}

QColor accent(const QPalette& palette)
{
    return palette.color(QPalette::Highlight);
}

QColor windowBackground(const QPalette& palette)
{
    return palette.color(QPalette::Window);
}

} // namespace SemanticColor
