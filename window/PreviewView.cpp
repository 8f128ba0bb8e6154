#include "window/PreviewView.h"

#include "control/ControlBridge.h"
#include "platform/MonotonicClock.h"
#include "platform/gstreamer/FrameFeed.h"
#include "platform/gstreamer/FrameScaler.h"
#include "protocol/ControlCommand.h"
#include "window/PreviewMapping.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

Q_LOGGING_CATEGORY(lcStats, "zaderoviva.stats", QtInfoMsg)

namespace {

// The eight keys sent as key presses.
std::optional<HidUsage> hidUsage(int key)
{
    switch (key) {
    case Qt::Key_Return:
        return HidUsage::Return;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: // what Qt reports for Shift-Tab
        return HidUsage::Tab;
    case Qt::Key_Backspace:
        return HidUsage::Backspace;
    case Qt::Key_Escape:
        return HidUsage::Escape;
    case Qt::Key_Left:
        return HidUsage::Left;
    case Qt::Key_Right:
        return HidUsage::Right;
    case Qt::Key_Down:
        return HidUsage::Down;
    case Qt::Key_Up:
        return HidUsage::Up;
    default:
        return std::nullopt;
    }
}

bool isPrintable(const QString& text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
}

// The clipboard's text, if it holds any (an empty string counts as holding one).
std::optional<QString> clipboardText()
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

} // namespace

PreviewView::PreviewView(FrameFeed* feed, QWidget* parent)
    : QWidget(parent), feed_(feed), recordingOverlay_(new RecordingOverlay(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    if (feed_) {
        connect(feed_, &FrameFeed::frameAvailable, this, &PreviewView::showNewestFrame);
        frame_ = feed_->latestFrame();
    }
}

PreviewView::~PreviewView()
{
    // A press still held when the view goes must not leave coalescing switched off.
    if (isTouchHeld_)
        QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents,
                                      previousMouseCoalescingState_);
}

void PreviewView::setControlBridge(std::weak_ptr<ControlBridge> bridge)
{
    controlBridge_ = std::move(bridge);
}

void PreviewView::setControlEnabled(bool enabled)
{
    isControlEnabled_ = enabled;
    setAttribute(Qt::WA_InputMethodEnabled, enabled);
    if (enabled)
        setCursor(Qt::PointingHandCursor);
    else
        setCursor(Qt::ArrowCursor);
}

QSize PreviewView::frameSize() const
{
    return frame_ ? frame_->size() : QSize();
}

QRectF PreviewView::pictureRect() const
{
    return ::pictureRect(QSizeF(size()), frameSize());
}

void PreviewView::clearFrame()
{
    frame_.reset();
    shownPicture_ = QImage();
    scaler_.reset();
    update();
}

void PreviewView::showNewestFrame()
{
    frame_ = feed_->latestFrame();
    // Scaled already on the decoder's thread when the feed knew the picture's size.
    shownPicture_ = feed_->latestPicture();
    isFramePainted_ = false;
    update();
}

void PreviewView::setStatsEnabled(bool enabled)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (enabled == isStatsEnabled())
        return;
    if (!enabled) {
        delete statsTimer_;
        statsTimer_ = nullptr;
        lastSecond_ = {};
        statsOverlay_ = QImage();
        update();
        return;
    }
    stats_ = PictureStats();
    stats_.start(monotonicNowNs(), feed_ ? feed_->framesReceived() : 0);
    statsTimer_ = new QTimer(this);
    statsTimer_->setInterval(1000);
    connect(statsTimer_, &QTimer::timeout, this, &PreviewView::takeStatsSecond);
    statsTimer_->start();
    update();
}

void PreviewView::takeStatsSecond()
{
    lastSecond_ = stats_.takeSecond(monotonicNowNs(), feed_ ? feed_->framesReceived() : 0);
    qCInfo(lcStats).noquote() << PictureStats::line(lastSecond_);
    statsOverlay_ = QImage();
    update();
}

void PreviewView::paintStats(QPainter& painter, const QRectF& picture)
{
    // Drawn once a second, when its figures change, not at every frame: laying out text costs
    // more than drawing a small image.
    const qreal ratio = devicePixelRatioF();
    if (statsOverlay_.isNull() || statsOverlay_.devicePixelRatio() != ratio) {
        const QString text = PictureStats::overlay(lastSecond_);
        QFont font = painter.font();
        font.setPixelSize(11);
        const QRect textRect = QFontMetrics(font).boundingRect(QRect(0, 0, 400, 200),
                                                               Qt::AlignLeft | Qt::AlignTop, text);
        const QSize size = textRect.size() + QSize(8, 6);
        QImage overlay(size * ratio, QImage::Format_ARGB32_Premultiplied);
        overlay.setDevicePixelRatio(ratio);
        overlay.fill(QColor(0, 0, 0, 160));
        QPainter overlayPainter(&overlay);
        overlayPainter.setFont(font);
        overlayPainter.setPen(Qt::white);
        overlayPainter.drawText(QRect(QPoint(4, 3), textRect.size()), Qt::AlignLeft | Qt::AlignTop,
                                text);
        statsOverlay_ = std::move(overlay);
    }
    // The bottom-left corner: the window's toolbar floats over the top of the picture.
    const QRectF area = picture.isEmpty() ? QRectF(rect()) : picture;
    const qreal height = statsOverlay_.height() / ratio;
    painter.drawImage(QPointF(area.left() + 2, area.bottom() - 3 - height), statsOverlay_);
}

bool PreviewView::event(QEvent* event)
{
    // Tab and Shift-Tab would move the keyboard focus before reaching keyPressEvent; while
    // control is on they are keys for the phone.
    if (event->type() == QEvent::KeyPress && isControlEnabled_) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void PreviewView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF picture = pictureRect();
    if (picture.isEmpty()) {
        painter.fillRect(rect(), Qt::black);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scaled once to the picture's device pixels, and drawn on whole device pixels: a plain
        // copy, no second resampling.
        const qreal ratio = devicePixelRatioF();
        const QSize pixels = (picture.size() * ratio).toSize();
        if (feed_)
            feed_->setPictureSize(pixels, ratio);
        // Until the feed scales at this size (the first frame, a resize), the view does.
        if (shownPicture_.size() != pixels || shownPicture_.devicePixelRatio() != ratio)
            scaler_.scale(*frame_, pixels, ratio, shownPicture_);
        const QPointF corner(std::round(picture.left() * ratio) / ratio,
                             std::round(picture.top() * ratio) / ratio);
        // Black only around the picture: filling under it too wrote the whole view once more
        // per frame. The inner whole pixels are left out; the picture covers its own edges.
        const QRectF covered(corner, QSizeF(shownPicture_.size()) / ratio);
        const QRect inside(
            QPoint(int(std::ceil(covered.left())), int(std::ceil(covered.top()))),
            QPoint(int(std::floor(covered.right())) - 1, int(std::floor(covered.bottom())) - 1));
        for (const QRect& bar : QRegion(rect()).subtracted(QRegion(inside)))
            painter.fillRect(bar, Qt::black);
        painter.drawImage(corner, shownPicture_);
        if (isStatsEnabled() && !isFramePainted_) {
            const std::int64_t source = frame_->sourceTimeNs;
            stats_.framePainted(source != 0 ? std::optional(monotonicNowNs() - source)
                                            : std::nullopt);
        }
        isFramePainted_ = true;
    }
    if (isStatsEnabled())
        paintStats(painter, picture);
    recordingOverlay_->paint(painter, picture, QRectF(rect()), devicePixelRatioF());
}

void PreviewView::hideEvent(QHideEvent* event)
{
    // Nothing is scaled for a hidden picture; the next paint asks again.
    if (feed_)
        feed_->setPictureSize({}, 1);
    QWidget::hideEvent(event);
}

void PreviewView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && isControlEnabled_) {
        if (auto point = normalizedPoint(event->position(), QSizeF(size()), frameSize())) {
            setFocus(Qt::MouseFocusReason);
            previousMouseCoalescingState_ =
                QGuiApplication::testAttribute(Qt::AA_CompressHighFrequencyEvents);
            QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents, false);
            isTouchHeld_ = true;
            if (auto bridge = controlBridge_.lock())
                bridge->touch(TouchPhase::Down, point->x, point->y);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void PreviewView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton) || !isControlEnabled_)
        return;
    auto point = normalizedPoint(event->position(), QSizeF(size()), frameSize());
    auto bridge = controlBridge_.lock();
    if (point && bridge)
        bridge->touch(TouchPhase::Move, point->x, point->y);
}

void PreviewView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    QGuiApplication::setAttribute(Qt::AA_CompressHighFrequencyEvents,
                                  previousMouseCoalescingState_);
    isTouchHeld_ = false;
    if (!isControlEnabled_)
        return;
    auto point = normalizedPoint(event->position(), QSizeF(size()), frameSize());
    auto bridge = controlBridge_.lock();
    if (point && bridge)
        bridge->touch(TouchPhase::Up, point->x, point->y);
}

void PreviewView::keyPressEvent(QKeyEvent* event)
{
    if (!isControlEnabled_) {
        QWidget::keyPressEvent(event);
        return;
    }
    auto bridge = controlBridge_.lock();
    // Where AltGr comes as Control and Alt together, its characters are still text.
    const bool isAltGraph = (event->modifiers() & Qt::ControlModifier) &&
                            (event->modifiers() & Qt::AltModifier) && isPrintable(event->text());
    if (!(event->modifiers() & Qt::ControlModifier) || isAltGraph) {
        if (auto usage = hidUsage(event->key())) {
            if (bridge)
                bridge->pressKey(*usage, {});
            return;
        }
        const QString text = event->text();
        if (!text.isEmpty() && bridge)
            bridge->type(text);
        return;
    }
    if (event->key() == Qt::Key_V) {
        if (auto text = clipboardText()) {
            if (bridge)
                bridge->type(*text);
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void PreviewView::inputMethodEvent(QInputMethodEvent* event)
{
    if (!isControlEnabled_) {
        QWidget::inputMethodEvent(event);
        return;
    }
    // Only committed text reaches the phone: the phone has no pre-edit to show it in.
    event->accept();
    if (auto bridge = controlBridge_.lock(); bridge && !event->commitString().isEmpty())
        bridge->type(event->commitString());
}

QVariant PreviewView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    switch (query) {
    case Qt::ImEnabled:
        return isControlEnabled_;
    case Qt::ImHints:
        // The phone completes and capitalises by itself.
        return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    case Qt::ImCursorRectangle: {
        // Candidate windows go under the picture's centre, not over the whole view.
        const QRectF picture = pictureRect().isEmpty() ? QRectF(rect()) : pictureRect();
        return QRectF(picture.center(), QSizeF(1, 1)).toRect();
    }
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
    case Qt::ImTextBeforeCursor:
    case Qt::ImTextAfterCursor:
        return QString(); // the phone's field is not known here
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
        return 0;
    default:
        return QWidget::inputMethodQuery(query);
    }
}
