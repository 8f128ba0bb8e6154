#pragma once

#include "platform/gstreamer/FrameScaler.h"
#include "platform/gstreamer/VideoFrame.h"
#include "window/PictureStats.h"
#include "window/RecordingOverlay.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <memory>

class ControlBridge;
class FrameFeed;
class QTimer;

// Shows the capture session's newest frame aspect-fitted on black and, while control is enabled,
// turns presses, drags, releases and keys on the picture into control commands.
class PreviewView : public QWidget
{
    Q_OBJECT
public:
    // Paints the newest frame of `feed` (a capture session's preview feed); nothing once the feed
    // has gone.
    explicit PreviewView(FrameFeed* feed, QWidget* parent = nullptr);
    ~PreviewView() override;

    void setControlBridge(std::weak_ptr<ControlBridge> bridge);

    bool isControlEnabled() const { return isControlEnabled_; }
    // Also switches the cursor over the view to the new mode at once, and input methods on
    // while control is on.
    void setControlEnabled(bool enabled);

    // The rectangle the current frame occupies; empty before the first frame.
    QRectF pictureRect() const;

    // Forgets the frame shown, as when the session has stopped: black until the next one.
    void clearFrame();

    // The health readout: a small overlay in the picture's bottom-left corner and a line under
    // `zaderoviva.stats` once a second. Off by default, and then nothing of it is painted.
    void setStatsEnabled(bool enabled);
    bool isStatsEnabled() const { return statsTimer_ != nullptr; }
    // The last whole second's figures (all zero while the readout is off).
    const PictureStats::Second& lastStatsSecond() const { return lastSecond_; }

    // The recording's mark in the picture's bottom-right corner; « REC ✕ » goes by itself.
    void setRecordingMark(RecordingOverlay::Mark mark) { recordingOverlay_->setMark(mark); }
    RecordingOverlay::Mark recordingMark() const { return recordingOverlay_->mark(); }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Dead keys, compose sequences and input methods (IBus, fcitx) deliver their text here.
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    void showNewestFrame();
    QSize frameSize() const;
    void takeStatsSecond();
    void paintStats(QPainter& painter, const QRectF& picture);

    QPointer<FrameFeed> feed_;
    VideoFramePtr frame_;
    bool isFramePainted_ = false; // frame_ has been painted once since it came
    // frame_ as shown, at the picture's device pixels: the feed's, or made here when the feed
    // had none at this size.
    QImage shownPicture_;
    PictureScaler scaler_;
    PictureStats stats_;
    PictureStats::Second lastSecond_;
    QImage statsOverlay_; // the readout as drawn, made again when its figures change
    QTimer* statsTimer_ = nullptr;
    RecordingOverlay* recordingOverlay_; // a child
    std::weak_ptr<ControlBridge> controlBridge_;
    bool previousMouseCoalescingState_ = true;
    bool isTouchHeld_ = false; // coalescing is off until the release
    bool isControlEnabled_ = false;
};
