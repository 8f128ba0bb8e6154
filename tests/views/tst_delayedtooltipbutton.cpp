/*
 * Checks when a button's delayed help bubble opens, what it shows, how large it is and where it
 * sits, and what closes it or stops it from opening. Each test works on a fresh window with the
 * button under test and a plain one beside it. Enter and leave events are sent straight to the
 * button, so the real cursor plays no part. The event loop then runs so that the delay can pass,
 * and the test looks at the bubble. Closing is mostly checked right after the action, without
 * waiting, so it must happen within the call itself.
 */
#include "views/DelayedTooltipButton.h"

#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace {

// The pointer's arrival and departure, as the platform reports them to the button.
void pointerEnters(QWidget* widget)
{
    // The centre of the widget is given in local, window and screen coordinates, the three
    // positions that a QEnterEvent carries.
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QEnterEvent enter(local, widget->mapTo(widget->window(), local), widget->mapToGlobal(local));
    // sendEvent delivers before it returns, so the button has handled the arrival when this helper
    // ends.
    QCoreApplication::sendEvent(widget, &enter);
}

void pointerLeaves(QWidget* widget)
{
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &leave);
}

// A missing bubble gives an empty string, so a comparison fails with readable text instead of
// dereferencing null.
QString bubbleText(QWidget* bubble)
{
    return bubble ? bubble->accessibleName() : QString();
}

// Long enough for a test to act before it runs out, short enough to keep the tests quick.
constexpr auto kDelay = 150ms;
// Waits long enough for a bubble that was wrongly scheduled to have opened.
void waitPastDelay()
{
    // 150 ms times 4 is 600 ms. qWait keeps the event loop running, so a timer left pending does
    // fire during the wait.
    QTest::qWait(int(kDelay.count()) * 4);
}

} // namespace

// Qt Test calls init() and cleanup() around each test function, and around each row of the
// data-driven ones, so no state passes from one to the next.
class DelayedTooltipButtonTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void opensAfterTheDelayWhileThePointerStays();
    void leavingBeforeTheDelayShowsNothing();
    void leavingClosesTheBubble();
    void clickCancelsUntilThePointerComesBackIn();
    void clickClosesAnOpenBubble();
    void disabledButtonShowsItsBubble();
    // The _data suffix ties this to the function of the same name, which then runs once per row.
    void absentOrEmptyTextNeverOpens_data();
    void absentOrEmptyTextNeverOpens();
    void helpTextIsTheAccessibleDescriptionNeverTheToolTip();
    void bubbleSize_data();
    void bubbleSize();
    void bubbleSitsUnderTheButton();
    void changingTheTextWhileOpenReopensWithTheNewText();
    void changingTheTextWhileWaitingShowsTheNewText();
    void hidingTheWindowClosesTheBubble();
    void leavingTheWindowClosesTheBubbleAndCancelsTheTimer();
    void clickElsewhereInTheWindowClosesTheBubble();
    void destroyingTheButtonWhileWaitingIsHarmless();

private:
    // window_ owns both buttons through its layout. A test that takes button_ out of the window
    // must delete it itself.
    QWidget* window_ = nullptr;
    DelayedTooltipButton* button_ = nullptr;
    QPushButton* other_ = nullptr;
};

void DelayedTooltipButtonTest::init()
{
    window_ = new QWidget;
    auto* layout = new QVBoxLayout(window_);
    button_ = new DelayedTooltipButton;
    button_->setText(QStringLiteral("Capture"));
    button_->setHelpBubbleDelay(kDelay);
    button_->setDelayedToolTip(QStringLiteral("Enregistrer une capture"));
    other_ = new QPushButton(QStringLiteral("Autre"));
    layout->addWidget(button_);
    layout->addWidget(other_);
    window_->resize(300, 200);
    window_->show();
    // The window must really be on screen first, as the tests compare screen positions and
    // visibility.
    QVERIFY(QTest::qWaitForWindowExposed(window_));
}

void DelayedTooltipButtonTest::cleanup()
{
    // This also deletes the buttons still inside. One that a test has already deleted has left its
    // parent, so it is not deleted twice.
    delete window_;
    window_ = nullptr;
}

void DelayedTooltipButtonTest::opensAfterTheDelayWhileThePointerStays()
{
    QCOMPARE(button_->helpBubbleDelay(), kDelay);
    // A button that init() has not touched shows the default delay.
    QCOMPARE(DelayedTooltipButton().helpBubbleDelay(), 3000ms);
    pointerEnters(button_);
    // No event loop has run since the pointer entered, so even a very short timer could not have
    // fired yet.
    QVERIFY(!button_->helpBubble());
    QTRY_VERIFY(button_->helpBubble());
    QCOMPARE(bubbleText(button_->helpBubble()), QStringLiteral("Enregistrer une capture"));
    QVERIFY(button_->helpBubble()->isWindow());
}

void DelayedTooltipButtonTest::leavingBeforeTheDelayShowsNothing()
{
    pointerEnters(button_);
    pointerLeaves(button_);
    waitPastDelay();
    QVERIFY(!button_->helpBubble());
}

void DelayedTooltipButtonTest::leavingClosesTheBubble()
{
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    // QPointer turns null when its object is destroyed, which tells a deleted bubble from a hidden
    // one.
    QPointer<QWidget> bubble = button_->helpBubble();
    pointerLeaves(button_);
    QVERIFY(!button_->helpBubble());
    QTRY_VERIFY(!bubble); // and it is gone, not just hidden
}

void DelayedTooltipButtonTest::clickCancelsUntilThePointerComesBackIn()
{
    QSignalSpy clicked(button_, &QPushButton::clicked);
    pointerEnters(button_);
    QTest::mouseClick(button_, Qt::LeftButton);
    QCOMPARE(clicked.size(), 1); // still an ordinary button
    waitPastDelay();
    QVERIFY(!button_->helpBubble());

    // Moving on the button does not bring it back; leaving and entering again does.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), button_->mapToGlobal(QPointF(5, 5)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(button_, &move);
    waitPastDelay();
    QVERIFY(!button_->helpBubble());
    pointerLeaves(button_);
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
}

void DelayedTooltipButtonTest::clickClosesAnOpenBubble()
{
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    // Only a press, without the release, so the bubble has to close before any click is complete.
    QTest::mousePress(button_, Qt::LeftButton);
    QVERIFY(!button_->helpBubble());
    QTest::mouseRelease(button_, Qt::LeftButton);
}

void DelayedTooltipButtonTest::disabledButtonShowsItsBubble()
{
    button_->setEnabled(false);
    // Qt withholds mouse presses from a disabled widget but still delivers enter events.
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
}

void DelayedTooltipButtonTest::absentOrEmptyTextNeverOpens_data()
{
    QTest::addColumn<std::optional<QString>>("text");
    QTest::newRow("absent") << std::optional<QString>();
    QTest::newRow("empty") << std::optional<QString>(QString());
}

void DelayedTooltipButtonTest::absentOrEmptyTextNeverOpens()
{
    QFETCH(std::optional<QString>, text);
    button_->setDelayedToolTip(text);
    // The optional is compared whole: an absent text must not come back as an empty one, or the
    // reverse.
    QCOMPARE(button_->delayedToolTip(), text);
    pointerEnters(button_);
    waitPastDelay();
    QVERIFY(!button_->helpBubble());
}

void DelayedTooltipButtonTest::helpTextIsTheAccessibleDescriptionNeverTheToolTip()
{
    QCOMPARE(button_->accessibleDescription(), QStringLiteral("Enregistrer une capture"));
    QVERIFY(button_->toolTip().isEmpty());
    button_->setDelayedToolTip(std::nullopt);
    QVERIFY(button_->accessibleDescription().isEmpty());
    QVERIFY(button_->toolTip().isEmpty());
}

void DelayedTooltipButtonTest::bubbleSize_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wraps");
    QTest::newRow("short") << QStringLiteral("Plein écran") << false;
    QTest::newRow("one line") << QStringLiteral("Choisir le dossier des captures") << false;
    QTest::newRow("long")
        << QStringLiteral("Afficher l’écran d’accueil de l’iPhone, puis revenir à l’image en "
                          "direct sans rien perdre")
        << true;
    QTest::newRow("one long word")
        << QStringLiteral("/home/léa/Images/Captures/ZaderoviVA/2024") << true;
}

void DelayedTooltipButtonTest::bubbleSize()
{
    QFETCH(QString, text);
    QFETCH(bool, wraps);
    const QFontMetricsF metrics(DelayedTooltipButton::helpBubbleFont());
    const qreal textWidth = metrics.horizontalAdvance(text);
    // The expected wrapping is written by hand in each row. This checks it against the real font,
    // so a font that moves a text across the 230 limit fails here first.
    QCOMPARE(textWidth > 230, wraps);
    const QSize size = DelayedTooltipButton::helpBubbleSize(text);

    QVERIFY(size.height() >= 32);
    if (wraps) {
        // 230 of text plus 24 of margins.
        QCOMPARE(size.width(), 254);
        // With a line spacing of 15, two lines need at least 2 × 15 + 16 - 1 = 45; the 1 is slack
        // for rounding.
        QVERIFY(size.height() >= 2 * metrics.lineSpacing() + 16 - 1);
    } else if (std::ceil(textWidth) <= 96) {
        // 96 + 24 = 120 is the minimum width: a text 80 wide still gets 120.
        QCOMPARE(size.width(), 120);
    } else {
        // Between the limits the width follows the text, rounded up: 150.3 gives 151 + 24 = 175.
        QCOMPARE(size.width(), int(std::ceil(textWidth)) + 24);
        QVERIFY(size.height() < 2 * metrics.lineSpacing() + 16);
    }

    // The shown bubble has that size below its arrow.
    button_->setDelayedToolTip(text);
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    QCOMPARE(button_->helpBubble()->width(), size.width());
    QVERIFY(button_->helpBubble()->height() > size.height());
    // The arrow may add from 1 to 11 pixels: a size 32 high allows 33 to 43.
    QVERIFY(button_->helpBubble()->height() < size.height() + 12);
}

void DelayedTooltipButtonTest::bubbleSitsUnderTheButton()
{
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    const QRect bubble = button_->helpBubble()->geometry();
    const QRect button(button_->mapToGlobal(QPoint(0, 0)), button_->size());
    // QRect::bottom() is the last row inside the button. For a button at 100 with height 30 it is
    // 129, so the bubble may start from 129 to 135.
    QVERIFY(bubble.top() >= button.bottom());
    QVERIFY(bubble.top() <= button.bottom() + 6);
    // Centres are whole pixels, so an odd and an even width can differ by one.
    QVERIFY(qAbs(bubble.center().x() - button.center().x()) <= 1);
}

void DelayedTooltipButtonTest::changingTheTextWhileOpenReopensWithTheNewText()
{
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    button_->setDelayedToolTip(QStringLiteral("Désactiver le contrôle"));
    QVERIFY(!button_->helpBubble());
    // No second enter event is sent: the pointer already inside is enough to reopen the bubble.
    QTRY_VERIFY(button_->helpBubble());
    QCOMPARE(bubbleText(button_->helpBubble()), QStringLiteral("Désactiver le contrôle"));
}

void DelayedTooltipButtonTest::changingTheTextWhileWaitingShowsTheNewText()
{
    pointerEnters(button_);
    button_->setDelayedToolTip(QStringLiteral("Nouveau texte"));
    QTRY_VERIFY(button_->helpBubble());
    QCOMPARE(bubbleText(button_->helpBubble()), QStringLiteral("Nouveau texte"));
}

void DelayedTooltipButtonTest::hidingTheWindowClosesTheBubble()
{
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    window_->hide();
    QVERIFY(!button_->helpBubble());
}

void DelayedTooltipButtonTest::leavingTheWindowClosesTheBubbleAndCancelsTheTimer()
{
    // Open: removed from its window, the bubble closes.
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    // Without a parent the button becomes a hidden top-level widget that the window no longer
    // owns.
    button_->setParent(nullptr);
    QVERIFY(!button_->helpBubble());

    // Pending: put back, pointer in, removed again before the delay: nothing opens.
    window_->layout()->addWidget(button_);
    // A layout in a visible window shows an added widget through a queued call, so the event loop
    // must run first.
    QTRY_VERIFY(button_->isVisible());
    pointerEnters(button_);
    button_->setParent(nullptr);
    waitPastDelay();
    QVERIFY(!button_->helpBubble());
    // The button is outside the window here, so cleanup() would not delete it.
    delete button_;
}

void DelayedTooltipButtonTest::clickElsewhereInTheWindowClosesTheBubble()
{
    pointerEnters(button_);
    QTRY_VERIFY(button_->helpBubble());
    // The click goes to the other button, and button_ gets no leave event.
    QTest::mouseClick(other_, Qt::LeftButton);
    QVERIFY(!button_->helpBubble());
}

void DelayedTooltipButtonTest::destroyingTheButtonWhileWaitingIsHarmless()
{
    pointerEnters(button_);
    delete button_;
    waitPastDelay(); // the pending timer died with the button

    auto* another = new DelayedTooltipButton(window_);
    another->setHelpBubbleDelay(kDelay);
    another->setDelayedToolTip(QStringLiteral("Texte"));
    // A child added to a window that is already visible stays hidden until shown.
    another->show();
    pointerEnters(another);
    QTRY_VERIFY(another->helpBubble());
    QPointer<QWidget> bubble = another->helpBubble();
    delete another;
    // The bubble must not outlive its button, though it may be deleted a little later by the event
    // loop.
    QTRY_VERIFY(!bubble);
}

QTEST_MAIN(DelayedTooltipButtonTest)
#include "tst_delayedtooltipbutton.moc"
