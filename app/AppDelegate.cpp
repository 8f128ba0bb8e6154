#include "app/AppDelegate.h"

#include "platform/AppIdentifier.h"
#include "platform/MainQueue.h"
#include "views/SymbolImage.h"
#include "window/MirrorWindowController.h"

#include <QAction>
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTranslator>

void configureApplication()
{
    QApplication::setApplicationName(QString::fromLatin1(kApplicationName));
    QApplication::setApplicationDisplayName(QString::fromLatin1(kApplicationName));
    QApplication::setApplicationVersion(QStringLiteral(ZV_APPLICATION_VERSION));
    QApplication::setDesktopFileName(QString::fromLatin1(kApplicationIdentifier));
    QApplication::setWindowIcon(applicationIcon());

    // The interface is French throughout, the toolkit's own dialogs and buttons included.
    const QLocale french(QLocale::French, QLocale::France);
    QLocale::setDefault(french);
    auto* translator = new QTranslator(qApp);
    if (translator->load(french, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(translator);
    else
        delete translator;
}

namespace {

// The platform's keys for `key`; `fallback` where the platform has none (a bare X session).
QList<QKeySequence> standardKeys(QKeySequence::StandardKey key, const QKeySequence& fallback)
{
    QList<QKeySequence> keys = QKeySequence::keyBindings(key);
    if (keys.isEmpty())
        keys.append(fallback);
    return keys;
}

} // namespace

AppDelegate::AppDelegate(QStringList captureDevices) : captureDevices_(std::move(captureDevices)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    QMenuBar* menu = configureMainMenu();
    windowController_ = std::make_unique<MirrorWindowController>(captureDevices_);
    // Here a menu bar belongs to a window: the main window carries it. Its keys also work
    // while a dialog blocks the window (the window lends its actions to its dialogs).
    windowController_->setMenuBar(menu);
    for (QAction* action : menu->findChildren<QAction*>())
        if (!action->shortcuts().isEmpty())
            windowController_->addAction(action);
    windowController_->showWindow();

    QPointer<MirrorWindowController> controller(windowController_.get());
    MainQueue::async(windowController_.get(), [controller] {
        if (controller)
            controller->showOnboardingIfNeeded(false);
    });
}

void AppDelegate::showTutorial()
{
    if (windowController_)
        windowController_->showOnboardingIfNeeded(true);
}

QMenuBar* AppDelegate::configureMainMenu()
{
    auto* menuBar = new QMenuBar;
    menuBar->setObjectName(QStringLiteral("mainMenu"));

    // The application menu: macOS titles it with the application's name; here we do.
    QMenu* applicationMenu = menuBar->addMenu(QString::fromLatin1(kApplicationName));
    applicationMenu->setObjectName(QStringLiteral("applicationMenu"));
    QAction* about = applicationMenu->addAction(QStringLiteral("À propos d’ZaderoviVA"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &AppDelegate::showAboutPanel);
    QAction* tutorial = applicationMenu->addAction(QStringLiteral("Voir le tutoriel…"));
    tutorial->setMenuRole(QAction::NoRole);
    connect(tutorial, &QAction::triggered, this, &AppDelegate::showTutorial);
    applicationMenu->addSeparator();
    QAction* quit = applicationMenu->addAction(QStringLiteral("Quitter ZaderoviVA"));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcuts(standardKeys(QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)));
    // Also while a dialog on the window (the tutorial, the folder panel) has the focus.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // Ends the event loop at once: a quit that asks the windows first would be refused by the
    // tutorial, which cannot be closed but by its button.
    connect(
        quit, &QAction::triggered, qApp, [] { QApplication::exit(0); }, Qt::QueuedConnection);

    QMenu* presentation = menuBar->addMenu(QStringLiteral("Présentation"));
    presentation->setObjectName(QStringLiteral("presentationMenu"));
    QAction* fullScreen =
        presentation->addAction(QStringLiteral("Activer/désactiver le plein écran"));
    fullScreen->setShortcuts(standardKeys(QKeySequence::FullScreen, QKeySequence(Qt::Key_F11)));
    fullScreen->setShortcutContext(Qt::ApplicationShortcut);
    connect(fullScreen, &QAction::triggered, this, [this] {
        // The main window is the one window that goes full screen; its state-change handler
        // switches the layout.
        if (QWidget* window = windowController_.get())
            window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
    });
    return menuBar;
}

void AppDelegate::showAboutPanel()
{
    // The toolkit's standard about box (name, version, icon), opened without blocking.
    auto* box = new QMessageBox(windowController_.get());
    box->setObjectName(QStringLiteral("aboutPanel"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("À propos d’ZaderoviVA"));
    box->setTextFormat(Qt::RichText);
    box->setText(QStringLiteral("<b>%1</b>").arg(QString::fromLatin1(kApplicationName)));
    box->setInformativeText(
        QStringLiteral("Version %1").arg(QApplication::applicationVersion().toHtmlEscaped()));
    box->setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    box->setStandardButtons(QMessageBox::Ok);
    box->addActions(windowController_->actions());
    box->open();
}
