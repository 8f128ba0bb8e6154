#pragma once

#include <QWidget>

// A rounded, translucent panel behind other widgets: the state card, the toolbar and the
// tutorial's step rows sit on one.
class TranslucentPanel : public QWidget
{
    Q_OBJECT
public:
    enum class Material
    {
        Hud,              // dark, for panels floating over the picture (the default)
        ContentBackground // follows the palette, for rows on a window's own background
    };

    explicit TranslucentPanel(qreal cornerRadius, QWidget* parent = nullptr);

    qreal cornerRadius() const { return cornerRadius_; }
    Material material() const { return material_; }
    void setMaterial(Material material);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal cornerRadius_;
    Material material_ = Material::Hud;
};
