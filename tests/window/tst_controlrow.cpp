// What the window shows for each control state, as a table: the pure row behind applyControl.
#include "window/ControlRow.h"

#include <QTest>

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
        const std::optional<QString> phone = QStringLiteral("iPhone de Léa");
        const std::optional<QString> nothing;

        QTest::newRow("stopped")
            << ControlBridgeState::stopped() << phone
            << ControlRow{false,
                          false,
                          true,
                          Symbol{"hand.tap", "Activer le contrôle"},
                          QStringLiteral("Activer le contrôle de l’iPhone avec la souris"),
                          QStringLiteral("●  iPhone de Léa · Image seule"),
                          false};
        QTest::newRow("connecting keeps the help text")
            << ControlBridgeState::connecting() << phone
            << ControlRow{false,        false,
                          false,        Symbol{"ellipsis", "Connexion du contrôle"},
                          std::nullopt, QStringLiteral("●  iPhone de Léa · Contrôle…"),
                          false};
        QTest::newRow("ready takes the keyboard")
            << ControlBridgeState::ready() << phone
            << ControlRow{true,
                          true,
                          true,
                          Symbol{"hand.tap.fill", "Contrôle actif"},
                          QStringLiteral("Désactiver le contrôle de l’iPhone avec la souris"),
                          QStringLiteral("●  iPhone de Léa · Contrôle actif"),
                          true};
        QTest::newRow("failed puts the message in the help")
            << ControlBridgeState::failed(QStringLiteral("Hors d’atteinte.")) << phone
            << ControlRow{false,
                          false,
                          true,
                          Symbol{"exclamationmark.triangle", "Contrôle indisponible"},
                          QStringLiteral("Hors d’atteinte. Cliquez pour réessayer."),
                          QStringLiteral("●  iPhone de Léa · Déverrouillez puis réessayez"),
                          false};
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
        QCOMPARE(actual.isControlEnabled, row.isControlEnabled);
        QCOMPARE(actual.isHomeEnabled, row.isHomeEnabled);
        QCOMPARE(actual.isControlButtonEnabled, row.isControlButtonEnabled);
        QCOMPARE(actual.controlButtonSymbol.has_value(), row.controlButtonSymbol.has_value());
        if (row.controlButtonSymbol) {
            QCOMPARE(actual.controlButtonSymbol->name, row.controlButtonSymbol->name);
            QCOMPARE(actual.controlButtonSymbol->description, row.controlButtonSymbol->description);
        }
        QCOMPARE(actual.controlButtonToolTip, row.controlButtonToolTip);
        QCOMPARE(actual.status, row.status);
        QCOMPARE(actual.takesFocus, row.takesFocus);
    }
};

QTEST_APPLESS_MAIN(TestControlRow)
#include "tst_controlrow.moc"
