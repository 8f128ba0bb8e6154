/*
 * Turns hovering into a timed bubble. Entering the button starts a one-shot timer, its timeout
 * builds and shows the bubble as a window of its own, and leaving, pressing, hiding, reparenting
 * or an event elsewhere in the window ends it. These all go through closeHelpBubble, which also
 * stops the timer, so a bubble still pending is cancelled the same way. While a bubble is up,
 * popover_ points to it and the button filters the application's events.
 */
#include "views/DelayedTooltipButton.h"

#include "views/SystemFont.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

#include <cmath>

namespace {

constexpr qreal kWrapWidth = 230;
constexpr int kHorizontalMargin = 12;
constexpr int kVerticalMargin = 8;
constexpr int kMinimumWidth = 120;
// The wrap width plus both margins, 230 + 2 × 12, so that text in the widest bubble is drawn at
// the width it was measured at. Change the three together.
constexpr int kMaximumWidth = 254;
constexpr int kMinimumHeight = 32;
constexpr int kArrowHeight = 7;
constexpr int kArrowHalfWidth = 8;
constexpr int kGapBelowButton = 2;
constexpr qreal kCornerRadius = 8;

// Word wrapping, and wrapping anywhere when a single word is wider than the bubble.
int textFlags(const QString& text)
{
    const QFontMetricsF metrics(DelayedTooltipButton::helpBubbleFont());
    const QRectF measured =
        metrics.boundingRect(QRectF(0, 0, kWrapWidth, 1e6), Qt::TextWordWrap, text);
    return measured.width() > kWrapWidth ? Qt::TextWordWrap | Qt::TextWrapAnywhere
                                         : int(Qt::TextWordWrap);
}

// The bubble: a frameless window of the tooltip type (placed exactly where we put it, never
// activated, so the main window keeps the keyboard) with a rounded body and an arrow pointing
// up at the button.
class HelpBubble : public QWidget
{
public:
    HelpBubble(const QString& text, QSize contentSize, QWidget* parent)
        : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                              Qt::NoDropShadowWindowHint),
          text_(text), contentSize_(contentSize)
    {
        setObjectName(QStringLiteral("helpBubble"));
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_DeleteOnClose);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(text);
        setFixedSize(contentSize.width(), contentSize.height() + kArrowHeight);
    }

    QString text() const { return text_; }
    QSize contentSize() const { return contentSize_; }
    // Where the text is drawn, in the bubble's coordinates.
    QRect textRect() const
    {
        return QRect(kHorizontalMargin, kArrowHeight + kVerticalMargin,
                     contentSize_.width() - 2 * kHorizontalMargin,
                     contentSize_.height() - 2 * kVerticalMargin);
    }
    void setArrowX(int x)
    {
        // Keeps the arrow's base off the rounded corners: in a bubble 120 wide the tip stays
        // between 16 and 104.
        arrowX_ = qBound(int(kCornerRadius + kArrowHalfWidth), x,
                         width() - int(kCornerRadius + kArrowHalfWidth));
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF body = QRectF(0, kArrowHeight, width(), height() - kArrowHeight)
                                .adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(body, kCornerRadius, kCornerRadius);
        QPainterPath arrow;
        // The base lies half a pixel inside the body, at 8 against 7.5, so that the union merges
        // both into one outline with no line between them.
        arrow.moveTo(arrowX_ - kArrowHalfWidth, kArrowHeight + 1);
        arrow.lineTo(arrowX_, 0.5);
        arrow.lineTo(arrowX_ + kArrowHalfWidth, kArrowHeight + 1);
        arrow.closeSubpath();
        shape = shape.united(arrow);
        painter.setPen(QPen(QColor(255, 255, 255, 46), 1.0));
        painter.setBrush(QColor(38, 38, 41, 246));
        painter.drawPath(shape);

        painter.setPen(QColor(255, 255, 255, 235));
        painter.setFont(DelayedTooltipButton::helpBubbleFont());
        // The flags must match those used in helpBubbleSize, or the text could wrap into more
        // lines than the height allows for.
        painter.drawText(textRect(), int(Qt::AlignHCenter | Qt::AlignTop) | textFlags(text_),
                         text_);
    }

private:
    QString text_;
    QSize contentSize_;
    int arrowX_ = 0;
};

} // namespace

DelayedTooltipButton::DelayedTooltipButton(QWidget* parent)
    : QPushButton(parent), hoverTimer_(new QTimer(this))
{
    // The timer is the button's child: it never outlives the button nor calls into a dead one.
    hoverTimer_->setSingleShot(true);
    connect(hoverTimer_, &QTimer::timeout, this, &DelayedTooltipButton::showHelpBubble);
}

DelayedTooltipButton::~DelayedTooltipButton()
{
    // The bubble is a child of the window, not of the button, and would otherwise outlive it.
    closeHelpBubble();
}

void DelayedTooltipButton::setDelayedToolTip(std::optional<QString> text)
{
    delayedToolTip_ = std::move(text);
    setAccessibleDescription(delayedToolTip_.value_or(QString()));
    // A visible bubble is closed and the whole delay runs again for the new text. A pending timer
    // is left running, as showHelpBubble reads the text only when it fires.
    if (popover_ && popover_->isVisible()) {
        closeHelpBubble();
        scheduleHelpBubble();
    }
}

void DelayedTooltipButton::setHelpBubbleDelay(std::chrono::milliseconds delay)
{
    helpBubbleDelay_ = delay;
}

QWidget* DelayedTooltipButton::helpBubble() const
{
    return popover_ && popover_->isVisible() ? popover_.data() : nullptr;
}

QFont DelayedTooltipButton::helpBubbleFont()
{
    return systemFont(12, QFont::Medium);
}

QSize DelayedTooltipButton::helpBubbleSize(const QString& text)
{
    // A text that does not fit on one line of the wrap width gets the full width; its height is
    // that of the text wrapped at the wrap width.
    const QFontMetricsF metrics(helpBubbleFont());
    const int lineWidth = static_cast<int>(std::ceil(metrics.horizontalAdvance(text)));
    const QRectF wrapped =
        metrics.boundingRect(QRectF(0, 0, kWrapWidth, 1e6), textFlags(text), text);
    const int wrappedHeight = static_cast<int>(std::ceil(wrapped.height()));
    // A line of 80 gives 104, raised to 120; one of 150 gives 174; 230 or more gives 254.
    const int width = lineWidth < kWrapWidth
                          ? qMax(lineWidth + 2 * kHorizontalMargin, kMinimumWidth)
                          : kMaximumWidth;
    const int height = qMax(wrappedHeight + 2 * kVerticalMargin, kMinimumHeight);
    return {width, height};
}

void DelayedTooltipButton::enterEvent(QEnterEvent* event)
{
    QPushButton::enterEvent(event);
    // Set before scheduling, which starts nothing while the pointer counts as outside.
    isPointerInside_ = true;
    scheduleHelpBubble();
}

void DelayedTooltipButton::leaveEvent(QEvent* event)
{
    QPushButton::leaveEvent(event);
    isPointerInside_ = false;
    closeHelpBubble();
}

void DelayedTooltipButton::mousePressEvent(QMouseEvent* event)
{
    // Cancels a pending bubble too. After a press none appears until the pointer has left and
    // entered again.
    closeHelpBubble();
    QPushButton::mousePressEvent(event);
}

void DelayedTooltipButton::hideEvent(QHideEvent* event)
{
    // Hidden with its window, or on its own: no bubble may stay behind.
    closeHelpBubble();
    QPushButton::hideEvent(event);
}

bool DelayedTooltipButton::event(QEvent* event)
{
    // Sent before the change, while window() is still the one that owns the bubble.
    if (event->type() == QEvent::ParentAboutToChange)
        closeHelpBubble();
    return QPushButton::event(event);
}

bool DelayedTooltipButton::eventFilter(QObject* watched, QEvent* event)
{
    // Installed on the application, the filter sees events of every object, hence the early exit.
    // It only observes: events are passed on even when they close the bubble.
    if (!popover_ || !watched->isWidgetType())
        return QPushButton::eventFilter(watched, event);
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        if (widget != popover_ && widget->window() == window())
            closeHelpBubble();
        break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowDeactivate:
    case QEvent::WindowStateChange:
        // Widgets inside the window move and resize as well; only the window's own events count.
        if (widget == window())
            closeHelpBubble();
        break;
    default:
        break;
    }
    return QPushButton::eventFilter(watched, event);
}

void DelayedTooltipButton::scheduleHelpBubble()
{
    hoverTimer_->stop();
    if (!isPointerInside_)
        return;
    if (!delayedToolTip_ || delayedToolTip_->isEmpty())
        return;
    hoverTimer_->start(helpBubbleDelay_);
}

void DelayedTooltipButton::showHelpBubble()
{
    // Checked again because the text may have been cleared during the delay.
    if (!isPointerInside_ || !delayedToolTip_ || delayedToolTip_->isEmpty() || !isVisible())
        return;
    closeHelpBubble();
    const QString text = *delayedToolTip_;
    auto* bubble = new HelpBubble(text, helpBubbleSize(text), window());

    // Centred under the button, kept on the button's screen.
    const QPoint anchor = mapToGlobal(QPoint(width() / 2, height() + kGapBelowButton));
    QRect frame(QPoint(anchor.x() - bubble->width() / 2, anchor.y()), bubble->size());
    if (const QScreen* display = screen()) {
        const QRect available = display->availableGeometry();
        // With the screen's right edge at 1919 and the anchor at 1900, a bubble 254 wide would
        // span 1773 to 2026; it moves to 1666 and the arrow to 1900 - 1666 = 234, still under the
        // button's centre. The left edge is corrected last, so it wins when the bubble is wider
        // than the screen.
        if (frame.right() > available.right())
            frame.moveRight(available.right());
        if (frame.left() < available.left())
            frame.moveLeft(available.left());
    }
    bubble->move(frame.topLeft());
    bubble->setArrowX(anchor.x() - frame.left());
    popover_ = bubble;
    qApp->installEventFilter(this);
    bubble->show();
}

void DelayedTooltipButton::closeHelpBubble()
{
    hoverTimer_->stop();
    if (popover_) {
        qApp->removeEventFilter(this);
        QWidget* bubble = popover_;
        // Cleared before closing, so that code reached from close() finds no bubble and a nested
        // call does nothing. The window deletes itself on close.
        popover_ = nullptr;
        bubble->close();
    }
}
