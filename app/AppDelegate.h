#pragma once

#include <QObject>
#include <QStringList>

#include <memory>

class MirrorWindowController;
class QMenuBar;

// The application's delegate: builds the menu and the main window once launching has
// finished, and opens the tutorial after that.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // `captureDevices`: capture devices mirrored besides phones, by name (--capture-device).
    explicit AppDelegate(QStringList captureDevices = {});
    ~AppDelegate() override;

    // Builds the menu, creates and shows the main window, and queues the tutorial for a
    // later turn of the event loop.
    void applicationDidFinishLaunching();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    // "Voir le tutoriel…": nothing before launching has finished.
    void showTutorial();

    MirrorWindowController* windowController() const { return windowController_.get(); }

private:
    QMenuBar* configureMainMenu();
    void showAboutPanel();

    const QStringList captureDevices_;
    std::unique_ptr<MirrorWindowController> windowController_;
};

// Names, version, icon and French translations of the toolkit's own texts. Call once, right
// after the QApplication has been created.
void configureApplication();
