#pragma once

#include <QWidget>

// One row of the tutorial: a symbol, a title and a detail text on a rounded translucent
// background, 66 high. A symbol name we have no drawing of leaves the image empty.
class StepView : public QWidget
{
    Q_OBJECT
public:
    StepView(const QString& symbol, const QString& title, const QString& detail,
             QWidget* parent = nullptr);
};
