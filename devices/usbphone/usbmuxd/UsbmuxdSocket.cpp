/*
 * Works out the path of usbmuxd's Unix socket and tests it by connecting.
 */
#include "devices/usbphone/usbmuxd/UsbmuxdSocket.h"

#include "platform/UnixSocket.h"

#include <cstdlib>
#include <string_view>

namespace usbphone {

std::string usbmuxdSocketPath(const char* socketAddressVariable)
{
    if (!socketAddressVariable || !*socketAddressVariable)
        return "/var/run/usbmuxd";
    const std::string_view address(socketAddressVariable);
    constexpr std::string_view unixPrefix = "UNIX:";
    // "UNIX:/tmp/mux" gives "/tmp/mux".
    if (address.substr(0, unixPrefix.size()) == unixPrefix)
        return std::string(address.substr(unixPrefix.size()));
    return {};
}

bool isUsbmuxdPresent()
{
    const std::string path = usbmuxdSocketPath(std::getenv("USBMUXD_SOCKET_ADDRESS"));
    // An empty path leaves nothing to connect to here, so the answer is yes and libimobiledevice's
    // own call reports any failure.
    if (path.empty())
        return true;
    // Someone must answer: the socket of a usbmuxd that died stays behind.
    return connectUnixSocket(path).isValid();
}

} // namespace usbphone
