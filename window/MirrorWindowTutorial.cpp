// The tutorial shown on the window, and the start of capturing when it is first closed.
#include "capture/CaptureCoordinator.h"
#include "views/OnboardingWindowController.h"
#include "window/MirrorWindowController.h"

#include <QDialog>
#include <QPointer>

void MirrorWindowController::showOnboardingIfNeeded(bool /*force*/)
{
    if (onboardingController_)
        return;
    QPointer<MirrorWindowController> self(this);
    auto* tutorial = new OnboardingWindowController(
        [self] {
            if (!self || !self->onboardingController_ || !self->onboardingController_->window())
                return;
            OnboardingWindowController* closing = self->onboardingController_;
            self->onboardingController_ = nullptr;
            closing->window()->hide();
            // We are inside the tutorial's own button handler: release it afterwards.
            closing->deleteLater();
            if (self->hasStartedCoordinator_) {
                self->coordinator_->refreshDevices();
            } else {
                self->hasStartedCoordinator_ = true;
                self->coordinator_->start();
            }
        },
        this);
    tutorial->setParent(this);
    onboardingController_ = tutorial;
    // The window's own keys (quit, full screen) keep working while the dialog blocks it.
    tutorial->window()->addActions(actions());
    tutorial->window()->open();
}
