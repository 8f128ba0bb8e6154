#pragma once

#include <QFont>

// The system font at a size given in logical pixels (the unit of every layout measure here,
// so text keeps its proportions to the boxes around it) and a weight.
QFont systemFont(qreal size, QFont::Weight weight = QFont::Normal);
