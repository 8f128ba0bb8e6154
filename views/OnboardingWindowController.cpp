#include "views/OnboardingWindowController.h"

#include "views/SemanticColor.h"
#include "views/StepView.h"
#include "views/SymbolImage.h"
#include "views/SystemFont.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The tutorial's only way out is its button: rejecting (Escape, a close request from the window
// manager) is refused.
class OnboardingDialog : public QDialog
{
public:
    using QDialog::QDialog;
    void reject() override {}
};

struct Step
{
    const char* symbol;
    const char* title;
    const char* detail;
};

const Step kSteps[] = {
    {"cable.connector", "1. Branche ton iPhone",
     "Utilise un câble USB, puis garde l’iPhone déverrouillé."},
    {"checkmark.shield.fill", "2. Accepte « Faire confiance »",
     "C’est l’autorisation qui permet au Mac de voir ton écran."},
    {"hand.tap.fill", "3. Clique comme avec ton doigt",
     "La souris touche l’iPhone. Le clavier du Mac écrit dessus."},
    {"camera.fill", "4. Garde une capture",
     "L’appareil photo enregistre dans Téléchargements. Le dossier permet de changer "
     "l’endroit."},
};

} // namespace

OnboardingWindowController::OnboardingWindowController(std::function<void()> onFinish,
                                                       QWidget* sheetParent)
    : onFinish_(std::move(onFinish))
{
    // Titled only: no close, minimise or maximise control.
    auto* window = new OnboardingDialog(sheetParent,
                                        Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    window->setObjectName(QStringLiteral("onboardingWindow"));
    window->setWindowTitle(QStringLiteral("Bienvenue dans ZaderoviVA"));
    if (sheetParent)
        window->setWindowModality(Qt::WindowModal);
    window->setAutoFillBackground(true);
    QPalette background = window->palette();
    background.setColor(QPalette::Window, SemanticColor::windowBackground(background));
    window->setPalette(background);
    window->resize(520, 500);
    window_ = window;
    buildInterface();
}

OnboardingWindowController::~OnboardingWindowController()
{
    // Deferred: the owner commonly lets go of the controller from inside `onFinish`, while the
    // button's click is still being delivered. The window may also be gone with its parent.
    if (window_) {
        window_->hide();
        window_->deleteLater();
    }
}

void OnboardingWindowController::buildInterface()
{
    QDialog* window = window_;
    if (!window)
        return;

    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(58, 58);
    icon->setPixmap(applicationIcon().pixmap(QSize(58, 58), window->devicePixelRatioF()));
    icon->setScaledContents(true);

    auto* title = new QLabel(QStringLiteral("Ton iPhone, directement sur le Mac"));
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    // One line: where the system font runs wide, the title steps down until it fits.
    const int contentWidth = 520 - 2 * 34;
    for (int size = 24; size >= 16; --size) {
        title->setFont(systemFont(size, QFont::Bold));
        if (title->fontMetrics().horizontalAdvance(title->text()) <= contentWidth)
            break;
    }

    auto* subtitle = new QLabel(QStringLiteral("Quatre choses simples à retenir :"));
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setWordWrap(true);
    subtitle->setFont(systemFont(13));
    subtitle->setAlignment(Qt::AlignCenter);
    QPalette subtitlePalette = subtitle->palette();
    subtitlePalette.setColor(QPalette::WindowText,
                             SemanticColor::secondaryLabel(window->palette()));
    subtitle->setPalette(subtitlePalette);

    auto* steps = new QWidget;
    steps->setObjectName(QStringLiteral("steps"));
    auto* stepsStack = new QVBoxLayout(steps);
    stepsStack->setContentsMargins(0, 0, 0, 0);
    stepsStack->setSpacing(10);
    for (const Step& step : kSteps) {
        stepsStack->addWidget(new StepView(QString::fromUtf8(step.symbol),
                                           QString::fromUtf8(step.title),
                                           QString::fromUtf8(step.detail)));
    }

    auto* button = new QPushButton(QStringLiteral("Afficher mon iPhone"));
    button->setObjectName(QStringLiteral("finishButton"));
    button->setFixedWidth(180);
    button->setMinimumHeight(30);
    // Return presses it.
    button->setDefault(true);
    button->setAutoDefault(true);
    QObject::connect(button, &QPushButton::clicked, this, &OnboardingWindowController::finish);

    auto* content = new QVBoxLayout(window);
    content->setContentsMargins(34, 24, 34, 24);
    content->setSpacing(14);
    content->addWidget(icon, 0, Qt::AlignHCenter);
    content->addWidget(title);
    content->addWidget(subtitle);
    content->addWidget(steps);
    content->addWidget(button, 0, Qt::AlignHCenter);

    // 520 wide; as tall as the content needs, and at least 500. Not resizable.
    content->activate();
    const int height = qMax(500, content->totalMinimumSize().height());
    window->setFixedSize(520, height);
    button->setFocus();
}

void OnboardingWindowController::finish()
{
    // A copy: the callback may destroy this controller, and with it `onFinish_`.
    const auto onFinish = onFinish_;
    if (onFinish)
        onFinish();
}
