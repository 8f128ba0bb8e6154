#pragma once
#include "devices/usbphone/usbmuxd/PhoneIdentity.h"

#include <QString>

#include <optional>
#include <string>

namespace usbphone {

// The phones' own names, kept by UDID in one JSON file of the user's cache folder, so that a
// phone is named the same when usbmuxd cannot reach it. Every call reads or rewrites the file
// (a handful of phones at most); a damaged or unreadable file is an empty cache, an unwritable
// folder keeps nothing and says so.
class PhoneNameCache
{
public:
    explicit PhoneNameCache(QString file);

    // <cache folder>/phone-names.json (QStandardPaths::CacheLocation).
    static QString defaultFile();

    const QString& file() const { return file_; }
    std::optional<PhoneIdentity> find(const std::string& udid) const;
    // Written only when it changes (a renamed phone); false when the file could not be written.
    bool store(const std::string& udid, const PhoneIdentity& identity);

private:
    QString file_;
};

} // namespace usbphone
