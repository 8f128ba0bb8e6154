/*
 * Restyles a copy of the application's font, at least one pixel high.
 */
#include "views/SystemFont.h"

#include <QApplication>

QFont systemFont(qreal size, QFont::Weight weight)
{
    QFont font = QApplication::font();
    font.setPixelSize(qMax(1, qRound(size)));
    font.setWeight(weight);
    return font;
}
