#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>

// The four-step tutorial. Its window is a dialog, window-modal on `sheetParent` when one is
// given (it stands in for a sheet); it has no close button and Escape does not close it: the
// only way out is "Afficher mon iPhone" (or Return), which calls `onFinish` and leaves closing
// the window to the callback.
class OnboardingWindowController : public QObject
{
    Q_OBJECT
public:
    explicit OnboardingWindowController(std::function<void()> onFinish,
                                        QWidget* sheetParent = nullptr);
    ~OnboardingWindowController() override;

    QDialog* window() const { return window_; }

private:
    void buildInterface();
    void finish();

    std::function<void()> onFinish_;
    QPointer<QDialog> window_;
};
