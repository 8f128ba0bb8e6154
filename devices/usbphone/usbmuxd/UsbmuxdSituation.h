#pragma once
#include <string>

namespace usbphone {

// What became of the phone's configuration in the second after our mode switch.
enum class ConfigurationAfterSwitch
{
    NotSwitched, // the phone was already in its screen-capture mode
    Kept,        // in the configuration holding the capture interface at the end
    FellBack,    // it held the capture interface, then someone set another configuration
    NeverSeen    // the configuration holding the capture interface never became active
};

// What we saw of usbmuxd and of the phone around opening its screen.
struct UsbmuxdObservation
{
    bool isSocketPresent =
        false; // usbmuxd answers on its socket (/var/run/usbmuxd, or USBMUXD_SOCKET_ADDRESS)
    ConfigurationAfterSwitch afterSwitch = ConfigurationAfterSwitch::NotSwitched;
    bool wasOpenBusy = false; // setting the configuration or claiming the interface was refused
};

enum class UsbmuxdSituation
{
    Absent,              // no usbmuxd: the phone is ours alone
    Sharing,             // usbmuxd keeps the phone in its capture configuration beside us
    ResetsConfiguration, // usbmuxd puts the phone back in a configuration without the screen
    OtherProgramResets,  // something without usbmuxd's socket resets the configuration
    CaptureHeldElsewhere // the capture interface itself is held by another program
};

struct UsbmuxdAdvice
{
    UsbmuxdSituation situation = UsbmuxdSituation::Absent;
    // Whether stopping may set the configuration the phone had before us: never while usbmuxd
    // shares the phone, whose own interface lives in the configuration we leave it in.
    bool mayRestoreConfiguration = true;
    // Whether the lockdown handshake can be done (usbmuxd reaches the phone).
    bool canHandshake = false;
    // The one fix for the log, in English with its commands; empty when nothing needs fixing.
    std::string fix;
};

const char* usbmuxdSituationName(UsbmuxdSituation situation);

// Logs the advice's fix once per phone and situation (the source retries while busy).
void logUsbmuxdAdvice(const std::string& udid, const UsbmuxdAdvice& advice);

// Pure: from what was seen, the situation, what stopping may do and the fix to log.
UsbmuxdAdvice adviseOnUsbmuxd(const UsbmuxdObservation& observation);

} // namespace usbphone
