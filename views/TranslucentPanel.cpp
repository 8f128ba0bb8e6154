#include "views/TranslucentPanel.h"

#include "views/SemanticColor.h"

#include <QPainter>
#include <QPainterPath>

TranslucentPanel::TranslucentPanel(qreal cornerRadius, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void TranslucentPanel::setMaterial(Material material)
{
    material_ = material;
    update();
}

void TranslucentPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill;
    QColor edge;
    if (material_ == Material::Hud) {
        // Reads on any picture: a dark veil with a faint light rim.
        fill = QColor(30, 30, 32, 214);
        edge = QColor(255, 255, 255, 34);
    } else {
        // A shade apart from the window's own background, whichever theme is in use.
        const QColor window = SemanticColor::windowBackground(palette());
        fill = window.lightness() < 128 ? QColor(255, 255, 255, 22) : QColor(255, 255, 255, 170);
        edge = SemanticColor::separator(palette());
    }
    painter.setPen(QPen(edge, 1.0));
    painter.setBrush(fill);
    painter.drawRoundedRect(bounds, cornerRadius_, cornerRadius_);
}
