#include "devices/usbphone/usbmuxd/UsbmuxdSocket.h"

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>

namespace usbphone {

std::string usbmuxdSocketPath(const char* socketAddressVariable)
{
    if (!socketAddressVariable || !*socketAddressVariable)
        return "/var/run/usbmuxd";
    const std::string_view address(socketAddressVariable);
    constexpr std::string_view unixPrefix = "UNIX:";
    if (address.substr(0, unixPrefix.size()) == unixPrefix)
        return std::string(address.substr(unixPrefix.size()));
    return {};
}

bool isUsbmuxdPresent()
{
    const std::string path = usbmuxdSocketPath(std::getenv("USBMUXD_SOCKET_ADDRESS"));
    if (path.empty())
        return true;
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace usbphone
