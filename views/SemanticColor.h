#pragma once

#include <QColor>
#include <QPalette>

// The named colours of the interface, derived from a palette so that they follow light and
// dark themes.
namespace SemanticColor {

QColor label(const QPalette& palette);
QColor secondaryLabel(const QPalette& palette);
QColor quaternaryLabel(const QPalette& palette);
QColor separator(const QPalette& palette);
QColor accent(const QPalette& palette);
QColor windowBackground(const QPalette& palette);

} // namespace SemanticColor
