/*
 * Switches a small status badge and draws it over a picture. setMark only records the new mark,
 * drops the cached image and asks the view to update; the next paint rebuilds the image from
 * text() and the mark. A failed mark also starts a single-shot timer, whose timeout comes back
 * through setMark to clear it.
 */
#include "window/RecordingOverlay.h"

#include <QFontMetrics>
#include <QPainter>
#include <QWidget>

RecordingOverlay::RecordingOverlay(QWidget* view) : QObject(view), view_(view)
{
    failedTimer_.setSingleShot(true);
    failedTimer_.setInterval(kFailedShownMs);
    connect(&failedTimer_, &QTimer::timeout, this, [this] { setMark(Mark::none); });
}

QString RecordingOverlay::text(Mark mark)
{
    switch (mark) {
    case Mark::recording:
        return QStringLiteral("REC");
    case Mark::failed:
        return QStringLiteral("REC ✕");
    case Mark::none:
        break;
    }
    return {};
}

void RecordingOverlay::setMark(Mark mark)
{
    // Runs before the equality check, so a second failure while the mark still shows restarts the
    // full 4000 ms, and a new recording cancels a pending timeout that would otherwise clear its
    // mark.
    if (mark == Mark::failed)
        failedTimer_.start();
    else
        failedTimer_.stop();
    if (mark == mark_)
        return;
    mark_ = mark;
    image_ = QImage();
    view_->update();
}

void RecordingOverlay::paint(QPainter& painter, const QRectF& picture, const QRectF& view,
                             qreal ratio)
{
    if (mark_ == Mark::none)
        return;
    // A changed ratio, as when the window moves to another screen, also forces a redraw.
    if (image_.isNull() || image_.devicePixelRatio() != ratio) {
        const QString label = text(mark_);
        QFont font = painter.font();
        font.setPixelSize(12);
        font.setBold(true);
        const QFontMetrics metrics(font);
        const int dot = 8;
        // Left margin 4, dot 8 and gap 5 put the text at x = 17; 6 is left after it.
        const QSize size(4 + dot + 5 + metrics.horizontalAdvance(label) + 6, metrics.height() + 6);
        QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(QColor(0, 0, 0, 160));
        QPainter imagePainter(&image);
        imagePainter.setRenderHint(QPainter::Antialiasing);
        imagePainter.setPen(Qt::NoPen);
        // The dot is red while recording, grey once the recording has failed.
        imagePainter.setBrush(mark_ == Mark::recording ? QColor(230, 30, 30)
                                                       : QColor(150, 150, 150));
        imagePainter.drawEllipse(QRectF(4, (size.height() - dot) / 2.0, dot, dot));
        imagePainter.setFont(font);
        imagePainter.setPen(Qt::white);
        imagePainter.drawText(QRect(4 + dot + 5, 0, size.width(), size.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, label);
        image_ = std::move(image);
    }
    // The bottom-right corner: the toolbar floats over the top, the --stats readout sits left.
    const QRectF area = picture.isEmpty() ? view : picture;
    // Back from device pixels to the painter's units: 120 pixels at ratio 2 take up 60.
    const QSizeF size = QSizeF(image_.size()) / ratio;
    painter.drawImage(QPointF(area.right() - 3 - size.width(), area.bottom() - 3 - size.height()),
                      image_);
}
