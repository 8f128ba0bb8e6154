#pragma once

#include <QPointer>
#include <QPushButton>

#include <chrono>
#include <optional>

class QTimer;

// A push button that shows its help text in a bubble of its own under the button once the
// pointer has rested on it for a while (3 s), instead of the standard tooltip, which is never
// set. The bubble closes when the pointer leaves, on a click, and when the button leaves or
// loses its window. The help text is also the button's accessible description.
class DelayedTooltipButton : public QPushButton
{
    Q_OBJECT
public:
    explicit DelayedTooltipButton(QWidget* parent = nullptr);
    ~DelayedTooltipButton() override;

    std::optional<QString> delayedToolTip() const { return delayedToolTip_; }
    void setDelayedToolTip(std::optional<QString> text);

    std::chrono::milliseconds helpBubbleDelay() const { return helpBubbleDelay_; }
    void setHelpBubbleDelay(std::chrono::milliseconds delay); // 3000 ms by default

    // The bubble's window while one is shown, else null.
    QWidget* helpBubble() const;

    // The size of the bubble's content for `text` in the bubble's font: one line plus margins
    // of 12 and 8, at least 120 × 32; a text wider than 230 wraps at 230 in a bubble 254 wide.
    static QSize helpBubbleSize(const QString& text);
    static QFont helpBubbleFont();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;
    // While a bubble is shown: closes it when the user works elsewhere in the window, or the
    // window moves, hides or loses activation.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleHelpBubble();
    void showHelpBubble();
    void closeHelpBubble();

    std::optional<QString> delayedToolTip_;
    QTimer* hoverTimer_;
    QPointer<QWidget> popover_;
    bool isPointerInside_ = false;
    std::chrono::milliseconds helpBubbleDelay_{3000};
};
