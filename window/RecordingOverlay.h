#pragma once

#include <QImage>
#include <QObject>
#include <QRectF>
#include <QTimer>

class QPainter;
class QWidget;

// The mark a recording puts in the picture's bottom-right corner: a red dot and « REC » while it
// records, « REC ✕ » for a few seconds after it failed. Drawn into an image when it changes,
// painted as that image at every frame.
class RecordingOverlay : public QObject
{
public:
    enum class Mark
    {
        none,
        recording,
        failed,
    };
    static constexpr int kFailedShownMs = 4000;

    // Repaints `view` when the mark changes.
    explicit RecordingOverlay(QWidget* view);

    void setMark(Mark mark);
    Mark mark() const { return mark_; }
    static QString text(Mark mark);

    // In `picture`'s corner (the view's when no picture is shown).
    void paint(QPainter& painter, const QRectF& picture, const QRectF& view, qreal ratio);

private:
    QWidget* view_;
    Mark mark_ = Mark::none;
    QImage image_;
    QTimer failedTimer_;
};
