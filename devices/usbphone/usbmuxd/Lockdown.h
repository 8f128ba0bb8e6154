#pragma once
#include "devices/usbphone/usbmuxd/PhoneIdentity.h"

#include <optional>
#include <string>

namespace usbphone {

enum class LockdownOutcome
{
    Done,
    NoUsbmuxd, // usbmuxd does not listen: skipped
    NotListed, // usbmuxd does not list the phone (held by us alone, or another configuration)
    NotPaired, // the phone has not trusted this computer (yet), or refused
    Failed     // lockdown did not answer as expected
};

const char* lockdownOutcomeName(LockdownOutcome outcome);

// DeviceName, ProductType and ProductVersion through lockdown, over usbmuxd (libimobiledevice).
// No pairing needed. Bounded by libusbmuxd's and lockdown's own time-outs; skipped at once when
// usbmuxd's socket is absent.
std::optional<PhoneIdentity> readPhoneIdentity(const std::string& udid, LockdownOutcome& outcome);

// The lockdown handshake (query, pairing when the phone has no record of us yet, session)
// that recent phones want before they stream their screen; the session ends at once.
LockdownOutcome lockdownHandshake(const std::string& udid, std::string& detail);

} // namespace usbphone
