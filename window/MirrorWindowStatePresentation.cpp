// How the window shows the mirroring state and the control state.
#include "capture/CaptureCoordinator.h"
#include "control/ControlBridge.h"
#include "views/DelayedTooltipButton.h"
#include "views/SymbolImage.h"
#include "views/TranslucentPanel.h"
#include "window/ControlRow.h"
#include "window/LineLimitedLabel.h"
#include "window/MirrorWindowController.h"
#include "window/PreviewView.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace {

const QString kMirroringPrefix = QStringLiteral("●  ");

// Each return in cardRow sets every field, so no text of the previous state stays on screen. Left
// out, isRetryVisible would be false and hide the button.
struct CardRow
{
    QString status;
    QString title;
    QString detail;
    QString symbol;
    QString description;
    bool isRetryVisible;
};

// The role of state.text changes with the kind: a device name inside the title for Connecting and
// DeviceBusy, the whole detail for Failed, unused otherwise.
CardRow cardRow(const MirrorState& state)
{
    using Kind = MirrorState::Kind;
    // Without a default label, a compiler that checks enum switches can report a kind that has no
    // case; such a kind would show the Searching texts.
    switch (state.kind) {
    case Kind::Connecting:
        return {.status = QStringLiteral("Connexion…"),
                .title = QStringLiteral("Connexion à ") + state.text + u'…',
                .detail = QStringLiteral("Gardez l’iPhone déverrouillé quelques secondes."),
                .symbol = QStringLiteral("cable.connector"),
                .description = QStringLiteral("Connexion"),
                .isRetryVisible = false};
    case Kind::DeviceBusy:
        return {.status = QStringLiteral("iPhone occupé"),
                .title = state.text + QStringLiteral(" est déjà utilisé"),
                .detail =
                    QStringLiteral("Fermez QuickTime, OBS ou toute autre app qui utilise l’iPhone, "
                                   "puis réessayez."),
                .symbol = QStringLiteral("exclamationmark.triangle"),
                .description = QStringLiteral("Appareil occupé"),
                .isRetryVisible = true};
    case Kind::Failed:
        return {.status = QStringLiteral("Connexion impossible"),
                .title = QStringLiteral("Impossible d’afficher l’écran"),
                .detail = state.text,
                .symbol = QStringLiteral("exclamationmark.triangle"),
                .description = QStringLiteral("Erreur"),
                .isRetryVisible = true};
    case Kind::PermissionDenied:
        return {.status = QStringLiteral("Accès requis"),
                .title = QStringLiteral("Autorisez l’accès caméra"),
                .detail = QStringLiteral(
                    "Ouvrez Réglages Système › Confidentialité et sécurité › Caméra, "
                    "puis activez ZaderoviVA."),
                .symbol = QStringLiteral("lock.trianglebadge.exclamationmark"),
                .description = QStringLiteral("Accès refusé"),
                .isRetryVisible = true};
    case Kind::Searching:
    case Kind::Mirroring: // not shown on the card
        break;
    }
    return {.status = QStringLiteral("Recherche…"),
            .title = QStringLiteral("Connectez votre iPhone"),
            .detail = QStringLiteral(
                "Branchez-le en USB, déverrouillez-le puis touchez « Faire confiance »."),
            .symbol = QStringLiteral("iphone.gen3"),
            .description = QStringLiteral("iPhone"),
            .isRetryVisible = true};
}

} // namespace

void MirrorWindowController::installStateCallbacks()
{
    // The QPointer becomes null once the window is destroyed, so a late call does nothing. Both
    // handlers change widgets, so they must run on the GUI thread.
    QPointer<MirrorWindowController> self(this);
    coordinator_->setOnStateChange([self](const MirrorState& state) {
        if (self)
            self->apply(state);
    });
    controlBridge_->setOnStateChange([self](const ControlBridgeState& state) {
        if (self)
            self->applyControl(state);
    });
}

// Also records the text that showTransientStatus brings back. A message on screen is replaced at
// once: if the state changes 1 s after it, the message's timer at 2.5 s merely sets the current
// state text again.
void MirrorWindowController::setStatusText(const QString& text)
{
    stateStatusText_ = text;
    statusPill_->setText(text);
    layoutContent();
}

void MirrorWindowController::setCardSymbol(const QString& name, const QString& description)
{
    symbolView_->setPixmap(
        symbolPixmap(name, 46, Qt::white, devicePixelRatioF(), SymbolWeight::Light));
    symbolView_->setAccessibleName(description);
}

void MirrorWindowController::setControlButtonSymbol(const QString& name, const QString& description)
{
    controlButton_->setIcon(symbolIcon(name, 14, Qt::white));
    controlButton_->setAccessibleName(description);
}

// Mirroring hides the card and starts control; the other kinds stop control and fill the card. The
// device name is set or reset before the bridge starts or stops, because applyControl reads it if
// the bridge reports a state during that call.
void MirrorWindowController::apply(const MirrorState& state)
{
    if (state.kind == MirrorState::Kind::Mirroring) {
        mirroredDeviceName_ = state.text;
        stateCard_->setHidden(true);
        setStatusText(kMirroringPrefix + state.text + QStringLiteral(" · Contrôle…"));
        controlButton_->setEnabled(true);
        controlBridge_->start(controlTarget());
        return;
    }

    mirroredDeviceName_.reset();
    controlBridge_->stop();
    // The session has stopped: no picture of a phone that is gone behind the card.
    previewView_->clearFrame();
    stateCard_->setHidden(false);
    const CardRow row = cardRow(state);
    // Written directly, since setStatusText would lay out the window while the card still holds
    // the old texts. Coming after stop(), it also replaces a status reported while stopping.
    stateStatusText_ = row.status;
    statusPill_->setText(row.status);
    titleLabel_->setText(row.title);
    detailLabel_->setText(row.detail);
    setCardSymbol(row.symbol, row.description);
    retryButton_->setVisible(row.isRetryVisible);
    layoutContent();
}

// With no mirrored device, the device fields keep their defaults and only wdaUrl is filled in.
ControlTarget MirrorWindowController::controlTarget() const
{
    ControlTarget target;
    if (const auto& device = coordinator_->mirroredDevice()) {
        target.deviceId = device->id;
        target.deviceName = device->name;
        target.deviceKind = device->kind;
    }
    target.wdaUrl = configuredWdaUrl();
    return target;
}

// The three enabled flags are applied at each call, but an empty optional leaves the symbol,
// tooltip or status as it was. The status is compared with the text on screen, so a differing
// transient message gives way to it.
void MirrorWindowController::applyControl(const ControlBridgeState& state)
{
    const ControlRow row = controlRow(state, mirroredDeviceName_);
    previewView_->setControlEnabled(row.isControlEnabled);
    homeButton_->setEnabled(row.isHomeEnabled);
    controlButton_->setEnabled(row.isControlButtonEnabled);
    if (row.controlButtonSymbol)
        setControlButtonSymbol(row.controlButtonSymbol->name, row.controlButtonSymbol->description);
    if (row.controlButtonToolTip)
        controlButton_->setDelayedToolTip(*row.controlButtonToolTip);
    // A burst of equal states lays the window out once.
    if (row.status && statusPill_->text() != *row.status)
        setStatusText(*row.status);
    // Comes after setControlEnabled, so with control on, keys reach the phone without a first
    // click on the picture.
    if (row.takesFocus)
        previewView_->setFocus(Qt::OtherFocusReason);
}
