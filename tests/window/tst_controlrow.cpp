// What the window shows for each control state, as a table: the pure row behind applyControl.
#include "window/ControlRow.h"

#include <QTest>

// Checks controlRow() as a function of two inputs, the control state and the optional name of the
// mirrored phone, with no window or bridge involved. rows_data() lists the cases with the complete
// row expected for each, and Qt Test runs rows() once per case to fetch them and compare field by
// field. The metatype declarations let the state, the row and the optional string be columns of
// that table. In an expected row, an empty optional stands for a text or symbol that has to be
// left as it is.
Q_DECLARE_METATYPE(ControlBridgeState)
Q_DECLARE_METATYPE(ControlRow)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestControlRow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rows_data()
    {
        QTest::addColumn<ControlBridgeState>("state");
        QTest::addColumn<std::optional<QString>>("mirrored");
        QTest::addColumn<ControlRow>("row");
        using Symbol = ControlRow::Symbol;
        // The two values of the second column: a phone on screen, whose name goes into the status
        // text, and no phone at all.
        const std::optional<QString> phone = QStringLiteral("iPhone de Léa");
        const std::optional<QString> nothing;

        // With control off, the toggle stays enabled, since it is the way to turn control on
        // again; only Home is disabled.
        QTest::newRow("stopped")
            << ControlBridgeState::stopped() << phone
            << ControlRow{.isControlEnabled = false,
                          .isHomeEnabled = false,
                          .isControlButtonEnabled = true,
                          .controlButtonSymbol = Symbol{"hand.tap", "Activer le contrôle"},
                          .controlButtonToolTip =
                              QStringLiteral("Activer le contrôle de l’iPhone avec la souris"),
                          .status = QStringLiteral("●  iPhone de Léa · Image seule"),
                          .takesFocus = false};
        // The one state with a phone in which the toggle is disabled, so a second click can't
        // interfere with a connection under way. Its empty tooltip means that the previous help
        // stays.
        QTest::newRow("connecting keeps the help text")
            << ControlBridgeState::connecting() << phone
            << ControlRow{.isControlEnabled = false,
                          .isHomeEnabled = false,
                          .isControlButtonEnabled = false,
                          .controlButtonSymbol = Symbol{"ellipsis", "Connexion du contrôle"},
                          .controlButtonToolTip = std::nullopt,
                          .status = QStringLiteral("●  iPhone de Léa · Contrôle…"),
                          .takesFocus = false};
        // The only case that asks for the keyboard focus, as typing is of use only once control is
        // active.
        QTest::newRow("ready takes the keyboard")
            << ControlBridgeState::ready() << phone
            << ControlRow{.isControlEnabled = true,
                          .isHomeEnabled = true,
                          .isControlButtonEnabled = true,
                          .controlButtonSymbol = Symbol{"hand.tap.fill", "Contrôle actif"},
                          .controlButtonToolTip =
                              QStringLiteral("Désactiver le contrôle de l’iPhone avec la souris"),
                          .status = QStringLiteral("●  iPhone de Léa · Contrôle actif"),
                          .takesFocus = true};
        // The bridge's message goes into the tooltip, followed by the invitation to click: "Hors
        // d’atteinte." becomes "Hors d’atteinte. Cliquez pour réessayer." The status keeps a fixed
        // text, whatever the message says.
        QTest::newRow("failed puts the message in the help")
            << ControlBridgeState::failed(QStringLiteral("Hors d’atteinte.")) << phone
            << ControlRow{.isControlEnabled = false,
                          .isHomeEnabled = false,
                          .isControlButtonEnabled = true,
                          .controlButtonSymbol =
                              Symbol{"exclamationmark.triangle", "Contrôle indisponible"},
                          .controlButtonToolTip =
                              QStringLiteral("Hors d’atteinte. Cliquez pour réessayer."),
                          .status =
                              QStringLiteral("●  iPhone de Léa · Déverrouillez puis réessayez"),
                          .takesFocus = false};
        // The "stopped" that follows a lost phone, or any late state: control off, buttons
        // disabled, texts and symbol left as the mirroring state set them.
        for (const ControlBridgeState& state :
             {ControlBridgeState::stopped(), ControlBridgeState::ready(),
              ControlBridgeState::failed(QStringLiteral("x"))})
            QTest::addRow("nothing mirrored, kind %d", int(state.kind))
                << state << nothing << ControlRow{};
    }
    void rows()
    {
        QFETCH(ControlBridgeState, state);
        QFETCH(std::optional<QString>, mirrored);
        QFETCH(ControlRow, row);
        const ControlRow actual = controlRow(state, mirrored);
        // Compared one field at a time, so that a failure names the field that differs.
        QCOMPARE(actual.isControlEnabled, row.isControlEnabled);
        QCOMPARE(actual.isHomeEnabled, row.isHomeEnabled);
        QCOMPARE(actual.isControlButtonEnabled, row.isControlButtonEnabled);
        // Must come before the comparisons of the symbol's members: QCOMPARE returns on a
        // mismatch, so the arrows below never reach into an empty optional.
        QCOMPARE(actual.controlButtonSymbol.has_value(), row.controlButtonSymbol.has_value());
        if (row.controlButtonSymbol) {
            QCOMPARE(actual.controlButtonSymbol->name, row.controlButtonSymbol->name);
            QCOMPARE(actual.controlButtonSymbol->description, row.controlButtonSymbol->description);
        }
        // Compares the optionals themselves, so an empty optional and an empty string count as
        // different.
        QCOMPARE(actual.controlButtonToolTip, row.controlButtonToolTip);
        QCOMPARE(actual.status, row.status);
        QCOMPARE(actual.takesFocus, row.takesFocus);
    }
};

// Runs without an application object, which these plain values don't need.
QTEST_APPLESS_MAIN(TestControlRow)
#include "tst_controlrow.moc"
