/*
 * Checks the onboarding dialog built by OnboardingWindowController, along with the StepView rows
 * inside it: flags, texts, pixel layout, keyboard and close handling, modality and lifetime. Each
 * test builds its own controller with a callback, takes the dialog from window() and finds the
 * child widgets by type or object name, so those names are part of what the tests depend on. Tests
 * that measure or send input first show the dialog and wait until it is exposed, because the
 * layout is settled only then. The callback merely counts or releases the controller, which shows
 * that ending the tutorial is left to the owner.
 */
#include "views/OnboardingWindowController.h"
#include "views/StepView.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

// Returns the rows from top to bottom. findChildren follows the object tree rather than the
// screen, hence the sort by y(). That coordinate is relative to the parent, so the order means
// something only for rows that share a parent and have been laid out; callers show the window
// first.
QList<StepView*> stepsOf(QDialog* window)
{
    auto steps = window->findChildren<StepView*>();
    std::sort(steps.begin(), steps.end(), [](StepView* a, StepView* b) { return a->y() < b->y(); });
    return steps;
}

// Gives a widget's rectangle in the coordinates of an outer widget, so that rows, images and
// buttons at different nesting depths can be compared. The second argument must really be an
// ancestor, as mapTo requires.
QRect geometryIn(QWidget* widget, QWidget* ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

} // namespace

class OnboardingWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void windowIsTitledWithoutCloseControls();
    void stepsInOrderWithTheirTexts();
    void layoutMeasures();
    void returnPressesTheButtonOncePerPress();
    void escapeAndCloseRequestsDoNotClose();
    void windowModalOnItsParent();
    void ownerMayReleaseTheControllerFromTheCallback();
    void unknownSymbolLeavesTheRowWithoutImage();
};

void OnboardingWindowTest::windowIsTitledWithoutCloseControls()
{
    OnboardingWindowController controller([] {});
    QDialog* window = controller.window();
    QCOMPARE(window->windowTitle(), QStringLiteral("Bienvenue dans ZaderoviVA"));
    const Qt::WindowFlags flags = window->windowFlags();
    // CustomizeWindowHint switches off the default title bar hints, so only the hints set
    // explicitly count. Without it the platform could add the close button back.
    QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Without a parent there is nothing to block, so the dialog is non-modal;
    // windowModalOnItsParent covers the other case.
    QCOMPARE(window->windowModality(), Qt::NonModal);
}

void OnboardingWindowTest::stepsInOrderWithTheirTexts()
{
    OnboardingWindowController controller([] {});
    QDialog* window = controller.window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const QStringList titles = {
        QStringLiteral("1. Branche ton iPhone"),
        QStringLiteral("2. Accepte « Faire confiance »"),
        QStringLiteral("3. Clique comme avec ton doigt"),
        QStringLiteral("4. Garde une capture"),
    };
    const QStringList details = {
        QStringLiteral("Utilise un câble USB, puis garde l’iPhone déverrouillé."),
        QStringLiteral("C’est l’autorisation qui permet au Mac de voir ton écran."),
        QStringLiteral("La souris touche l’iPhone. Le clavier du Mac écrit dessus."),
        QStringLiteral("L’appareil photo enregistre dans Téléchargements. Le dossier permet de "
                       "changer l’endroit."),
    };
    const auto steps = stepsOf(window);
    // A failed QCOMPARE returns from the test, so this also guards the indexing by i in the loop
    // below.
    QCOMPARE(steps.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(steps[i]->findChild<QLabel*>(QStringLiteral("titleLabel"))->text(), titles[i]);
        QCOMPARE(steps[i]->findChild<QLabel*>(QStringLiteral("detailLabel"))->text(), details[i]);
        auto* image = steps[i]->findChild<QLabel*>(QStringLiteral("symbolImage"));
        QVERIFY(!image->pixmap().isNull());
        QCOMPARE(image->accessibleName(), titles[i]);
    }
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("title"))->text(),
             QStringLiteral("Ton iPhone, directement sur le Mac"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("subtitle"))->text(),
             QStringLiteral("Quatre choses simples à retenir :"));
    QCOMPARE(window->findChild<QPushButton*>()->text(), QStringLiteral("Afficher mon iPhone"));
    QVERIFY(!window->findChild<QLabel*>(QStringLiteral("icon"))->pixmap().isNull());
}

void OnboardingWindowTest::layoutMeasures()
{
    OnboardingWindowController controller([] {});
    QDialog* window = controller.window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    QCOMPARE(window->width(), 520);
    QVERIFY(window->height() >= 500);
    QCOMPARE(window->minimumSize(), window->maximumSize()); // not resizable

    const auto steps = stepsOf(window);
    for (int i = 0; i < steps.size(); ++i) {
        const QRect row = geometryIn(steps[i], window);
        QCOMPARE(row.height(), 66);
        QCOMPARE(row.left(), 34);
        // 520 less a 34 pixel margin on each side gives rows 452 wide.
        QCOMPARE(row.width(), 520 - 2 * 34);
        // QRect::bottom() is the last row of pixels inside the rectangle, hence the extra 1. A row
        // with top 100 and height 66 has bottom 165; with the next top at 176, 176 - 165 - 1 gives
        // the gap of 10.
        if (i > 0)
            QCOMPARE(row.top() - geometryIn(steps[i - 1], window).bottom() - 1, 10);
        // Symbol 30 × 30, 14 in from the row's left edge and centred on it.
        const QRect image =
            geometryIn(steps[i]->findChild<QLabel*>(QStringLiteral("symbolImage")), window);
        QCOMPARE(image.size(), QSize(30, 30));
        QCOMPARE(image.left() - row.left(), 14);
        // center() rounds to whole pixels, so two centred rectangles may differ by one.
        QVERIFY(qAbs(image.center().y() - row.center().y()) <= 1);
    }
    const QRect icon = geometryIn(window->findChild<QLabel*>(QStringLiteral("icon")), window);
    QCOMPARE(icon.top(), 24);
    QCOMPARE(icon.size(), QSize(58, 58));
    // The tolerance is needed here: a 58 pixel icon centred in 520 spans 231 to 288, its center()
    // rounds down to 259, and half the width is 260.
    QVERIFY(qAbs(icon.center().x() - window->width() / 2) <= 1);
    const QRect button = geometryIn(window->findChild<QPushButton*>(), window);
    // The last pixel row of the window is height - 1, so this counts the free rows below the
    // button.
    QCOMPARE(window->height() - 1 - button.bottom(), 24);
    QCOMPARE(button.width(), 180);
}

void OnboardingWindowTest::returnPressesTheButtonOncePerPress()
{
    int finished = 0;
    OnboardingWindowController controller([&] { ++finished; });
    QDialog* window = controller.window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    // The key goes to the window and not to the button, so the dialog itself has to pass Return
    // on. keyClick sends a press and a release, and the exact count shows that the pair triggers
    // the callback once.
    QTest::keyClick(window, Qt::Key_Return);
    QCOMPARE(finished, 1);
    QTest::keyClick(window, Qt::Key_Return);
    QCOMPARE(finished, 2);
    QTest::mouseClick(window->findChild<QPushButton*>(), Qt::LeftButton);
    QCOMPARE(finished, 3);
    // Closing is the owner's work, not the button's.
    QVERIFY(window->isVisible());
}

void OnboardingWindowTest::escapeAndCloseRequestsDoNotClose()
{
    int finished = 0;
    OnboardingWindowController controller([&] { ++finished; });
    QDialog* window = controller.window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    QTest::keyClick(window, Qt::Key_Escape);
    QVERIFY(window->isVisible());
    // close() returns false when the close event is refused, which tells a refusal apart from a
    // window that closed and was shown again.
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    // Neither Escape nor a close request may count as finishing the tutorial.
    QCOMPARE(finished, 0);
}

void OnboardingWindowTest::windowModalOnItsParent()
{
    // Declared before the controller so that it is destroyed after it; the dialog is a child of
    // this widget.
    QWidget mainWindow;
    mainWindow.resize(540, 860);
    mainWindow.show();
    OnboardingWindowController controller([] {}, &mainWindow);
    QCOMPARE(controller.window()->parentWidget(), &mainWindow);
    QCOMPARE(controller.window()->windowModality(), Qt::WindowModal);
    // A parent must not turn the dialog into an embedded child; it stays a top-level window.
    QVERIFY(controller.window()->isWindow());
}

void OnboardingWindowTest::ownerMayReleaseTheControllerFromTheCallback()
{
    // The owner ends the tutorial from the callback: it lets go of the controller there, while
    // the button's click is being delivered.
    QWidget mainWindow;
    mainWindow.show();
    std::unique_ptr<OnboardingWindowController> controller;
    int finished = 0;
    controller = std::make_unique<OnboardingWindowController>(
        [&] {
            ++finished;
            // The increment comes first because this reset destroys the controller while the
            // lambda is still running; its captures should not be used afterwards.
            controller.reset();
        },
        &mainWindow);
    // QPointer becomes null when the dialog is destroyed, so the checks after the click can be
    // made without touching a dangling pointer.
    QPointer<QDialog> window = controller->window();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTest::mouseClick(window->findChild<QPushButton*>(), Qt::LeftButton);
    QCOMPARE(finished, 1);
    QVERIFY(!controller);
    // Right after the click the dialog may still exist, but it must be hidden. The next check runs
    // the event loop until a deferred deletion has taken place, so the dialog does not linger as a
    // child of mainWindow.
    QVERIFY(!window || !window->isVisible());
    QTRY_VERIFY(!window);
}

void OnboardingWindowTest::unknownSymbolLeavesTheRowWithoutImage()
{
    // The row is built on its own here, at 452 × 66, the size layoutMeasures expects inside the
    // dialog.
    StepView step(QStringLiteral("no.such.symbol"), QStringLiteral("Titre"),
                  QStringLiteral("Détail"));
    step.resize(452, 66);
    step.show();
    QVERIFY(QTest::qWaitForWindowExposed(&step));
    // The image label still exists when the symbol is unknown; only its pixmap is null. The text
    // and the row height must not depend on the image.
    QVERIFY(step.findChild<QLabel*>(QStringLiteral("symbolImage"))->pixmap().isNull());
    QCOMPARE(step.findChild<QLabel*>(QStringLiteral("titleLabel"))->text(),
             QStringLiteral("Titre"));
    QCOMPARE(step.height(), 66);
}

QTEST_MAIN(OnboardingWindowTest)
#include "tst_onboardingwindow.moc"
