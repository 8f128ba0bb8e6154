#pragma once

#include <QLabel>

// A plain-text label that wraps at its width and shows at most `maximumLines` lines, ending
// the last one with "…" when the text goes on. text() stays the whole text.
class LineLimitedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit LineLimitedLabel(const QString& text, int maximumLines, QWidget* parent = nullptr);

    int maximumLines() const { return maximumLines_; }
    // The width of the text on one line.
    int naturalWidth() const;
    int heightForWidth(int width) const override;
    // The lines shown at `width`, the last one elided if the text goes on.
    QStringList visibleLines(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maximumLines_;
};
