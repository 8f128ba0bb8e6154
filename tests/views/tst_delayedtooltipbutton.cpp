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
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    QEnterEvent enter(local, widget->mapTo(widget->window(), local), widget->mapToGlobal(local));
    QCoreApplication::sendEvent(widget, &enter);
}

void pointerLeaves(QWidget* widget)
{
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &leave);
}

QString bubbleText(QWidget* bubble)
{
    return bubble ? bubble->accessibleName() : QString();
}

// Long enough for a test to act before it runs out, short enough to keep the tests quick.
constexpr auto kDelay = 150ms;
// Waits long enough for a bubble that was wrongly scheduled to have opened.
void waitPastDelay()
{
    QTest::qWait(int(kDelay.count()) * 4);
}

} // namespace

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
    QWidget* m_window = nullptr;
    DelayedTooltipButton* m_button = nullptr;
    QPushButton* m_other = nullptr;
};

void DelayedTooltipButtonTest::init()
{
    m_window = new QWidget;
    auto* layout = new QVBoxLayout(m_window);
    m_button = new DelayedTooltipButton;
    m_button->setText(QStringLiteral("Capture"));
    m_button->setHelpBubbleDelay(kDelay);
    m_button->setDelayedToolTip(QStringLiteral("Enregistrer une capture"));
    m_other = new QPushButton(QStringLiteral("Autre"));
    layout->addWidget(m_button);
    layout->addWidget(m_other);
    m_window->resize(300, 200);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

void DelayedTooltipButtonTest::cleanup()
{
    delete m_window;
    m_window = nullptr;
}

void DelayedTooltipButtonTest::opensAfterTheDelayWhileThePointerStays()
{
    QCOMPARE(m_button->helpBubbleDelay(), kDelay);
    QCOMPARE(DelayedTooltipButton().helpBubbleDelay(), 3000ms);
    pointerEnters(m_button);
    QVERIFY(!m_button->helpBubble());
    QTRY_VERIFY(m_button->helpBubble());
    QCOMPARE(bubbleText(m_button->helpBubble()), QStringLiteral("Enregistrer une capture"));
    QVERIFY(m_button->helpBubble()->isWindow());
}

void DelayedTooltipButtonTest::leavingBeforeTheDelayShowsNothing()
{
    pointerEnters(m_button);
    pointerLeaves(m_button);
    waitPastDelay();
    QVERIFY(!m_button->helpBubble());
}

void DelayedTooltipButtonTest::leavingClosesTheBubble()
{
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    QPointer<QWidget> bubble = m_button->helpBubble();
    pointerLeaves(m_button);
    QVERIFY(!m_button->helpBubble());
    QTRY_VERIFY(!bubble); // and it is gone, not just hidden
}

void DelayedTooltipButtonTest::clickCancelsUntilThePointerComesBackIn()
{
    QSignalSpy clicked(m_button, &QPushButton::clicked);
    pointerEnters(m_button);
    QTest::mouseClick(m_button, Qt::LeftButton);
    QCOMPARE(clicked.size(), 1); // still an ordinary button
    waitPastDelay();
    QVERIFY(!m_button->helpBubble());

    // Moving on the button does not bring it back; leaving and entering again does.
    QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), m_button->mapToGlobal(QPointF(5, 5)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_button, &move);
    waitPastDelay();
    QVERIFY(!m_button->helpBubble());
    pointerLeaves(m_button);
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
}

void DelayedTooltipButtonTest::clickClosesAnOpenBubble()
{
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    QTest::mousePress(m_button, Qt::LeftButton);
    QVERIFY(!m_button->helpBubble());
    QTest::mouseRelease(m_button, Qt::LeftButton);
}

void DelayedTooltipButtonTest::disabledButtonShowsItsBubble()
{
    m_button->setEnabled(false);
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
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
    m_button->setDelayedToolTip(text);
    QCOMPARE(m_button->delayedToolTip(), text);
    pointerEnters(m_button);
    waitPastDelay();
    QVERIFY(!m_button->helpBubble());
}

void DelayedTooltipButtonTest::helpTextIsTheAccessibleDescriptionNeverTheToolTip()
{
    QCOMPARE(m_button->accessibleDescription(), QStringLiteral("Enregistrer une capture"));
    QVERIFY(m_button->toolTip().isEmpty());
    m_button->setDelayedToolTip(std::nullopt);
    QVERIFY(m_button->accessibleDescription().isEmpty());
    QVERIFY(m_button->toolTip().isEmpty());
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
    QCOMPARE(textWidth > 230, wraps);
    const QSize size = DelayedTooltipButton::helpBubbleSize(text);

    QVERIFY(size.height() >= 32);
    if (wraps) {
        QCOMPARE(size.width(), 254);
        QVERIFY(size.height() >= 2 * metrics.lineSpacing() + 16 - 1);
    } else if (std::ceil(textWidth) <= 96) {
        QCOMPARE(size.width(), 120);
    } else {
        QCOMPARE(size.width(), int(std::ceil(textWidth)) + 24);
        QVERIFY(size.height() < 2 * metrics.lineSpacing() + 16);
    }

    // The shown bubble has that size below its arrow.
    m_button->setDelayedToolTip(text);
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    QCOMPARE(m_button->helpBubble()->width(), size.width());
    QVERIFY(m_button->helpBubble()->height() > size.height());
    QVERIFY(m_button->helpBubble()->height() < size.height() + 12);
}

void DelayedTooltipButtonTest::bubbleSitsUnderTheButton()
{
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    const QRect bubble = m_button->helpBubble()->geometry();
    const QRect button(m_button->mapToGlobal(QPoint(0, 0)), m_button->size());
    QVERIFY(bubble.top() >= button.bottom());
    QVERIFY(bubble.top() <= button.bottom() + 6);
    QVERIFY(qAbs(bubble.center().x() - button.center().x()) <= 1);
}

void DelayedTooltipButtonTest::changingTheTextWhileOpenReopensWithTheNewText()
{
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    m_button->setDelayedToolTip(QStringLiteral("Désactiver le contrôle"));
    QVERIFY(!m_button->helpBubble());
    QTRY_VERIFY(m_button->helpBubble());
    QCOMPARE(bubbleText(m_button->helpBubble()), QStringLiteral("Désactiver le contrôle"));
}

void DelayedTooltipButtonTest::changingTheTextWhileWaitingShowsTheNewText()
{
    pointerEnters(m_button);
    m_button->setDelayedToolTip(QStringLiteral("Nouveau texte"));
    QTRY_VERIFY(m_button->helpBubble());
    QCOMPARE(bubbleText(m_button->helpBubble()), QStringLiteral("Nouveau texte"));
}

void DelayedTooltipButtonTest::hidingTheWindowClosesTheBubble()
{
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    m_window->hide();
    QVERIFY(!m_button->helpBubble());
}

void DelayedTooltipButtonTest::leavingTheWindowClosesTheBubbleAndCancelsTheTimer()
{
    // Open: removed from its window, the bubble closes.
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    m_button->setParent(nullptr);
    QVERIFY(!m_button->helpBubble());

    // Pending: put back, pointer in, removed again before the delay: nothing opens.
    m_window->layout()->addWidget(m_button);
    QTRY_VERIFY(m_button->isVisible());
    pointerEnters(m_button);
    m_button->setParent(nullptr);
    waitPastDelay();
    QVERIFY(!m_button->helpBubble());
    delete m_button;
}

void DelayedTooltipButtonTest::clickElsewhereInTheWindowClosesTheBubble()
{
    pointerEnters(m_button);
    QTRY_VERIFY(m_button->helpBubble());
    QTest::mouseClick(m_other, Qt::LeftButton);
    QVERIFY(!m_button->helpBubble());
}

void DelayedTooltipButtonTest::destroyingTheButtonWhileWaitingIsHarmless()
{
    pointerEnters(m_button);
    delete m_button;
    waitPastDelay(); // the pending timer died with the button

    auto* another = new DelayedTooltipButton(m_window);
    another->setHelpBubbleDelay(kDelay);
    another->setDelayedToolTip(QStringLiteral("Texte"));
    another->show();
    pointerEnters(another);
    QTRY_VERIFY(another->helpBubble());
    QPointer<QWidget> bubble = another->helpBubble();
    delete another;
    QTRY_VERIFY(!bubble);
}

QTEST_MAIN(DelayedTooltipButtonTest)
#include "tst_delayedtooltipbutton.moc"
