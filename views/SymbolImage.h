#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

// Our own monochrome drawings of the symbol names the interface uses ("house.fill",
// "camera.fill", …), shipped as SVG resources and tinted when drawn.

enum class SymbolWeight
{
    Light,
    Regular,
    Medium,
    Semibold,
    Bold
};

// A square image of about the extent a system symbol has at `pointSize` (a side of
// ⌈pointSize × 1.2⌉ logical pixels), drawn in `tint`. Null for names we have no drawing of.
QPixmap symbolPixmap(const QString& name, int pointSize, QColor tint, qreal devicePixelRatio = 1.0,
                     SymbolWeight weight = SymbolWeight::Regular);

// An icon that draws the symbol in `tint` at whatever size it is asked for (crisp at any
// scale); the disabled mode is drawn faded. Null for names we have no drawing of.
QIcon symbolIcon(const QString& name, int pointSize, QColor tint,
                 SymbolWeight weight = SymbolWeight::Regular);

bool hasSymbol(const QString& name);

// Every name we have a drawing of, sorted.
QStringList symbolNames();

// The application's icon (views/icons/zaderoviva.svg), drawn at any size asked of it.
QIcon applicationIcon();
