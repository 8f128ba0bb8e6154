#include "window/ControlRow.h"

ControlRow controlRow(const ControlBridgeState& state,
                      const std::optional<QString>& mirroredDeviceName)
{
    if (!mirroredDeviceName)
        return {};
    const QString name = QStringLiteral("●  ") + *mirroredDeviceName;
    using Kind = ControlBridgeState::Kind;
    switch (state.kind) {
    case Kind::Stopped:
        return {
            false,
            false,
            true,
            ControlRow::Symbol{QStringLiteral("hand.tap"), QStringLiteral("Activer le contrôle")},
            QStringLiteral("Activer le contrôle de l’iPhone avec la souris"),
            name + QStringLiteral(" · Image seule"),
            false};
    case Kind::Connecting:
        return {
            false,
            false,
            false,
            ControlRow::Symbol{QStringLiteral("ellipsis"), QStringLiteral("Connexion du contrôle")},
            std::nullopt,
            name + QStringLiteral(" · Contrôle…"),
            false};
    case Kind::Ready:
        return {
            true,
            true,
            true,
            ControlRow::Symbol{QStringLiteral("hand.tap.fill"), QStringLiteral("Contrôle actif")},
            QStringLiteral("Désactiver le contrôle de l’iPhone avec la souris"),
            name + QStringLiteral(" · Contrôle actif"),
            true};
    case Kind::Failed:
        break;
    }
    return {false,
            false,
            true,
            ControlRow::Symbol{QStringLiteral("exclamationmark.triangle"),
                               QStringLiteral("Contrôle indisponible")},
            state.message + QStringLiteral(" Cliquez pour réessayer."),
            name + QStringLiteral(" · Déverrouillez puis réessayez"),
            false};
}
