/*
 * Turns what was observed around opening the phone's screen into a situation, a fix to log and two
 * permissions: to restore the configuration and to try the handshake. adviseOnUsbmuxd tests the
 * cases from the most telling to the least and returns at the first match. logUsbmuxdAdvice then
 * reports the fix, and its memory of what was already logged is the only state here.
 */
#include "devices/usbphone/usbmuxd/UsbmuxdSituation.h"

#include "devices/usbphone/usbmuxd/UsbmuxdLog.h"

#include <mutex>
#include <set>
#include <utility>

namespace usbphone {

namespace {
constexpr const char* kResetsFix =
    "usbmuxd puts the phone back in a configuration without its screen (Debian 12's usbmuxd "
    "1.1.1 does so on every enumeration): stop it while mirroring (sudo systemctl stop usbmuxd; "
    "sudo systemctl start usbmuxd afterwards); a phone that then sends no picture needs the "
    "lockdown handshake, hence a usbmuxd built from upstream (December 2022 or later) started "
    "with USBMUXD_DEFAULT_DEVICE_MODE=2, which keeps the capture configuration";
constexpr const char* kOtherResetsFix =
    "a program other than a usbmuxd listening on its socket sets the phone's configuration "
    "(a usbmuxd started by udev's 39-usbmuxd.rules whose socket is elsewhere?): find it with "
    "systemctl status usbmuxd and stop it while mirroring (sudo systemctl stop usbmuxd)";
constexpr const char* kHeldFix =
    "another program holds the phone's screen-capture interface (usbmuxd never claims it): "
    "close other screen-mirroring programs, or find the holder with "
    "sudo lsof /dev/bus/usb/*/*";
} // namespace

const char* usbmuxdSituationName(UsbmuxdSituation situation)
{
    switch (situation) {
    case UsbmuxdSituation::Absent:
        return "absent";
    case UsbmuxdSituation::Sharing:
        return "sharing";
    case UsbmuxdSituation::ResetsConfiguration:
        return "resets the configuration";
    case UsbmuxdSituation::OtherProgramResets:
        return "another program resets the configuration";
    case UsbmuxdSituation::CaptureHeldElsewhere:
        return "capture interface held elsewhere";
    }
    return "?";
}

// The memory lasts as long as the process: a phone that leaves and comes back in the same
// situation is not reported again.
void logUsbmuxdAdvice(const std::string& udid, const UsbmuxdAdvice& advice)
{
    // Advice without a fix is not recorded either.
    if (advice.fix.empty())
        return;
    static std::mutex mutex;
    static std::set<std::pair<std::string, UsbmuxdSituation>> logged;
    std::lock_guard lock(mutex);
    // emplace reports true only for a pair not yet in the set.
    if (logged.emplace(udid, advice.situation).second)
        qCWarning(lcUsbmuxd, "iPhone %s: %s", udid.c_str(), advice.fix.c_str());
}

UsbmuxdAdvice adviseOnUsbmuxd(const UsbmuxdObservation& observation)
{
    const bool fellBack = observation.afterSwitch == ConfigurationAfterSwitch::FellBack;
    const bool neverSeen = observation.afterSwitch == ConfigurationAfterSwitch::NeverSeen;
    UsbmuxdAdvice advice;
    advice.canHandshake = observation.isSocketPresent;
    // Tested before the plain busy case, because a reset can make the opening busy as well. Busy
    // with a socket and NeverSeen gives ResetsConfiguration; busy with a socket and Kept goes on
    // to CaptureHeldElsewhere.
    if (fellBack || (observation.wasOpenBusy && observation.isSocketPresent && neverSeen)) {
        // Busy without a fall back seen: usbmuxd set its configuration before we looked, and
        // holds its interface there, so ours cannot be set.
        advice.situation = observation.isSocketPresent ? UsbmuxdSituation::ResetsConfiguration
                                                       : UsbmuxdSituation::OtherProgramResets;
        advice.fix = observation.isSocketPresent ? kResetsFix : kOtherResetsFix;
        return advice; // restoring gives the resetting program what it wants anyway
    }
    if (observation.wasOpenBusy) {
        advice.situation = UsbmuxdSituation::CaptureHeldElsewhere;
        advice.fix = kHeldFix;
        // With usbmuxd present, the phone must stay in the configuration usbmuxd is using.
        advice.mayRestoreConfiguration = !observation.isSocketPresent;
        return advice;
    }
    if (observation.isSocketPresent) {
        advice.situation = UsbmuxdSituation::Sharing;
        advice.mayRestoreConfiguration = false;
        return advice;
    }
    // Neither busy nor shared: the defaults stand, so restoring is allowed and there is no fix.
    advice.situation = UsbmuxdSituation::Absent;
    return advice;
}

} // namespace usbphone
