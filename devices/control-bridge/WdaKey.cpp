#include "devices/control-bridge/WdaKey.h"

WdaKey WdaKey::forUsage(int usage, const QJsonArray& modifiers)
{
    WdaKey key;
    if (!modifiers.isEmpty()) {
        key.reason = QStringLiteral("Les touches de modification ne sont pas prises en charge "
                                    "sur l’iPhone.");
        return key;
    }
    const auto typed = [&](QString text) {
        key.kind = Kind::Typed;
        key.text = std::move(text);
        return key;
    };
    switch (usage) {
    case 0x28: // Return
        return typed(QStringLiteral("\n"));
    case 0x29: // Escape
        return typed(QStringLiteral("\x1b"));
    case 0x2A: // Backspace
        return typed(QStringLiteral("\b"));
    case 0x2B: // Tab
        return typed(QStringLiteral("\t"));
    case 0x4F: // Right, Left, Down, Up: no character carries them
    case 0x50:
    case 0x51:
    case 0x52:
        key.kind = Kind::HidEvent;
        key.usage = usage;
        return key;
    default:
        key.reason = QStringLiteral("La touche (usage HID %1) n’est pas prise en charge sur "
                                    "l’iPhone.")
                         .arg(usage);
        return key;
    }
}
