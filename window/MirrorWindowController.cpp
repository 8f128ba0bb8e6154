/*
 * Builds the main window's widgets, wires them to the capture coordinator and the control bridge,
 * and positions them by hand instead of with a Qt layout. The constructor creates the coordinator
 * and the bridge first, then the picture and the banner, then the panels over them, and connects
 * the state callbacks last. Resizes of the content, layout requests from the two panels and
 * full-screen changes lead to layoutContent(), which measures the widgets, has MirrorWindowLayout
 * compute the rectangles and applies them. Showing the window places it twice: once with a guessed
 * frame, and again shortly after if the real frame does not fit the screen.
 */
#include "window/MirrorWindowController.h"
#include "window/WindowPlacement.h"

#include "capture/CaptureCoordinator.h"
#include "control/ControlBridge.h"
#include "platform/AppIdentifier.h"
#include "platform/MainQueue.h"
#include "platform/gstreamer/CaptureSession.h"
#include "views/DelayedTooltipButton.h"
#include "views/OnboardingWindowController.h"
#include "views/SponsorBannerView.h"
#include "views/SymbolImage.h"
#include "views/SystemFont.h"
#include "views/TranslucentPanel.h"
#include "window/LineLimitedLabel.h"
#include "window/MirrorWindowLayout.h"
#include "window/PreviewView.h"

#include <QEvent>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindowStateChangeEvent>

#include <chrono>

const char MirrorWindowController::kScreenshotDirectoryKey[] = "ZaderoviVA.ScreenshotDirectory";

namespace {

// The panels float over the picture and are always dark, whatever the desktop's theme.
const QColor kSecondaryLabelOnPanel(255, 255, 255, 140);

// One row of the table from which setupInterface() makes the toolbar. The pointers to members let
// a single loop store each button in its own field and connect it to its own slot.
struct ToolbarButton
{
    DelayedTooltipButton* MirrorWindowController::*field;
    const char* objectName;
    const char* symbol;
    const char* description;
    void (MirrorWindowController::*action)();
    const char* helpText;
    // The state at creation. Home and the control toggle start disabled because nothing is
    // mirrored yet; the other three do not need a phone and start enabled.
    bool isEnabled;
};

} // namespace

// The order matters. The preview takes its feed from the coordinator's session and is handed the
// bridge, so both must exist first. setupInterface() ends with a layout pass that dereferences the
// preview and the banner, so these come before it.
MirrorWindowController::MirrorWindowController(const QStringList& captureDevices)
{
    coordinator_ = CaptureCoordinator::create({.optedInDeviceNames = captureDevices});
    controlBridge_ = ControlBridge::create();

    setWindowTitle(QStringLiteral("ZaderoviVA"));
    setObjectName(QStringLiteral("mirrorWindow"));
    // Black behind the content only: the menu bar keeps the desktop's colours.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);

    content_ = new QWidget(this);
    content_->setObjectName(QStringLiteral("contentView"));
    content_->setMinimumSize(kMinimumContentSize);
    // A plain QWidget paints no background of its own; without this the black palette would have
    // no visible effect behind the picture.
    content_->setAutoFillBackground(true);
    content_->setPalette(black);
    setCentralWidget(content_);
    resize(kContentSize);

    // Siblings stack in order of creation, so the preview and the banner are made before the state
    // card and the toolbar, which must float above them.
    previewView_ = new PreviewView(coordinator_->session()->previewFeed(), content_);
    previewView_->setObjectName(QStringLiteral("previewView"));
    previewView_->setControlBridge(controlBridge_);
    sponsorBanner_ = new SponsorBannerView(content_);
    sponsorBanner_->setObjectName(QStringLiteral("sponsorBanner"));

    setupInterface();
    // Comes last, so that a state presented through the callbacks finds its labels and buttons
    // already created.
    installStateCallbacks();
}

// Passes the folder on and mirrors the recording indicator as a mark on the picture. The second
// callback argument is not used here.
void MirrorWindowController::setRecordingFolder(const QString& folder)
{
    coordinator_->setRecordingFolder(folder);
    // The destructor clears the two state callbacks but not this one, so it holds a guarded
    // pointer that turns null when the preview is deleted, and then does nothing.
    QPointer<PreviewView> view(previewView_);
    coordinator_->setOnRecordingChange([view](RecordingIndicator indicator, const QString&) {
        if (!view)
            return;
        switch (indicator) {
        // For the sequence recording, failed, off, the last step finds the failed mark and leaves
        // it; for recording, off, the mark is removed at once.
        case RecordingIndicator::off:
            // A failure's mark stays its few seconds.
            if (view->recordingMark() != RecordingOverlay::Mark::failed)
                view->setRecordingMark(RecordingOverlay::Mark::none);
            break;
        case RecordingIndicator::recording:
            view->setRecordingMark(RecordingOverlay::Mark::recording);
            break;
        case RecordingIndicator::failed:
            view->setRecordingMark(RecordingOverlay::Mark::failed);
            break;
        }
    });
}

void MirrorWindowController::setStatsShown(bool shown)
{
    previewView_->setStatsEnabled(shown);
}

// Both objects are shared pointers that the accessors hand out, so another holder can keep them
// alive after the window is gone. Clearing the callbacks here, while the window is still whole,
// covers that case too.
MirrorWindowController::~MirrorWindowController()
{
    // The callbacks refer to this window weakly; make sure none arrives during destruction.
    coordinator_->setOnStateChange(nullptr);
    controlBridge_->setOnStateChange(nullptr);
}

void MirrorWindowController::setupInterface()
{
    stateCard_ = new TranslucentPanel(13, content_);
    stateCard_->setObjectName(QStringLiteral("stateCard"));

    symbolView_ = new QLabel(stateCard_);
    symbolView_->setObjectName(QStringLiteral("symbolView"));
    symbolView_->setAlignment(Qt::AlignCenter);
    setCardSymbol(QStringLiteral("iphone.gen3"), QStringLiteral("iPhone"));

    titleLabel_ = new LineLimitedLabel(QStringLiteral("Recherche de votre iPhone…"),
                                       MirrorWindowLayout::kTitleMaximumLines, stateCard_);
    titleLabel_->setObjectName(QStringLiteral("titleLabel"));
    titleLabel_->setFont(systemFont(20, QFont::DemiBold));
    titleLabel_->setAlignment(Qt::AlignCenter);

    detailLabel_ = new LineLimitedLabel(
        QStringLiteral("Branchez-le en USB, déverrouillez-le puis touchez « Faire confiance »."),
        MirrorWindowLayout::kDetailMaximumLines, stateCard_);
    detailLabel_->setObjectName(QStringLiteral("detailLabel"));
    detailLabel_->setFont(systemFont(13));
    detailLabel_->setAlignment(Qt::AlignCenter);

    // One palette is reused for three labels: setPalette() stores a copy, so changing the text
    // colour afterwards affects only the labels set later.
    QPalette onPanel = palette();
    onPanel.setColor(QPalette::WindowText, Qt::white);
    titleLabel_->setPalette(onPanel);
    onPanel.setColor(QPalette::WindowText, kSecondaryLabelOnPanel);
    detailLabel_->setPalette(onPanel);

    retryButton_ = new QPushButton(QStringLiteral("Réessayer"), stateCard_);
    retryButton_->setObjectName(QStringLiteral("retryButton"));
    retryButton_->setFont(systemFont(13));
    // Reachable with Tab, but a click does not move the keyboard focus away from the picture.
    retryButton_->setFocusPolicy(Qt::TabFocus);
    retryButton_->setCursor(Qt::ArrowCursor);
    // A rounded push button as it looks on a dark panel.
    retryButton_->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: rgba(255, 255, 255, 46); border: none;"
        " border-radius: 6px; padding: 4px 14px; }"
        "QPushButton:hover { background: rgba(255, 255, 255, 64); }"
        "QPushButton:pressed { background: rgba(255, 255, 255, 92); }"
        "QPushButton:focus { border: 2px solid rgba(10, 132, 255, 200); }"));
    connect(retryButton_, &QPushButton::clicked, this, &MirrorWindowController::retry);

    toolbar_ = new TranslucentPanel(11, content_);
    toolbar_->setObjectName(QStringLiteral("toolbar"));

    stateStatusText_ = QStringLiteral("Recherche…");
    statusPill_ = new LineLimitedLabel(stateStatusText_, 1, toolbar_);
    statusPill_->setObjectName(QStringLiteral("statusPill"));
    statusPill_->setFont(systemFont(12, QFont::Medium));
    statusPill_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    onPanel.setColor(QPalette::WindowText, Qt::white);
    statusPill_->setPalette(onPanel);

    using C = MirrorWindowController;
    const ToolbarButton buttons[] = {
        {&C::homeButton_, "homeButton", "house.fill", "Accueil iPhone", &C::pressHome,
         "Afficher l’écran d’accueil de l’iPhone", false},
        {&C::controlButton_, "controlButton", "hand.tap", "Contrôle tactile", &C::toggleControl,
         "Activer le contrôle de l’iPhone avec la souris", false},
        {&C::screenshotButton_, "screenshotButton", "camera.fill", "Faire une capture",
         &C::takeScreenshot, "Enregistrer une capture de l’écran de l’iPhone", true},
        {&C::screenshotFolderButton_, "screenshotFolderButton", "folder", "Dossier des captures",
         &C::chooseScreenshotFolder, "Choisir le dossier où enregistrer les captures", true},
        {&C::fullscreenButton_, "fullscreenButton", "arrow.up.left.and.arrow.down.right",
         "Plein écran", &C::toggleFullscreen, "Afficher ou quitter le mode plein écran", true},
    };
    // Must fill all five button fields before the layoutContent() call below, which dereferences
    // each of them.
    for (const ToolbarButton& spec : buttons) {
        auto* button = new DelayedTooltipButton(toolbar_);
        button->setObjectName(QString::fromLatin1(spec.objectName));
        button->setIcon(symbolIcon(QString::fromUtf8(spec.symbol), 14, Qt::white));
        button->setIconSize(QSize(18, 18));
        button->setAccessibleName(QString::fromUtf8(spec.description));
        button->setFlat(true);
        // Clicking a button must not take the keyboard away from the picture.
        button->setFocusPolicy(Qt::NoFocus);
        button->setDelayedToolTip(QString::fromUtf8(spec.helpText));
        button->setEnabled(spec.isEnabled);
        button->setFixedSize(MirrorWindowLayout::kButtonSide, MirrorWindowLayout::kButtonSide);
        connect(button, &QPushButton::clicked, this, spec.action);
        this->*spec.field = button;
    }

    // Layout follows the content's size and whatever changes a panel's natural size.
    content_->installEventFilter(this);
    // The panels have no Qt layout. When a child's size hint changes, for instance with a label's
    // new text, Qt posts a LayoutRequest to the panel, which eventFilter() turns into a new layout
    // pass.
    stateCard_->installEventFilter(this);
    toolbar_->installEventFilter(this);
    layoutContent();
}

// Collects natural sizes, lets compute() decide and applies the result. It never resizes the
// content itself, so it can run from the content's own resize event without looping.
void MirrorWindowController::layoutContent()
{
    MirrorWindowLayout::Input input;
    input.content = content_->size();
    input.isFullScreen = isPreviewDownToContentBottom_;
    input.symbol = symbolView_->sizeHint();
    input.titleWidth = titleLabel_->naturalWidth();
    // Heights are passed as functions because compute() first settles the width, and a wrapping
    // text's height depends on it.
    input.titleHeight = [this](int width) { return titleLabel_->heightForWidth(width); };
    input.detailWidth = detailLabel_->naturalWidth();
    input.detailHeight = [this](int width) { return detailLabel_->heightForWidth(width); };
    input.retry = retryButton_->sizeHint();
    // isHidden() tells whether the button itself was hidden; isVisible() would also be false while
    // the window is not shown yet, and the first layout would leave out the button's row.
    input.isRetryVisible = !retryButton_->isHidden();
    // The huge width keeps the text from being shortened or wrapped, so this gives the height of
    // its single line.
    input.status = QSize(statusPill_->naturalWidth(), statusPill_->heightForWidth(INT_MAX / 2));

    const MirrorWindowLayout::Geometry g = MirrorWindowLayout::compute(input);
    previewView_->setGeometry(g.preview);
    sponsorBanner_->setGeometry(g.banner);
    sponsorBanner_->setVisible(g.isBannerVisible);
    stateCard_->setGeometry(g.card);
    symbolView_->setGeometry(g.symbol);
    titleLabel_->setGeometry(g.title);
    detailLabel_->setGeometry(g.detail);
    retryButton_->setGeometry(g.retry);
    toolbar_->setGeometry(g.toolbar);
    statusPill_->setGeometry(g.status);
    // Listed from left to right: compute() places the rectangles at increasing x. The array must
    // have kButtonCount entries, in step with g.buttons.
    DelayedTooltipButton* const buttons[] = {homeButton_, controlButton_, screenshotButton_,
                                             screenshotFolderButton_, fullscreenButton_};
    for (int i = 0; i < MirrorWindowLayout::kButtonCount; ++i)
        buttons[i]->setGeometry(g.buttons[size_t(i)]);
}

// Only observes: the event goes on to its target through the base class. Showing or hiding the
// banner can send the content a LayoutRequest, which is ignored here, so a layout pass does not
// trigger another.
bool MirrorWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == content_ && event->type() == QEvent::Resize) ||
        ((watched == stateCard_ || watched == toolbar_) && event->type() == QEvent::LayoutRequest))
        layoutContent();
    return QMainWindow::eventFilter(watched, event);
}

void MirrorWindowController::showWindow()
{
    // Before the window is shown its decorations are unknown: a usual title bar is assumed, and
    // the placement is checked again once the window manager has framed the window.
    placeOnScreen(QMargins(0, kAssumedTitleBarHeight, 0, 0));
    show();
    raise();
    activateWindow();
    QPointer<MirrorWindowController> self(this);
    // The delay gives the window manager time to frame the window. The window may have been
    // closed, destroyed or made full screen meanwhile, hence the checks before it is moved.
    MainQueue::asyncAfter(this, std::chrono::milliseconds(300), [self] {
        if (!self || self->isFullScreen() || !self->screen())
            return;
        const QRect frame = self->frameGeometry();
        if (!self->screen()->availableGeometry().contains(frame)) {
            const QRect inner = self->geometry();
            // The real frame is the difference between the outer and inner rectangles: with the
            // frame's top at 40 and the content area's at 68, the top margin is 28 instead of the
            // assumed 40.
            self->placeOnScreen(QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                                         frame.right() - inner.right(),
                                         frame.bottom() - inner.bottom()));
        }
    });
}

// Without a screen there is nothing to fit into or centre on, so the window just takes its usual
// size plus the menu bar's height.
void MirrorWindowController::placeOnScreen(QMargins frame)
{
    // The menu bar, if any, sits above the content: the content keeps its own size.
    const int menuHeight = menuWidget() ? menuWidget()->sizeHint().height() : 0;
    QScreen* screen = this->screen();
    if (!screen) {
        resize(kContentSize.width(), kContentSize.height() + menuHeight);
        return;
    }
    const WindowPlacement placement = placeWindow(kContentSize, kMinimumContentSize, kLayoutNeed,
                                                  menuHeight, frame, screen->availableGeometry());
    // Set before the resize: on a small screen the earlier, larger minimum could keep the window
    // bigger than the size asked for.
    content_->setMinimumSize(placement.minimumSize);
    resize(placement.client.size());
    // move() positions a window by its frame, while the placement describes the area inside it. A
    // client area at (100, 80) with a top margin of 40 is therefore moved to (100, 40).
    move(placement.client.topLeft() - QPoint(frame.left(), frame.top()));
}

// Reacts only when the full-screen flag itself flips. Other state changes, such as maximising an
// ordinary window, leave the flag equal before and after and cause no switch of layout.
void MirrorWindowController::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        const bool was = change->oldState() & Qt::WindowFullScreen;
        const bool is = windowState() & Qt::WindowFullScreen;
        if (is && !was)
            windowWillEnterFullScreen();
        else if (was && !is)
            windowDidExitFullScreen();
    }
    QMainWindow::changeEvent(event);
}
