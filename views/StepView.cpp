/*
 * Builds one tutorial row entirely in its constructor: a rounded panel fills the view and holds a
 * symbol on the left, with a title above a wrapping detail text beside it. Colours are taken from
 * the view's palette at that moment.
 */
#include "views/StepView.h"

#include "views/SemanticColor.h"
#include "views/SymbolImage.h"
#include "views/SystemFont.h"
#include "views/TranslucentPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

StepView::StepView(const QString& symbol, const QString& title, const QString& detail,
                   QWidget* parent)
    : QWidget(parent)
{
    // The height does not follow the text, so a longer detail has to fit within these 66 pixels.
    setFixedHeight(66);

    auto* background = new TranslucentPanel(10, this);
    background->setObjectName(QStringLiteral("background"));
    background->setMaterial(TranslucentPanel::Material::ContentBackground);

    auto* symbolImage = new QLabel(background);
    symbolImage->setObjectName(QStringLiteral("symbolImage"));
    symbolImage->setFixedSize(30, 30);
    symbolImage->setAlignment(Qt::AlignCenter);
    // The picture has no text of its own, so the title serves as its accessible name.
    symbolImage->setAccessibleName(title);
    symbolImage->setPixmap(symbolPixmap(symbol, 21, SemanticColor::accent(palette()),
                                        devicePixelRatioF(), SymbolWeight::Medium));

    // Created without a parent, like the detail label: the layout installed on the panel gives
    // both to it.
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(systemFont(14, QFont::DemiBold));

    auto* detailLabel = new QLabel(detail);
    detailLabel->setObjectName(QStringLiteral("detailLabel"));
    detailLabel->setTextFormat(Qt::PlainText);
    detailLabel->setWordWrap(true);
    detailLabel->setFont(systemFont(12));
    QPalette detailPalette = detailLabel->palette();
    detailPalette.setColor(QPalette::WindowText, SemanticColor::secondaryLabel(palette()));
    detailLabel->setPalette(detailPalette);

    auto* textStack = new QVBoxLayout;
    textStack->setSpacing(2);
    textStack->setContentsMargins(0, 0, 0, 0);
    textStack->addStretch(1);
    textStack->addWidget(titleLabel);
    textStack->addWidget(detailLabel);
    textStack->addStretch(1);

    auto* row = new QHBoxLayout(background);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(12);
    row->addWidget(symbolImage, 0, Qt::AlignVCenter);
    // The texts take all the width that the symbol, spacing and margins leave.
    row->addLayout(textStack, 1);

    auto* fill = new QVBoxLayout(this);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(background);
}
