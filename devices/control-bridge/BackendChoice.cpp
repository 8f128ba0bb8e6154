#include "devices/control-bridge/BackendChoice.h"

BackendChoice chooseBackend(const QString& wantedId, bool hasWdaAddress,
                            QList<VirtualPhoneDescription> runningPhones)
{
    BackendChoice choice;
    if (!wantedId.isEmpty()) {
        for (const VirtualPhoneDescription& phone : runningPhones) {
            if (phone.id == wantedId) {
                choice.kind = BackendChoice::Kind::VirtualPhone;
                choice.phone = phone;
                return choice;
            }
        }
        choice.kind = BackendChoice::Kind::Wda;
        choice.udid = wantedId;
        return choice;
    }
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
