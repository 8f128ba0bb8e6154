#pragma once

#include "capture/MirrorState.h"
#include "control/ControlBridgeState.h"
#include "control/ControlTarget.h"

#include <QMainWindow>
#include <QStringList>

#include <memory>
#include <optional>

class CaptureCoordinator;
class ControlBridge;
class DelayedTooltipButton;
class LineLimitedLabel;
class OnboardingWindowController;
class PreviewView;
class QLabel;
class QPushButton;
class SponsorBannerView;
class TranslucentPanel;
struct ScreenshotResult;

// The application's one main window: the phone's picture, the sponsor banner, the state card
// shown while nothing is mirrored and the floating toolbar. Owns the capture coordinator and
// the control bridge and presents their states.
//
// The window's parts carry object names (the field names below, plus "stateCard" and
// "toolbar") so that they can be found from outside.
class MirrorWindowController : public QMainWindow
{
    Q_OBJECT
public:
    // `captureDevices`: capture devices mirrored besides phones, by name.
    explicit MirrorWindowController(const QStringList& captureDevices = {});
    ~MirrorWindowController() override;

    // Sizes the content to 540 × 860, centres the window on its screen and shows it.
    void showWindow();

    // Opens the tutorial as a window-modal dialog on this window unless one is open. Closing it
    // starts the coordinator the first time and refreshes the device list later. `force` does
    // not change what happens.
    void showOnboardingIfNeeded(bool force);

    bool hasStartedCoordinator() const { return hasStartedCoordinator_; }
    OnboardingWindowController* onboardingController() const { return onboardingController_; }
    const std::shared_ptr<CaptureCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<ControlBridge>& controlBridge() const { return controlBridge_; }

    // The picture's health readout (--stats): off by default.
    void setStatsShown(bool shown);
    // Records every session into a new file in `folder` (--record); before the coordinator
    // starts. The picture shows a mark while it records.
    void setRecordingFolder(const QString& folder);

    // Where screenshots go: the chosen folder while it exists, else the Downloads folder.
    QString screenshotDirectory() const;

    // What the coordinator's and the bridge's state callbacks call, on the main thread. Public
    // so that any state can be presented directly.
    void apply(const MirrorState& state);
    void applyControl(const ControlBridgeState& state);

    static constexpr QSize kContentSize{540, 860};
    static constexpr QSize kMinimumContentSize{320, 500};
    // The least the layout can show (toolbar, card, banner), for screens smaller than the minimum.
    static constexpr QSize kLayoutNeed{280, 380};

    // The preference holding the chosen screenshot folder.
    static const char kScreenshotDirectoryKey[];

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setupInterface();
    void layoutContent();
    // Sizes the window to the screen it opens on and centres it there; `frame` is what the
    // window manager adds around it.
    void placeOnScreen(QMargins frame);
    static constexpr int kAssumedTitleBarHeight = 40;
    void installStateCallbacks();

    // State presentation.
    void setCardSymbol(const QString& name, const QString& description);
    void setControlButtonSymbol(const QString& name, const QString& description);
    // Shows the text of the current state in the status pill (and keeps it for after a message).
    void setStatusText(const QString& text);
    // The device mirrored and the user's WDA address, for launching control-bridge.
    ControlTarget controlTarget() const;

    // Screenshots.
    void takeScreenshot();
    void chooseScreenshotFolder();
    void showTransientStatus(const QString& message);

    // Actions.
    void retry();
    void pressHome();
    void toggleControl();
    void toggleFullscreen();
    void windowWillEnterFullScreen();
    void windowDidExitFullScreen();

    std::shared_ptr<CaptureCoordinator> coordinator_;
    std::shared_ptr<ControlBridge> controlBridge_;
    PreviewView* previewView_ = nullptr;
    SponsorBannerView* sponsorBanner_ = nullptr;
    QWidget* content_ = nullptr;
    TranslucentPanel* stateCard_ = nullptr;
    QLabel* symbolView_ = nullptr;
    LineLimitedLabel* titleLabel_ = nullptr;
    LineLimitedLabel* detailLabel_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    TranslucentPanel* toolbar_ = nullptr;
    LineLimitedLabel* statusPill_ = nullptr;
    DelayedTooltipButton* homeButton_ = nullptr;
    DelayedTooltipButton* controlButton_ = nullptr;
    DelayedTooltipButton* screenshotButton_ = nullptr;
    DelayedTooltipButton* screenshotFolderButton_ = nullptr;
    DelayedTooltipButton* fullscreenButton_ = nullptr;
    // Which of the two bottoms the preview has: the banner's top, or the content's bottom.
    bool isPreviewDownToContentBottom_ = false;
    OnboardingWindowController* onboardingController_ = nullptr; // a child of this window
    std::optional<QString> mirroredDeviceName_;
    // The status text of the current mirroring and control states, shown again after a message.
    QString stateStatusText_;
    quint64 statusMessageGeneration_ = 0;
    bool hasStartedCoordinator_ = false;
};
