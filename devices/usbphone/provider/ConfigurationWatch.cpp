/*
 * Polls the bus until capture mode is seen and then lost, or the time is up.
 */
#include "devices/usbphone/provider/ConfigurationWatch.h"

#include <thread>

namespace usbphone {

ConfigurationAfterSwitch watchConfigurationAfterSwitch(UsbPhoneBus& bus, const std::string& udid,
                                                       std::chrono::milliseconds duration,
                                                       std::chrono::milliseconds interval)
{
    const auto deadline = std::chrono::steady_clock::now() + duration;
    bool hasSeenCapture = false;
    bool isInCapture = false;
    for (;;) {
        // Reset each round, so a phone missing from the list counts as out of capture mode.
        isInCapture = false;
        for (const UsbPhoneInfo& phone : bus.phones()) {
            if (phone.udid == udid)
                isInCapture = phone.isScreenCaptureMode;
        }
        if (hasSeenCapture && !isInCapture)
            return ConfigurationAfterSwitch::FellBack;
        hasSeenCapture = hasSeenCapture || isInCapture;
        // Checked after looking, so even a zero duration gets one look.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(interval);
    }
    // False here means capture was never seen, as losing it returns above.
    return isInCapture ? ConfigurationAfterSwitch::Kept : ConfigurationAfterSwitch::NeverSeen;
}

} // namespace usbphone
