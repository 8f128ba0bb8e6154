// The application's entry as the user meets it: names and translations, the menu, the main
// window with the tutorial opening after launch, and how the application ends.
#include "app/AppDelegate.h"
#include "tests/support/BridgeChild.h"
#include "tests/window/WindowTestSupport.h"
#include "views/OnboardingWindowController.h"
#include "window/MirrorWindowController.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// Separators appear as a dash, so comparing with a list of texts also checks where they stand.
QStringList actionTexts(const QMenu* menu)
{
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return texts;
}

// Matches the whole text, accents and ellipsis included, and gives null when nothing fits. The
// tests use the result directly, so a menu text and its copies here must change together.
QAction* actionNamed(const QMenu* menu, const QString& text)
{
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Looks the button up by its caption among all descendants of the tutorial's window. If none has
// it, nothing is clicked and the caller's next check fails.
void pressTutorialButton(OnboardingWindowController* tutorial)
{
    for (QPushButton* button : tutorial->window()->findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Afficher mon iPhone"))
            button->click();
}

// Runs the event loop until the application quits; false if it has not after `timeoutMs`.
bool runUntilQuit(int timeoutMs)
{
    // Tells the two endings apart, as the exit code returned by exec() is not looked at.
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        timedOut = true;
        QApplication::exit(1);
    });
    // The guard is local: when the loop ends early, its pending timeout is destroyed with it and
    // cannot stop a later loop.
    guard.start(timeoutMs);
    QApplication::exec();
    return !timedOut;
}

} // namespace

// Each test works on a fresh AppDelegate and launches it itself. Until then window() is expected
// to be null, so menu(), which goes through the window, may be called only after launching.
class TestApplication : public QObject
{
    Q_OBJECT
private:
    // Declared before the delegate, so that it outlives it on destruction as it does in cleanup().
    std::unique_ptr<BridgeChild> bridgeChild_;
    std::unique_ptr<AppDelegate> delegate_;

    MirrorWindowController* window() const { return delegate_->windowController(); }
    // Index 0 is the application's own menu, 1 the presentation menu; an index past the end gives
    // null.
    QMenu* menu(int index) const
    {
        const QList<QAction*> top = window()->menuBar()->actions();
        return index < top.size() ? top[index]->menu() : nullptr;
    }

private Q_SLOTS:
    void initTestCase() { configureApplication(); }

    // Qt Test calls this before each test and cleanup() after it, even when a check has failed.
    void init()
    {
        bridgeChild_ = std::make_unique<BridgeChild>();
        delegate_ = std::make_unique<AppDelegate>();
    }
    void cleanup()
    {
        delegate_.reset();
        bridgeChild_.reset();
    }

    // translate() returns the English source when no translator knows the text, so the last two
    // checks fail unless the toolkit's French catalogue is loaded.
    void namesIconAndFrenchToolkit()
    {
        QCOMPARE(QApplication::applicationName(), QStringLiteral("ZaderoviVA"));
        QCOMPARE(QApplication::applicationVersion(), QStringLiteral("0.1.0"));
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("fr.zaderoviva.ZaderoviVA"));
        QVERIFY(!QApplication::windowIcon().isNull());
        // The toolkit's own buttons and dialogs speak French.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"),
                 QStringLiteral("Annuler"));
        QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"),
                 QStringLiteral("Voir dans :"));
    }

    void tutorialOpensAfterLaunchInALaterTurn()
    {
        delegate_->showTutorial(); // before launching: nothing
        QVERIFY(!window());

        delegate_->applicationDidFinishLaunching();
        QVERIFY(window());
        QVERIFY(window()->isVisible());
        QCOMPARE(window()->centralWidget()->size(), QSize(540, 860));
        // Nothing in this test has run the event loop since launching, so the tutorial must still
        // be waiting for its turn.
        QVERIFY(!window()->onboardingController());
        // QTRY_VERIFY runs the event loop while it waits, which lets the deferred opening happen.
        QTRY_VERIFY(window()->onboardingController());
        QVERIFY(window()->onboardingController()->window()->isVisible());
        QVERIFY(!window()->hasStartedCoordinator());

        // "Voir le tutoriel…" while it is open opens nothing.
        OnboardingWindowController* first = window()->onboardingController();
        actionNamed(menu(0), QStringLiteral("Voir le tutoriel…"))->trigger();
        QCOMPARE(window()->onboardingController(), first);

        pressTutorialButton(first);
        // Checked without running the loop: the click itself must both close the tutorial and
        // start the coordinator.
        QVERIFY(!window()->onboardingController());
        QVERIFY(window()->hasStartedCoordinator());

        actionNamed(menu(0), QStringLiteral("Voir le tutoriel…"))->trigger();
        // Asked for from the menu, the tutorial opens at once, not in a later turn as after
        // launch.
        QVERIFY(window()->onboardingController());
        QVERIFY(window()->onboardingController()->window()->isVisible());
    }

    void menuBarHoldsExactlyTheTwoMenus()
    {
        delegate_->applicationDidFinishLaunching();
        const QList<QAction*> top = window()->menuBar()->actions();
        QCOMPARE(top.size(), 2);
        QCOMPARE(top[0]->text(), QStringLiteral("ZaderoviVA"));
        QCOMPARE(top[1]->text(), QStringLiteral("Présentation"));
        QCOMPARE(actionTexts(menu(0)), (QStringList{"À propos d’ZaderoviVA", "Voir le tutoriel…",
                                                    "—", "Quitter ZaderoviVA"}));
        QCOMPARE(actionTexts(menu(1)), QStringList{"Activer/désactiver le plein écran"});
        // The platform's standard keys, or Ctrl+Q and F11 where it has none.
        const auto standard = [](QKeySequence::StandardKey key, const QKeySequence& fallback) {
            const QList<QKeySequence> keys = QKeySequence::keyBindings(key);
            return keys.isEmpty() ? QList{fallback} : keys;
        };
        // Compares the whole list of bindings, since a platform may have several keys for one
        // action.
        QCOMPARE(actionNamed(menu(0), QStringLiteral("Quitter ZaderoviVA"))->shortcuts(),
                 standard(QKeySequence::Quit, QKeySequence(Qt::CTRL | Qt::Key_Q)));
        QCOMPARE(
            actionNamed(menu(1), QStringLiteral("Activer/désactiver le plein écran"))->shortcuts(),
            standard(QKeySequence::FullScreen, QKeySequence(Qt::Key_F11)));
        QVERIFY(
            actionNamed(menu(0), QStringLiteral("À propos d’ZaderoviVA"))->shortcut().isEmpty());
    }

    void aboutBoxShowsNameVersionAndIcon()
    {
        delegate_->applicationDidFinishLaunching();
        // trigger() has to return while the box is open; a box run with its own blocking loop
        // would hold the test here.
        actionNamed(menu(0), QStringLiteral("À propos d’ZaderoviVA"))->trigger();
        // The box must be a descendant of the window and keep this object name to be found.
        auto* box = window()->findChild<QMessageBox*>(QStringLiteral("aboutPanel"));
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("À propos d’ZaderoviVA"));
        QVERIFY(box->text().contains(QStringLiteral("ZaderoviVA")));
        QCOMPARE(box->informativeText(), QStringLiteral("Version 0.1.0"));
        QVERIFY(!box->iconPixmap().isNull());
        // Set to a file path, the variable saves a picture of the box for looking at; it checks
        // nothing.
        if (qEnvironmentVariableIsSet("ZV_SAVE_ABOUT"))
            box->grab().save(qEnvironmentVariable("ZV_SAVE_ABOUT"));
        box->button(QMessageBox::Ok)->click();
    }

    void fullScreenMenuItemAndItsShortcut()
    {
        delegate_->applicationDidFinishLaunching();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
        QWidget* banner = window()->findChild<QWidget*>(QStringLiteral("sponsorBanner"));
        actionNamed(menu(1), QStringLiteral("Activer/désactiver le plein écran"))->trigger();
        // The window system may apply the new state later, so the state and the banner that
        // follows it are awaited.
        QTRY_VERIFY(window()->windowState() & Qt::WindowFullScreen);
        // isHidden() is about the banner itself; a mere !isVisible() would also hold if one of its
        // parents were hidden.
        QTRY_VERIFY(banner->isHidden());

        // The key, while the tutorial (a dialog on the window) has the keyboard.
        QTRY_VERIFY(window()->onboardingController());
        QWidget* tutorial = window()->onboardingController()->window();
        // Shortcuts are matched against the active window, so the key must wait for this. By then
        // the tutorial also has the native window that windowHandle() returns.
        QVERIFY(QTest::qWaitForWindowActive(tutorial));
        const QKeySequence keys =
            actionNamed(menu(1), QStringLiteral("Activer/désactiver le plein écran"))->shortcut();
        QTest::keySequence(tutorial->windowHandle(), keys);
        QTRY_VERIFY(!(window()->windowState() & Qt::WindowFullScreen));
        QTRY_VERIFY(banner->isVisible());
    }

    void closingTheWindowEndsTheApplication()
    {
        delegate_->applicationDidFinishLaunching();
        QVERIFY(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());
        // Hands the delegate's answer to Qt by hand: with this flag false, closing the last window
        // would leave exec() running.
        QApplication::setQuitOnLastWindowClosed(true);
        // Fires inside the loop that runUntilQuit() starts below. A check failing in the lambda
        // leaves only the lambda, so the window stays open and the loop ends by its timeout.
        QTimer::singleShot(100, window(), [this] {
            // The tutorial is open on it, as after every launch.
            QVERIFY(window()->onboardingController());
            window()->close();
        });
        QVERIFY(runUntilQuit(20000));
    }

    void quitMenuItemEndsTheApplication()
    {
        delegate_->applicationDidFinishLaunching();
        // With the tutorial open, as after every launch, and from the keyboard.
        QTimer::singleShot(100, window(), [this] {
            QVERIFY(window()->onboardingController());
            QWidget* tutorial = window()->onboardingController()->window();
            QTest::keySequence(
                tutorial->windowHandle(),
                actionNamed(menu(0), QStringLiteral("Quitter ZaderoviVA"))->shortcut());
        });
        // The 20 s are only a ceiling: a working quit ends the loop as soon as the key is handled.
        QVERIFY(runUntilQuit(20000));
    }
};

ZV_TEST_MAIN_ISOLATED(TestApplication)
#include "tst_application.moc"
