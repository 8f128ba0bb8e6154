/*
 * Decides how a key press reaches the iPhone: as a typed character, as a HID event, or not at all,
 * with a reason to show.
 */
#include "devices/control-bridge/WdaKey.h"

WdaKey WdaKey::forUsage(HidUsage usage, const QList<int>& modifiers)
{
    WdaKey key;
    // Checked first, so a key with a modifier is refused even if it is supported alone. The kind
    // is already Refused by default.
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
    case HidUsage::Return:
        return typed(QStringLiteral("\n"));
    case HidUsage::Escape:
        return typed(QStringLiteral("\x1b"));
    case HidUsage::Backspace:
        return typed(QStringLiteral("\b"));
    case HidUsage::Tab:
        return typed(QStringLiteral("\t"));
    case HidUsage::Right: // no character carries the arrows
    case HidUsage::Left:
    case HidUsage::Down:
    case HidUsage::Up:
        key.kind = Kind::HidEvent;
        key.usage = int(usage);
        return key;
    }
    // Reached by a usage the switch does not list; the number is shown so that the key can be
    // identified.
    key.reason = QStringLiteral("La touche (usage HID %1) n’est pas prise en charge sur "
                                "l’iPhone.")
                     .arg(int(usage));
    return key;
}
