// The main window end to end: a real coordinator finding fake phones through GStreamer's device
// monitor, a real control bridge talking to a test child, real files and real widgets.
#include "capture/CaptureCoordinator.h"
#include "control/ControlBridge.h"
#include "platform/AppIdentifier.h"
#include "tests/support/BridgeChild.h"
#include "tests/window/WindowTestSupport.h"
#include "views/DelayedTooltipButton.h"
#include "views/OnboardingWindowController.h"
#include "views/SponsorBannerView.h"
#include "window/LineLimitedLabel.h"
#include "window/MirrorWindowController.h"
#include "window/PreviewView.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonObject>
#include <QPushButton>
#include <QSettings>
#include <QTest>

using WindowTestSupport::child;

namespace {

const QString kPhoneName = QStringLiteral("iPhone de Test");

// Builds an equal value on each call, so the id passed when unplugging matches the one plugged in
// earlier without a shared object. The name comes from kPhoneName because the expected titles and
// status texts spell it out.
FakeDevice phone()
{
    FakeDevice device;
    device.name = kPhoneName;
    device.id = QStringLiteral("phone-1");
    device.size = QSize(300, 600);
    return device;
}

// Each call opens the store afresh and returns it as a temporary, which works because a returned
// prvalue needs no copy and QSettings has none. Settings objects for the same store within one
// process see each other's changes at once, so a value set here is visible to the window without a
// restart. The identifier goes in as the organisation name, with no application name.
QSettings preferences()
{
    return QSettings(QString::fromLatin1(kApplicationIdentifier));
}

} // namespace

// Drives one real window per test. init() builds the child folder and then the window, a test
// moves the window either through fake devices and mouse clicks or by handing states straight to
// apply() and applyControl(), and cleanup() takes everything down. Checks that depend on the
// coordinator, the bridge or the window manager use the QTRY macros, which keep the event loop
// turning until the condition holds or the time runs out. Plain QCOMPARE is for effects that are
// due before the call returns.
class TestMirrorWindow : public QObject
{
    Q_OBJECT
private:
    // Declared before window_, so that even without cleanup() the window would be destroyed first
    // and the folder its bridge child runs in last.
    std::unique_ptr<BridgeChild> bridgeChild_;
    std::unique_ptr<MirrorWindowController> window_;

    // Looks up a widget by object name and type anywhere below the window. The result is null when
    // either does not match, so the tests depend on the object names given to the widgets.
    template <typename T> T* part(const char* name) const { return child<T>(window_.get(), name); }
    // Reads the label anew on each call, which lets the QTRY macros poll it while the event loop
    // runs.
    QString status() const { return part<QLabel>("statusPill")->text(); }
    QWidget* card() const { return part<QWidget>("stateCard"); }
    // Searches below the card alone, so finding a label this way also shows that it sits on the
    // card. The texts can be read while the card is hidden.
    template <typename T> T* onCard(const char* name) const { return child<T>(card(), name); }
    QString title() const { return onCard<QLabel>("titleLabel")->text(); }
    DelayedTooltipButton* button(const char* name) const
    {
        return part<DelayedTooltipButton>(name);
    }
    PreviewView* preview() const { return part<PreviewView>("previewView"); }

    // Presses the tutorial's closing button, found by its French label among all the push buttons
    // of the dialog. The tutorial must be open: onboardingController() is dereferenced at once.
    void finishTutorial()
    {
        QDialog* dialog = window_->onboardingController()->window();
        const auto buttons = dialog->findChildren<QPushButton*>();
        auto it = std::find_if(buttons.begin(), buttons.end(), [](QPushButton* b) {
            return b->text() == QStringLiteral("Afficher mon iPhone");
        });
        // Stops here when no button has that label, since the iterator would then be end() and
        // must not be dereferenced.
        QVERIFY(it != buttons.end());
        QTest::mouseClick(*it, Qt::LeftButton);
    }

    // Starts capturing as a user does (the tutorial's button) and plugs the phone in; returns
    // once control is active.
    void mirrorWithControl()
    {
        window_->showOnboardingIfNeeded(false);
        finishTutorial();
        FakeDeviceProvider::add(phone());
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("●  iPhone de Test · Contrôle actif"),
                                  20000);
        // Control can become active before the first frame is laid out. Waiting for a non-empty
        // picture as well means that callers can click on it or take a screenshot straight away.
        QTRY_VERIFY_WITH_TIMEOUT(!preview()->pictureRect().isEmpty(), 20000);
    }

private Q_SLOTS:
    // The order counts: preferences are emptied before the window can read them, and the child's
    // folder is the current directory before the window can look for the bridge.
    void init()
    {
        preferences().clear();
        bridgeChild_ = std::make_unique<BridgeChild>();
        window_ = std::make_unique<MirrorWindowController>();
        window_->showWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    // The window goes first, while the phone is still plugged in and the child's folder still
    // exists. Removing the devices first would send it unplug events during teardown, and removing
    // the folder first would take it from under a running child.
    void cleanup()
    {
        window_.reset();
        FakeDeviceProvider::removeAll();
        bridgeChild_.reset();
    }

    void opensInItsInitialState()
    {
        QCOMPARE(window_->windowTitle(), QStringLiteral("ZaderoviVA"));
        QCOMPARE(window_->centralWidget()->size(), QSize(540, 860));
        // The effective minimum is the larger of the layout's hint and the explicit minimum, so
        // both are combined before the width is compared.
        QCOMPARE(window_->minimumSizeHint().expandedTo(window_->minimumSize()).width(), 320);
        QVERIFY(card()->isVisible());
        QCOMPARE(onCard<QLabel>("symbolView")->accessibleName(), QStringLiteral("iPhone"));
        QVERIFY(!onCard<QLabel>("symbolView")->pixmap().isNull());
        // This opening title differs from "Connectez votre iPhone", which the searching state
        // sets. Other tests use that difference to tell that the coordinator has really begun
        // reporting.
        QCOMPARE(title(), QStringLiteral("Recherche de votre iPhone…"));
        QCOMPARE(onCard<QLabel>("detailLabel")->text(),
                 QStringLiteral("Branchez-le en USB, déverrouillez-le puis touchez « Faire "
                                "confiance »."));
        QVERIFY(part<QPushButton>("retryButton")->isVisible());
        QCOMPARE(part<QPushButton>("retryButton")->text(), QStringLiteral("Réessayer"));
        QCOMPARE(status(), QStringLiteral("Recherche…"));
        QVERIFY(part<QWidget>("sponsorBanner")->isVisible());
        // The banner takes the bottom 52 pixels of the 860 high content, so it starts at 860 - 52
        // = 808, and the preview checked next fills the 808 above it.
        QCOMPARE(part<QWidget>("sponsorBanner")->geometry(), QRect(0, 808, 540, 52));
        QCOMPARE(preview()->geometry(), QRect(0, 0, 540, 808));
        // Nothing is captured until the tutorial's button is pressed; showing the window is not
        // enough.
        QVERIFY(!window_->hasStartedCoordinator());
        QVERIFY(!preview()->isControlEnabled());
    }

    // Values are streamed in the order of the addColumn calls. The last column is the state with
    // no phone: Home and control need one and start disabled, while the screenshot, folder and
    // full screen buttons can be used from the start.
    void toolbarButtons_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("help");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("home") << "homeButton"
                              << "Accueil iPhone"
                              << "Afficher l’écran d’accueil de l’iPhone" << false;
        QTest::newRow("control") << "controlButton"
                                 << "Contrôle tactile"
                                 << "Activer le contrôle de l’iPhone avec la souris" << false;
        QTest::newRow("screenshot") << "screenshotButton"
                                    << "Faire une capture"
                                    << "Enregistrer une capture de l’écran de l’iPhone" << true;
        QTest::newRow("folder") << "screenshotFolderButton"
                                << "Dossier des captures"
                                << "Choisir le dossier où enregistrer les captures" << true;
        QTest::newRow("full screen") << "fullscreenButton"
                                     << "Plein écran"
                                     << "Afficher ou quitter le mode plein écran" << true;
    }
    void toolbarButtons()
    {
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(QString, help);
        QFETCH(bool, enabled);
        auto* b = button(qPrintable(name));
        QVERIFY(b);
        QCOMPARE(b->accessibleName(), description);
        // Compared as an optional, so a tooltip that was never set does not pass for an empty one.
        QCOMPARE(b->delayedToolTip(), std::optional<QString>(help));
        // Qt's own tooltip stays empty, otherwise it would appear on its own schedule beside the
        // delayed one.
        QCOMPARE(b->toolTip(), QString());
        QCOMPARE(b->isEnabled(), enabled);
        QCOMPARE(b->size(), QSize(20, 20));
        QVERIFY(!b->icon().isNull());
        // Clicking a toolbar button must not take the keyboard focus away from the picture, where
        // typing is sent to the phone.
        QCOMPARE(b->focusPolicy(), Qt::NoFocus);
    }

    void tutorialStartsCapturingOnceThenOnlyRefreshes()
    {
        // The tutorial is opened three times: first before capturing, then while it is still open,
        // which must give back the same controller, and last once capturing has started, where
        // finishing it leaves the coordinator started.
        window_->showOnboardingIfNeeded(false);
        OnboardingWindowController* first = window_->onboardingController();
        QVERIFY(first);
        QVERIFY(first->window()->isVisible());
        QCOMPARE(first->window()->windowModality(), Qt::WindowModal);
        QCOMPARE(first->window()->parentWidget(), window_.get());

        window_->showOnboardingIfNeeded(true); // already open: nothing new
        QCOMPARE(window_->onboardingController(), first);
        // Counts the window's children too, as a second controller could exist without being the
        // one that onboardingController() returns.
        QCOMPARE(window_->findChildren<OnboardingWindowController*>().size(), 1);

        QVERIFY(!window_->hasStartedCoordinator());
        // A QPointer becomes null when the dialog is deleted, so it can be tested safely after the
        // tutorial has closed.
        QPointer<QDialog> dialog = first->window();
        finishTutorial();
        QVERIFY(!window_->onboardingController());
        QVERIFY(window_->hasStartedCoordinator());
        // Deletion may be deferred to the event loop, so right after the click the dialog may be
        // either gone or merely hidden.
        QVERIFY(!dialog || !dialog->isVisible());
        // The coordinator runs: it reports searching.
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("Connectez votre iPhone"), 10000);

        window_->showOnboardingIfNeeded(true);
        QVERIFY(window_->onboardingController());
        QVERIFY(window_->onboardingController()->window()->isVisible());
        finishTutorial();
        QVERIFY(!window_->onboardingController());
        QVERIFY(window_->hasStartedCoordinator());
        QTRY_VERIFY(!dialog); // released
    }

    void mirroringWithControlFromPlugToUnplug()
    {
        window_->showOnboardingIfNeeded(false);
        finishTutorial();
        QTRY_COMPARE_WITH_TIMEOUT(title(), QStringLiteral("Connectez votre iPhone"), 10000);

        // Every state the window is given is recorded as shown; sampling the labels could miss
        // one when two states arrive within one turn of the event loop.
        QStringList titles;
        QStringList statuses;
        MirrorWindowController* window = window_.get();
        // The callback passes the state to apply() before it reads the labels, so each recorded
        // pair is what the window shows for that state. Without that call the window would not
        // follow the states and the card would stay up.
        window_->coordinator()->setOnStateChange([&, window](const MirrorState& state) {
            window->apply(state);
            titles << title();
            statuses << status();
        });
        FakeDeviceProvider::add(phone());
        QTRY_VERIFY_WITH_TIMEOUT(card()->isHidden(), 20000);
        // Checked from the record rather than from the label: by the time the card is hidden, the
        // connecting state has already been replaced.
        QVERIFY(titles.contains(QStringLiteral("Connexion à iPhone de Test…")));
        QVERIFY(statuses.contains(QStringLiteral("Connexion…")));

        // The child's "ready": control on, keyboard focus on the picture.
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("●  iPhone de Test · Contrôle actif"),
                                  20000);
        QVERIFY(button("homeButton")->isEnabled());
        QVERIFY(button("controlButton")->isEnabled());
        QCOMPARE(button("controlButton")->accessibleName(), QStringLiteral("Contrôle actif"));
        QVERIFY(preview()->isControlEnabled());
        // focusWidget() is the window's own focus child, so the check holds even when the test
        // window is not the active one on the desktop.
        QCOMPARE(window_->focusWidget(), preview());
        QCOMPARE(preview()->cursor().shape(), Qt::PointingHandCursor);

        // A click in the middle of the picture reaches the phone.
        QTRY_VERIFY_WITH_TIMEOUT(!preview()->pictureRect().isEmpty(), 20000);
        // The point is taken from the picture and not from the widget, so the click lands on the
        // picture wherever it lies within the preview. Mouse positions are in the preview's own
        // coordinates.
        const QPoint centre = preview()->pictureRect().center().toPoint();
        QTest::mouseClick(preview(), Qt::LeftButton, {}, centre);
        // One click becomes three commands in order: down, move, up. Waiting for the last one
        // matters because the child records them as it reads them, and an earlier look could find
        // one or two.
        QTRY_VERIFY_WITH_TIMEOUT(
            bridgeChild_->receivedSummary().filter(QStringLiteral("up ")).size() == 1, 10000);
        const QStringList touches = bridgeChild_->receivedSummary();
        // The whole record is counted, so this also shows that nothing else was sent to the child
        // before the click.
        QCOMPARE(touches.size(), 3);
        QVERIFY(touches[0].startsWith(QStringLiteral("down ")));
        QVERIFY(touches[1].startsWith(QStringLiteral("move ")));

        QTest::mouseClick(button("homeButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(bridgeChild_->receivedSummary().contains(QStringLiteral("home")),
                                 10000);

        // The control toggle: off, then on again.
        QTest::mouseClick(button("controlButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("●  iPhone de Test · Image seule"),
                                  10000);
        QVERIFY(!preview()->isControlEnabled());
        // With control off, Home has nothing to send through, but the toggle stays enabled because
        // it is the way back.
        QVERIFY(!button("homeButton")->isEnabled());
        QVERIFY(button("controlButton")->isEnabled());
        QCOMPARE(preview()->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(button("controlButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("●  iPhone de Test · Contrôle actif"),
                                  20000);

        // Unplugged: the card again, and Home and control off once the bridge has stopped.
        FakeDeviceProvider::remove(phone().id);
        QTRY_VERIFY_WITH_TIMEOUT(card()->isVisible(), 20000);
        QCOMPARE(title(), QStringLiteral("Connectez votre iPhone"));
        QVERIFY(preview()->pictureRect().isEmpty()); // no stale picture behind the card
        // The status is compared here and again after the buttons go off. Between the two the
        // bridge reports that it has stopped, and that late report must not replace the searching
        // text.
        QCOMPARE(status(), QStringLiteral("Recherche…"));
        QTRY_VERIFY_WITH_TIMEOUT(!button("homeButton")->isEnabled(), 10000);
        QTRY_VERIFY(!button("controlButton")->isEnabled());
        QVERIFY(!preview()->isControlEnabled());
        QCOMPARE(status(), QStringLiteral("Recherche…"));
        QTRY_VERIFY_WITH_TIMEOUT(bridgeChild_->receivedSummary().contains(QStringLiteral("quit")),
                                 10000);
    }

    void childFailureAsksToUnlockAndRetry()
    {
        // Written before the phone is plugged in, because the scenario applies to the next launch
        // of the child and plugging in is what triggers it.
        bridgeChild_->setScenario(
            BridgeChild::failingScenario(QStringLiteral("L’iPhone est verrouillé.")));
        window_->showOnboardingIfNeeded(false);
        finishTutorial();
        FakeDeviceProvider::add(phone());
        QTRY_COMPARE_WITH_TIMEOUT(
            status(), QStringLiteral("●  iPhone de Test · Déverrouillez puis réessayez"), 20000);
        QCOMPARE(button("controlButton")->accessibleName(),
                 QStringLiteral("Contrôle indisponible"));
        // The tooltip is the child's own message followed by the invitation to retry, which is why
        // the button has to stay enabled.
        QCOMPARE(button("controlButton")->delayedToolTip(),
                 std::optional<QString>(
                     QStringLiteral("L’iPhone est verrouillé. Cliquez pour réessayer.")));
        QVERIFY(button("controlButton")->isEnabled());
        QVERIFY(!button("homeButton")->isEnabled());
        QVERIFY(!preview()->isControlEnabled());
    }

    // Each row holds a state and the texts it puts on the pill and the card. The retry button is
    // hidden for connecting alone, since an attempt is then already under way. In the failed row
    // the detail is the message given to the state.
    void mirrorStates_data()
    {
        QTest::addColumn<MirrorState>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<bool>("retry");
        QTest::newRow("searching")
            << MirrorState::searching() << "Recherche…"
            << "Connectez votre iPhone"
            << "Branchez-le en USB, déverrouillez-le puis touchez « Faire confiance »."
            << "iPhone" << true;
        QTest::newRow("connecting") << MirrorState::connecting(kPhoneName) << "Connexion…"
                                    << "Connexion à iPhone de Test…"
                                    << "Gardez l’iPhone déverrouillé quelques secondes."
                                    << "Connexion" << false;
        QTest::newRow("device busy")
            << MirrorState::deviceBusy(kPhoneName) << "iPhone occupé"
            << "iPhone de Test est déjà utilisé"
            << "Fermez QuickTime, OBS ou toute autre app qui utilise l’iPhone, puis réessayez."
            << "Appareil occupé" << true;
        QTest::newRow("failed") << MirrorState::failed(QStringLiteral("La session a échoué."))
                                << "Connexion impossible"
                                << "Impossible d’afficher l’écran"
                                << "La session a échoué."
                                << "Erreur" << true;
        QTest::newRow("permission denied")
            << MirrorState::permissionDenied() << "Accès requis"
            << "Autorisez l’accès caméra"
            << "Ouvrez Réglages Système › Confidentialité et sécurité › Caméra, puis activez "
               "ZaderoviVA."
            << "Accès refusé" << true;
    }
    void mirrorStates()
    {
        QFETCH(MirrorState, state);
        QFETCH(QString, status);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        QFETCH(QString, symbol);
        QFETCH(bool, retry);
        // After mirroring, so that the card comes back.
        window_->apply(MirrorState::mirroring(kPhoneName));
        QVERIFY(card()->isHidden());
        // The fetched column has the same name as the helper and hides it, so the helper is
        // reached through this->. The same goes for title().
        QCOMPARE(this->status(), QStringLiteral("●  iPhone de Test · Contrôle…"));
        QVERIFY(button("controlButton")->isEnabled());

        window_->apply(state);
        QVERIFY(card()->isVisible());
        QCOMPARE(this->status(), status);
        QCOMPARE(this->title(), title);
        QCOMPARE(onCard<QLabel>("detailLabel")->text(), detail);
        QCOMPARE(onCard<QLabel>("symbolView")->accessibleName(), symbol);
        QVERIFY(!onCard<QLabel>("symbolView")->pixmap().isNull());
        QCOMPARE(part<QPushButton>("retryButton")->isVisible(), retry);
        // The bridge's "stopped" that follows turns control off and leaves the texts alone.
        QTRY_VERIFY_WITH_TIMEOUT(!button("controlButton")->isEnabled(), 10000);
        QVERIFY(!button("homeButton")->isEnabled());
        // The second look at the texts comes after the bridge has stopped. The checks above cover
        // apply(); these cover the later report, which arrives through the event loop.
        QCOMPARE(this->status(), status);
        QCOMPARE(this->title(), title);
    }

    // control-bridge is told which device is mirrored, and the WDA address when the user set
    // one, also when the control toggle launches it again.
    void controlBridgeIsToldTheDevice_data()
    {
        QTest::addColumn<QString>("wdaAddress");
        QTest::newRow("no WDA address") << QString();
        QTest::newRow("WDA address") << QStringLiteral("http://192.168.1.20:8100");
    }
    void controlBridgeIsToldTheDevice()
    {
        QFETCH(QString, wdaAddress);
        // The preference has to be in place before mirroring starts, since the bridge's
        // environment is fixed when it is launched.
        if (!wdaAddress.isEmpty())
            preferences().setValue(QStringLiteral("ZaderoviVA.WDAAddress"), wdaAddress);
        // The comparison is of the whole object. In the row without an address the key is left
        // out, so passing also means that the variable was not handed on empty.
        QJsonObject expected{
            {QStringLiteral("ZADEROVIVA_DEVICE_ID"), phone().id},
            {QStringLiteral("ZADEROVIVA_DEVICE_NAME"), kPhoneName},
            {QStringLiteral("ZADEROVIVA_DEVICE_KIND"), QStringLiteral("usb-iphone")}};
        if (!wdaAddress.isEmpty())
            expected.insert(QStringLiteral("ZADEROVIVA_WDA_URL"), wdaAddress);
        mirrorWithControl();
        QCOMPARE(bridgeChild_->environment(), expected);

        QTest::mouseClick(button("controlButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("●  iPhone de Test · Image seule"),
                                  10000);
        // Drops the record of the first launch. Both launches are expected to give the same
        // values, so a file left over from the first would satisfy the comparison below without
        // showing anything about the second.
        QFile::remove(bridgeChild_->path() + QStringLiteral("/environment.json"));
        QTest::mouseClick(button("controlButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(bridgeChild_->environment(), expected, 10000);
    }

    // In the failed row the help is the message plus the retry sentence: "Hors d’atteinte." gives
    // "Hors d’atteinte. Cliquez pour réessayer." The connecting row expects the marker text,
    // meaning that this state leaves the tooltip as it was.
    void controlStates_data()
    {
        QTest::addColumn<ControlBridgeState>("state");
        QTest::addColumn<bool>("control");
        QTest::addColumn<bool>("home");
        QTest::addColumn<bool>("toggle");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("help");
        QTest::addColumn<QString>("status");
        QTest::newRow("stopped") << ControlBridgeState::stopped() << false << false << true
                                 << "Activer le contrôle"
                                 << "Activer le contrôle de l’iPhone avec la souris"
                                 << "●  iPhone de Test · Image seule";
        QTest::newRow("connecting") << ControlBridgeState::connecting() << false << false << false
                                    << "Connexion du contrôle"
                                    << "(unchanged)"
                                    << "●  iPhone de Test · Contrôle…";
        QTest::newRow("ready") << ControlBridgeState::ready() << true << true << true
                               << "Contrôle actif"
                               << "Désactiver le contrôle de l’iPhone avec la souris"
                               << "●  iPhone de Test · Contrôle actif";
        QTest::newRow("failed") << ControlBridgeState::failed(QStringLiteral("Hors d’atteinte."))
                                << false << false << true << "Contrôle indisponible"
                                << "Hors d’atteinte. Cliquez pour réessayer."
                                << "●  iPhone de Test · Déverrouillez puis réessayez";
    }
    void controlStates()
    {
        QFETCH(ControlBridgeState, state);
        QFETCH(bool, control);
        QFETCH(bool, home);
        QFETCH(bool, toggle);
        QFETCH(QString, symbol);
        QFETCH(QString, help);
        QFETCH(QString, status);
        window_->apply(MirrorState::mirroring(kPhoneName));
        const QString unchanged = QStringLiteral("(unchanged)");
        // Planted after apply() and before applyControl(), so any change to the tooltip comes from
        // the control state under test. The checks then follow without a turn of the event loop,
        // which keeps reports from the bridge process out of the way.
        button("controlButton")->setDelayedToolTip(unchanged);
        window_->applyControl(state);
        QCOMPARE(preview()->isControlEnabled(), control);
        QCOMPARE(button("homeButton")->isEnabled(), home);
        QCOMPARE(button("controlButton")->isEnabled(), toggle);
        QCOMPARE(button("controlButton")->accessibleName(), symbol);
        QCOMPARE(button("controlButton")->delayedToolTip(), std::optional<QString>(help));
        QCOMPARE(this->status(), status);
        QCOMPARE(preview()->cursor().shape(), control ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (control)
            QCOMPARE(window_->focusWidget(), preview());
    }

    void controlStateWithNothingMirroredOnlyTurnsControlOff()
    {
        window_->apply(MirrorState::mirroring(kPhoneName));
        window_->applyControl(ControlBridgeState::ready());
        window_->apply(MirrorState::searching());
        // Stands for a "ready" that arrives after the phone has gone. It must neither enable
        // anything nor write a control text over the searching one.
        window_->applyControl(ControlBridgeState::ready());
        QCOMPARE(status(), QStringLiteral("Recherche…"));
        QVERIFY(!preview()->isControlEnabled());
        QVERIFY(!button("homeButton")->isEnabled());
        QVERIFY(!button("controlButton")->isEnabled());
        // The button keeps the name of the ready state although it is disabled: losing the phone
        // changes what can be used, not this label.
        QCOMPARE(button("controlButton")->accessibleName(), QStringLiteral("Contrôle actif"));
    }

    void screenshotGoesIntoTheChosenFolder()
    {
        QTemporaryDir pictures;
        const QString folder = pictures.filePath(QStringLiteral("Captures"));
        QDir().mkpath(folder);
        preferences().setValue(QStringLiteral("ZaderoviVA.ScreenshotDirectory"), folder);
        mirrorWithControl();

        // Kept to compare with later, as the pill shows the screenshot message for a while and
        // then returns to the state's text.
        const QString before = status();
        QTest::mouseClick(button("screenshotButton"), Qt::LeftButton);
        // The message names just the last part of the folder's path, "Captures", not the full
        // temporary path.
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("✓  Capture dans Captures"), 10000);
        const QStringList files = QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(files.first().startsWith(QStringLiteral("ZaderoviVA – ")));
        QTRY_COMPARE_WITH_TIMEOUT(status(), before, 10000);

        // A state that arrives meanwhile stays: the restore does not overwrite it.
        QTest::mouseClick(button("screenshotButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("✓  Capture dans Captures"), 10000);
        window_->apply(MirrorState::deviceBusy(kPhoneName));
        QCOMPARE(status(), QStringLiteral("iPhone occupé"));
        // A plain wait, because the text is already right and a QTRY macro would pass at once. The
        // three seconds give a pending restore the chance to do damage before the text is compared
        // again.
        QTest::qWait(3000);
        QCOMPARE(status(), QStringLiteral("iPhone occupé"));
    }

    // The second message starts while the first is still on the pill. If it remembered the visible
    // text as the one to restore, the pill would end on the first error instead of the state's
    // text.
    void twoMessagesInARowEndOnTheStatesText()
    {
        QTemporaryDir pictures;
        const QString folder = pictures.filePath(QStringLiteral("Captures"));
        QDir().mkpath(folder);
        // A file where the folder should be: the first screenshot fails.
        const QString notAFolder = pictures.filePath(QStringLiteral("fichier"));
        QFile file(notAFolder);
        // Opening for writing is what creates the file. The path then exists but cannot hold a
        // picture, which makes the screenshot fail; a missing path would fall back to Downloads
        // instead.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        mirrorWithControl();
        const QString stateText = status();

        preferences().setValue(QStringLiteral("ZaderoviVA.ScreenshotDirectory"), notAFolder);
        QTest::mouseClick(button("screenshotButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Capture impossible · ")),
                                 10000);
        // Takes effect on the next click without a new window, as the folder is looked up for each
        // screenshot.
        preferences().setValue(QStringLiteral("ZaderoviVA.ScreenshotDirectory"), folder);
        QTest::mouseClick(button("screenshotButton"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("✓  Capture dans Captures"), 10000);

        QTRY_COMPARE_WITH_TIMEOUT(status(), stateText, 10000);
        QTest::qWait(3000);
        QCOMPARE(status(), stateText);
    }

    void screenshotBeforeAnyFrameSaysSo()
    {
        QTest::mouseClick(button("screenshotButton"), Qt::LeftButton);
        // No wait is needed: mouseClick delivers the press and release directly, so the refusal is
        // on the pill when it returns.
        QCOMPARE(status(), QStringLiteral(
                               "Capture impossible · L’image de l’iPhone n’est pas encore prête."));
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Recherche…"), 10000);
    }

    void screenshotFolderFallsBackToDownloads()
    {
        // QDir::home() follows HOME, which isolateHome() has pointed at a temporary folder, so
        // this is not the user's real Downloads.
        const QString downloads = QDir::home().filePath(QStringLiteral("Downloads"));
        QCOMPARE(window_->screenshotDirectory(), downloads);

        QTemporaryDir pictures;
        const QString chosen = pictures.filePath(QStringLiteral("Choisi"));
        QDir().mkpath(chosen);
        preferences().setValue(QStringLiteral("ZaderoviVA.ScreenshotDirectory"), chosen);
        QCOMPARE(window_->screenshotDirectory(), chosen);

        // Gone: the default, with the preference kept; back: used again.
        QDir(chosen).removeRecursively();
        QCOMPARE(window_->screenshotDirectory(), downloads);
        QCOMPARE(preferences().value(QStringLiteral("ZaderoviVA.ScreenshotDirectory")).toString(),
                 chosen);
        QDir().mkpath(chosen);
        QCOMPARE(window_->screenshotDirectory(), chosen);
    }

    void folderPanelChoosesAndRemembers()
    {
        QTemporaryDir pictures;
        const QString chosen = pictures.filePath(QStringLiteral("Mes captures"));
        QDir().mkpath(chosen);
        // The default folder may not exist yet. The panel needs a real folder to open in, and
        // canonicalPath() gives an empty string for a missing one, which would spoil the
        // comparison of directories further down.
        QDir().mkpath(window_->screenshotDirectory());

        QTest::mouseClick(button("screenshotFolderButton"), Qt::LeftButton);
        // The panel can be found right after the click because it is opened without blocking; a
        // modal exec() would keep mouseClick from returning.
        auto* panel = window_->findChild<QFileDialog*>();
        QVERIFY(panel);
        QTRY_VERIFY(panel->isVisible());
        QCOMPARE(panel->windowTitle(), QStringLiteral("Choisir le dossier des captures"));
        QCOMPARE(panel->labelText(QFileDialog::Accept), QStringLiteral("Choisir"));
        QCOMPARE(panel->fileMode(), QFileDialog::Directory);
        QVERIFY(panel->testOption(QFileDialog::ShowDirsOnly));
        // Read-only would take away the means of creating a new folder from within the panel.
        QVERIFY(!panel->testOption(QFileDialog::ReadOnly));
        QCOMPARE(panel->windowModality(), Qt::WindowModal);
        // Canonical paths resolve symbolic links, so two spellings of the same temporary folder
        // compare equal.
        QCOMPARE(QDir(panel->directory()).canonicalPath(),
                 QDir(window_->screenshotDirectory()).canonicalPath());
        auto* message = panel->findChild<QLabel*>(QStringLiteral("panelMessage"));
        QVERIFY(message && message->isVisible());
        QCOMPARE(message->text(),
                 QStringLiteral("Les prochaines captures seront enregistrées dans ce dossier."));

        panel->selectFile(chosen);
        // accept() is protected in QFileDialog, but as a slot it can be called by name. Within one
        // thread the call is direct, so the preference and the status are ready to check on the
        // next lines.
        QMetaObject::invokeMethod(panel, "accept");
        QCOMPARE(preferences().value(QStringLiteral("ZaderoviVA.ScreenshotDirectory")).toString(),
                 chosen);
        QCOMPARE(status(), QStringLiteral("Dossier choisi · Mes captures"));
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Recherche…"), 10000);

        // Cancelled: nothing changes.
        QTest::mouseClick(button("screenshotFolderButton"), Qt::LeftButton);
        // The lookup is repeated on each try, since the accepted panel may still be a hidden child
        // awaiting deletion. The loop ends with panel pointing at a visible one.
        QTRY_VERIFY((panel = window_->findChild<QFileDialog*>()) && panel->isVisible());
        panel->reject();
        QCOMPARE(preferences().value(QStringLiteral("ZaderoviVA.ScreenshotDirectory")).toString(),
                 chosen);
        QCOMPARE(status(), QStringLiteral("Recherche…"));
    }

    void fullScreenHidesTheBannerWhateverStartsIt()
    {
        QWidget* banner = part<QWidget>("sponsorBanner");
        QTest::mouseClick(button("fullscreenButton"), Qt::LeftButton);
        // The window manager grants full screen in its own time, so the state, the banner and the
        // preview's height are all waited for.
        QTRY_VERIFY(window_->windowState() & Qt::WindowFullScreen);
        QTRY_VERIFY(banner->isHidden());
        QTRY_COMPARE(preview()->height(), window_->centralWidget()->height());

        QTest::mouseClick(button("fullscreenButton"), Qt::LeftButton);
        QTRY_VERIFY(!(window_->windowState() & Qt::WindowFullScreen));
        QTRY_VERIFY(banner->isVisible());
        QCOMPARE(banner->height(), 52);
        // QRect::bottom() is top + height - 1. At the opening size that is 807 for a preview 808
        // high, so one is added to reach the banner's top at 808.
        QCOMPARE(preview()->geometry().bottom() + 1, banner->geometry().top());

        // The window manager's own control: the same effect.
        window_->setWindowState(Qt::WindowFullScreen);
        QTRY_VERIFY(banner->isHidden());
        window_->setWindowState(Qt::WindowNoState);
        QTRY_VERIFY(banner->isVisible());
    }

    void narrowWindowKeepsTheCardInside()
    {
        // The forty x's form a word with no place to break, followed by more text than three lines
        // can hold. The long device name applied next replaces it, so the measurements below are
        // of the busy card.
        window_->apply(MirrorState::failed(
            QString(40, u'x') + QStringLiteral(" une erreur très longue qui ne tient pas sur une "
                                               "ligne, ni sur deux, ni même sur trois lignes de "
                                               "texte dans une carte étroite comme celle-ci.")));
        window_->apply(MirrorState::deviceBusy(QStringLiteral("Un iPhone au nom vraiment très "
                                                              "long pour une fenêtre étroite")));
        window_->resize(320, 500);
        QTRY_COMPARE(window_->centralWidget()->width(), 320);
        const QRect cardRect = card()->geometry();
        QVERIFY(cardRect.left() >= 20);
        // right() is the last pixel inside, so below 300 in a window 320 wide leaves at least 20
        // pixels free, the same as on the left. The card can thus be 280 wide at most.
        QVERIFY(cardRect.right() < 300);
        auto* detail = onCard<LineLimitedLabel>("detailLabel");
        QVERIFY(detail->width() <= 340);
        // The lines are counted at the label's real width after the resize, as the wrapping
        // depends on it.
        QVERIFY(detail->visibleLines(detail->width()).size() <= 3);
        const QRect toolbar = part<QWidget>("toolbar")->geometry();
        QVERIFY(toolbar.left() >= 0 && toolbar.right() < 320);
    }
};

// The generated main() isolates the home folder and installs the fake devices before QApplication
// exists, so nothing reads the real environment first. The moc include that follows is needed
// because a class with Q_OBJECT is defined in this source file and not in a header.
ZV_TEST_MAIN_ISOLATED(TestMirrorWindow)
#include "tst_mirrorwindow.moc"
