/*
 * Maps a control state and the mirrored device's name to the flags, symbol and texts for the
 * window. It is a pure function that stores nothing and touches no widget, so equal inputs give
 * equal rows and applying them is left to the caller.
 */
#include "window/ControlRow.h"

ControlRow controlRow(const ControlBridgeState& state,
                      const std::optional<QString>& mirroredDeviceName)
{
    // The default row already says this: its flags are false and its optionals empty.
    if (!mirroredDeviceName)
        return {};
    // Shared start of the status texts: a device named "iPad" reads "●  iPad · Contrôle actif"
    // when ready.
    const QString name = QStringLiteral("●  ") + *mirroredDeviceName;
    using Kind = ControlBridgeState::Kind;
    using Symbol = ControlRow::Symbol;
    switch (state.kind) {
    case Kind::Stopped:
        // The button stays enabled although control is off, because clicking it is how control
        // gets started.
        return {.isControlEnabled = false,
                .isHomeEnabled = false,
                .isControlButtonEnabled = true,
                .controlButtonSymbol =
                    Symbol{QStringLiteral("hand.tap"), QStringLiteral("Activer le contrôle")},
                .controlButtonToolTip =
                    QStringLiteral("Activer le contrôle de l’iPhone avec la souris"),
                .status = name + QStringLiteral(" · Image seule"),
                .takesFocus = false};
    case Kind::Connecting:
        // The button is disabled until the state moves on, and the empty tooltip leaves the
        // previous one in place.
        return {.isControlEnabled = false,
                .isHomeEnabled = false,
                .isControlButtonEnabled = false,
                .controlButtonSymbol =
                    Symbol{QStringLiteral("ellipsis"), QStringLiteral("Connexion du contrôle")},
                .controlButtonToolTip = std::nullopt,
                .status = name + QStringLiteral(" · Contrôle…"),
                .takesFocus = false};
    case Kind::Ready:
        return {.isControlEnabled = true,
                .isHomeEnabled = true,
                .isControlButtonEnabled = true,
                .controlButtonSymbol =
                    Symbol{QStringLiteral("hand.tap.fill"), QStringLiteral("Contrôle actif")},
                .controlButtonToolTip =
                    QStringLiteral("Désactiver le contrôle de l’iPhone avec la souris"),
                .status = name + QStringLiteral(" · Contrôle actif"),
                .takesFocus = true};
    // Leaves the switch for the return below, which also serves any value outside the enumerators.
    case Kind::Failed:
        break;
    }
    return {.isControlEnabled = false,
            .isHomeEnabled = false,
            .isControlButtonEnabled = true,
            .controlButtonSymbol = Symbol{QStringLiteral("exclamationmark.triangle"),
                                          QStringLiteral("Contrôle indisponible")},
            .controlButtonToolTip = state.message + QStringLiteral(" Cliquez pour réessayer."),
            .status = name + QStringLiteral(" · Déverrouillez puis réessayez"),
            .takesFocus = false};
}
