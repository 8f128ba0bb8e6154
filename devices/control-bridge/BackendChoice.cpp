/*
 * Decides in two separate ways: a wanted id is matched exactly and never replaced by another
 * phone, while without one the first free phone in the shared order wins over the WDA address.
 */
#include "devices/control-bridge/BackendChoice.h"

BackendChoice chooseBackend(const QString& wantedId, std::optional<DeviceKind> wantedKind,
                            bool hasWdaAddress, QList<VirtualPhoneDescription> runningPhones)
{
    BackendChoice choice;
    if (!wantedId.isEmpty()) {
        if (wantedKind == DeviceKind::CaptureCard) {
            choice.kind = BackendChoice::Kind::Uncontrollable;
            return choice;
        }
        // An absent kind also passes this test, so such an id is tried as a virtual phone before
        // being taken for a UDID.
        if (wantedKind != DeviceKind::UsbIphone) {
            for (const VirtualPhoneDescription& phone : runningPhones) {
                if (phone.id == wantedId) {
                    choice.kind = BackendChoice::Kind::VirtualPhone;
                    choice.phone = phone;
                    return choice;
                }
            }
        }
        if (wantedKind == DeviceKind::VirtualPhone)
            return choice; // not running (yet)
        choice.kind = BackendChoice::Kind::Wda;
        choice.udid = wantedId;
        return choice;
    }
    // Works on the by-value copy. Busy phones are dropped only here; a phone wanted by id is
    // chosen even when busy.
    runningPhones.removeIf([](const VirtualPhoneDescription& phone) { return phone.isBusy; });
    VirtualPhoneDirectory::sortForMirroring(runningPhones);
    if (!runningPhones.isEmpty()) {
        choice.kind = BackendChoice::Kind::VirtualPhone;
        choice.phone = runningPhones.first();
    } else if (hasWdaAddress) {
        choice.kind = BackendChoice::Kind::Wda;
    }
    return choice;
}
