/*
 * Settles one display name per attached phone and remembers it in names_, so lockdown is asked
 * once and not at every call. A fresh identity goes to the cache file; without one, the cached
 * identity is used. A remembered name stays, even one that came from USB, until keepOnly drops the
 * phone.
 */
#include "devices/usbphone/usbmuxd/PhoneNames.h"

#include "devices/usbphone/usbmuxd/Lockdown.h"
#include "devices/usbphone/usbmuxd/UsbmuxdLog.h"

namespace usbphone {

PhoneNames::PhoneNames(QString cacheFile) : cache_(std::move(cacheFile)) {}

std::string PhoneNames::displayName(const std::string& udid, const std::string& usbProductName)
{
    // Held during the lockdown query too: a second caller waits and then finds the name already
    // there.
    std::lock_guard lock(mutex_);
    if (const auto known = names_.find(udid); known != names_.end())
        return known->second;

    LockdownOutcome outcome = LockdownOutcome::Done;
    std::optional<PhoneIdentity> identity = readPhoneIdentity(udid, outcome);
    if (identity) {
        if (!cache_.store(udid, *identity))
            qCWarning(lcUsbmuxd, "the name of iPhone %s could not be kept in %s", udid.c_str(),
                      qUtf8Printable(cache_.file()));
    } else {
        identity = cache_.find(udid);
    }
    std::string name = phoneDisplayName(identity ? &*identity : nullptr, usbProductName);
    if (identity) {
        // A cached identity leaves outcome at lockdown's failure, which is what marks the line as
        // last seen.
        qCInfo(lcUsbmuxd, "iPhone found: %s, « %s », %s (%s), iOS %s%s", udid.c_str(), name.c_str(),
               marketingName(identity->productType).c_str(), identity->productType.c_str(),
               identity->productVersion.c_str(),
               outcome == LockdownOutcome::Done ? "" : " (as last seen; lockdown: not reached)");
    } else {
        qCInfo(lcUsbmuxd, "iPhone found: %s, named « %s » by USB (lockdown: %s)", udid.c_str(),
               name.c_str(), lockdownOutcomeName(outcome));
    }
    names_.emplace(udid, name);
    return name;
}

void PhoneNames::keepOnly(const std::set<std::string>& attached)
{
    std::lock_guard lock(mutex_);
    std::erase_if(names_, [&](const auto& entry) { return !attached.count(entry.first); });
}

PhoneNames& phoneNames()
{
    static PhoneNames names(PhoneNameCache::defaultFile());
    return names;
}

} // namespace usbphone
