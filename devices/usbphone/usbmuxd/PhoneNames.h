#pragma once
#include "devices/usbphone/usbmuxd/PhoneNameCache.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace usbphone {

// The name each phone goes by while it is attached: read through lockdown once when it appears
// (while usbmuxd reaches it) and kept in the cache, else the cached one, else the USB product
// string. Thread-safe.
class PhoneNames
{
public:
    explicit PhoneNames(QString cacheFile);

    std::string displayName(const std::string& udid, const std::string& usbProductName);
    // Phones no longer attached are read again when they come back (they may have been renamed).
    void keepOnly(const std::set<std::string>& attached);

private:
    PhoneNameCache cache_;
    std::mutex mutex_;
    std::map<std::string, std::string> names_;
};

// The names of this process's phones, cached in PhoneNameCache::defaultFile().
PhoneNames& phoneNames();

} // namespace usbphone
