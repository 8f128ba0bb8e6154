/*
 * Builds a strip with a symbol, a badge and two lines of text, and opens a link when pressed. The
 * constructors create the labels with default texts; setup then overrides these from the
 * dictionary, keeps the link if it parses, lays out the row and colours it. Colours are applied
 * again whenever the application's palette changes, while texts and link stay as read. The helpers
 * above the class handle strict reading of values and custom label painting.
 */
#include "views/SponsorBannerView.h"

#include "platform/InfoDictionary.h"
#include "views/SemanticColor.h"
#include "views/SymbolImage.h"
#include "views/SystemFont.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// A present, non-empty string value of the dictionary.
std::optional<QString> nonEmptyString(const InfoDictionary& info, const QString& key)
{
    const auto value = info.value(key);
    // A value of another type, such as a number, counts as absent and is not converted to text.
    if (!value || value->typeId() != QMetaType::QString)
        return std::nullopt;
    QString text = value->toString();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// Link parsing as strict as the system's URL-from-string constructor: the empty string and
// strings with characters a URL may not hold (spaces, for one) give no link.
std::optional<QUrl> parseURL(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// Keeps a label on one line: its natural width is a preference the row may squeeze, so a long
// text is elided instead of pushing the row past the banner's edge.
class ElidingLabel : public QLabel
{
public:
    using QLabel::QLabel;
    // QLabel would ask for the width of its whole text and stop the layout from shrinking it; a
    // minimum width of zero lifts that limit, while the height stays the label's own.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        // Only the drawn string is shortened, to the width at hand on each paint; text() still
        // returns the whole text, which reappears when the label widens.
        const QString shown =
            fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
        // Drawn over the whole height: the margins leave room for accents above capitals.
        const QRect area(contentsRect().left(), 0, contentsRect().width(), height());
        painter.drawText(area, int(alignment()) | Qt::TextSingleLine, shown);
    }
};

ElidingLabel* makeElidingLabel(const QString& text, QWidget* parent)
{
    auto* label = new ElidingLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Preferred lets the row narrow the label down to its zero minimum width; Fixed holds the
    // height at one line.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label->setContentsMargins(0, 1, 0, 1);
    return label;
}

// The badge's rounded tinted background.
class BadgeLabel : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = SemanticColor::quaternaryLabel(palette());
        // Replaces the alpha that quaternaryLabel set, so only its base colour is used here.
        fill.setAlphaF(0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 4, 4);
        // Ended before QLabel paints the text over the fill: a widget can have only one active
        // painter at a time.
        painter.end();
        QLabel::paintEvent(event);
    }
};

} // namespace

SponsorBannerView::SponsorBannerView(QWidget* parent)
    : SponsorBannerView(InfoDictionary::embedded(), parent)
{
}

// The three labels exist before setup runs and fills them; the symbol's label is created in setup
// itself.
SponsorBannerView::SponsorBannerView(const InfoDictionary& info, QWidget* parent)
    : QWidget(parent), badgeLabel_(new BadgeLabel(QStringLiteral("SPONSOR"), this)),
      titleLabel_(makeElidingLabel(QStringLiteral("Emplacement publicitaire"), this)),
      detailLabel_(
          makeElidingLabel(QStringLiteral("Prêt pour un fournisseur compatible macOS"), this))
{
    setup(info);
}

void SponsorBannerView::setup(const InfoDictionary& info)
{
    setObjectName(QStringLiteral("sponsorBanner"));

    auto* symbol = new QLabel(this);
    symbol->setObjectName(QStringLiteral("symbol"));
    symbol->setAccessibleName(QStringLiteral("Sponsor"));
    symbol->setFixedSize(18, 18);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setScaledContents(true);
    symbol_ = symbol;

    badgeLabel_->setObjectName(QStringLiteral("badgeLabel"));
    badgeLabel_->setTextFormat(Qt::PlainText);
    badgeLabel_->setFont(systemFont(8, QFont::Bold));
    badgeLabel_->setAlignment(Qt::AlignCenter);
    badgeLabel_->setFixedSize(54, 18);

    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    titleLabel_->setFont(systemFont(12, QFont::DemiBold));

    detailLabel_->setObjectName(QStringLiteral("detailLabel"));
    detailLabel_->setFont(systemFont(10));

    // A missing, empty or non-string value leaves the default text in place.
    if (auto title = nonEmptyString(info, QStringLiteral("LumaviaAdTitle")))
        titleLabel_->setText(*title);
    if (auto subtitle = nonEmptyString(info, QStringLiteral("LumaviaAdSubtitle")))
        detailLabel_->setText(*subtitle);
    // With no usable link destinationURL_ stays empty: a press then does nothing, and the tooltip
    // set below speaks of configuration instead of opening a link.
    if (auto link = info.value(QStringLiteral("LumaviaAdURL"));
        link && link->typeId() == QMetaType::QString)
        destinationURL_ = parseURL(link->toString());

    auto* textStack = new QVBoxLayout;
    textStack->setContentsMargins(0, 0, 0, 0);
    textStack->setSpacing(0);
    // Equal stretches above and below keep the two lines together at mid-height.
    textStack->addStretch(1);
    textStack->addWidget(titleLabel_);
    textStack->addWidget(detailLabel_);
    textStack->addStretch(1);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    row->addWidget(badgeLabel_, 0, Qt::AlignVCenter);
    row->addLayout(textStack, 1);

    // Must follow the creation of the symbol and the labels, since it colours all four.
    applySystemColors();
    setToolTip(destinationURL_ ? QStringLiteral("Ouvrir le lien du sponsor")
                               : QStringLiteral("Configurez le fournisseur publicitaire dans "
                                                "Info.plist."));
}

void SponsorBannerView::applySystemColors()
{
    // The system's colours, not those inherited from the window the banner sits in (the main
    // window's background is black).
    const QPalette system = QApplication::palette(this);
    QPalette colors = palette();
    // These are the roles that the SemanticColor functions read, so whatever is derived from this
    // palette follows the system.
    for (auto role : {QPalette::Window, QPalette::WindowText, QPalette::Highlight})
        colors.setColor(role, system.color(role));
    setPalette(colors);

    // The tint is part of the pixmap, so a palette change alone would not recolour it; it is
    // rendered again on each call.
    symbol_->setPixmap(symbolPixmap(QStringLiteral("megaphone.fill"), 14,
                                    SemanticColor::secondaryLabel(colors), devicePixelRatioF(),
                                    SymbolWeight::Medium));
    setTextColor(badgeLabel_, SemanticColor::secondaryLabel(colors));
    setTextColor(titleLabel_, SemanticColor::label(colors));
    setTextColor(detailLabel_, SemanticColor::secondaryLabel(colors));
}

void SponsorBannerView::changeEvent(QEvent* event)
{
    // Setting a palette on the banner sends PaletteChange, a different event, so applySystemColors
    // does not trigger itself through this handler.
    if (event->type() == QEvent::ApplicationPaletteChange)
        applySystemColors();
    QWidget::changeEvent(event);
}

void SponsorBannerView::mousePressEvent(QMouseEvent*)
{
    if (destinationURL_)
        QDesktopServices::openUrl(*destinationURL_);
}

void SponsorBannerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor fill = SemanticColor::windowBackground(palette());
    fill.setAlphaF(0.96);
    painter.fillRect(rect(), fill);
    // A hairline: half a pixel wide, so at normal density it shows at half strength.
    QColor border = SemanticColor::separator(palette());
    // Replaces the alpha of 0.1 or 0.15 that separator applied; the two are not multiplied.
    border.setAlphaF(0.55);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(border, 0.5));
    painter.setBrush(Qt::NoBrush);
    // The inset is half the pen's width, so the stroke covers 0 to 0.5 and stays wholly inside the
    // widget.
    painter.drawRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25));
}
