// "Réessayer", Home, the control toggle and full screen.
#include "capture/CaptureCoordinator.h"
#include "control/ControlBridge.h"
#include "window/MirrorWindowController.h"
#include "window/MirrorWindowLayout.h"

void MirrorWindowController::retry()
{
    coordinator_->refreshDevices();
}

void MirrorWindowController::pressHome()
{
    controlBridge_->pressHomeButton();
}

void MirrorWindowController::toggleControl()
{
    switch (controlBridge_->state().kind) {
    case ControlBridgeState::Kind::Connecting:
    case ControlBridgeState::Kind::Ready:
        controlBridge_->stop();
        break;
    case ControlBridgeState::Kind::Stopped:
    case ControlBridgeState::Kind::Failed:
        controlBridge_->start(controlTarget());
        break;
    }
}

void MirrorWindowController::toggleFullscreen()
{
    // The window-state change, not this action, switches the layout (see changeEvent), so the
    // menu item and the window manager's own controls get the same effect.
    setWindowState(windowState() ^ Qt::WindowFullScreen);
}

void MirrorWindowController::windowWillEnterFullScreen()
{
    isPreviewDownToContentBottom_ = true;
    layoutContent();
}

void MirrorWindowController::windowDidExitFullScreen()
{
    isPreviewDownToContentBottom_ = false;
    layoutContent();
}
