#include "AppDelegate.h"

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

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    QMenuBar* menu = configureMainMenu();
    windowController_ = std::make_unique<MirrorWindowController>();
    // Here a menu bar belongs to a window: the main window carries it.
    windowController_->setMenuBar(menu);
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
    quit->setShortcut(QKeySequence::Quit);
    // Also while a dialog on the window (the tutorial, the folder panel) has the focus.
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);

    QMenu* presentation = menuBar->addMenu(QStringLiteral("Présentation"));
    presentation->setObjectName(QStringLiteral("presentationMenu"));
    QAction* fullScreen =
        presentation->addAction(QStringLiteral("Activer/désactiver le plein écran"));
    fullScreen->setShortcut(QKeySequence::FullScreen);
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
    box->open();
}
