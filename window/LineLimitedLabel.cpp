/*
 * Lays out and paints plain text in a limited number of lines. visibleLines does the wrapping and
 * eliding, and both heightForWidth and paintEvent build on it, so the measured height and the
 * painted lines agree. Nothing is cached: each call lays out the current text in the current font.
 */
#include "window/LineLimitedLabel.h"

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <cmath>

LineLimitedLabel::LineLimitedLabel(const QString& text, int maximumLines, QWidget* parent)
    : QLabel(text, parent), maximumLines_(maximumLines)
{
    // Texts from outside (device names, the child's messages) must never be read as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(maximumLines > 1);
}

int LineLimitedLabel::naturalWidth() const
{
    // Rounded up so that a label of exactly this width is not elided over a fraction of a pixel.
    return int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
}

QStringList LineLimitedLabel::visibleLines(int width) const
{
    QStringList lines;
    const QString content = text();
    if (content.isEmpty() || width <= 0)
        return lines;
    const QFontMetricsF metrics(font());
    QTextLayout layout(content, font());
    QTextOption option;
    // A word wider than the label is broken inside instead of sticking out.
    option.setWrapMode(maximumLines_ > 1 ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                         : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const QString part = content.mid(line.textStart(), line.textLength());
        const bool isLast = lines.size() + 1 == maximumLines_;
        const bool goesOn = line.textStart() + line.textLength() < content.size();
        // A wrapped text is cut when more follows; an unwrapped line contains everything, so only
        // its natural width shows that it is too long.
        if (isLast && (goesOn || line.naturalTextWidth() > width)) {
            // Elides the whole remainder, not just the wrapped part, so the line fills the width
            // before the "…".
            QString rest = content.mid(line.textStart());
            rest.replace(u'\n', u' ');
            lines << metrics.elidedText(rest.trimmed(), Qt::ElideRight, width);
            break;
        }
        lines << part.trimmed();
    }
    layout.endLayout();
    return lines;
}

int LineLimitedLabel::heightForWidth(int width) const
{
    // Empty text still gets the height of one line.
    const int count = int(std::max<qsizetype>(1, visibleLines(width).size()));
    return int(std::ceil(count * QFontMetricsF(font()).lineSpacing()));
}

void LineLimitedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    const QStringList lines = visibleLines(width());
    // Centres the block: two lines of 16 in a height of 40 start at 4.
    qreal y = (height() - qreal(lines.size()) * metrics.lineSpacing()) / 2;
    for (const QString& line : lines) {
        painter.drawText(QRectF(0, y, width(), metrics.lineSpacing()),
                         int(horizontal | Qt::AlignVCenter) | Qt::TextSingleLine, line);
        y += metrics.lineSpacing();
    }
}
