#pragma once
#include <string>

namespace usbphone {

// Where libusbmuxd looks for usbmuxd: USBMUXD_SOCKET_ADDRESS ("UNIX:<path>", or "<host>:<port>"
// for TCP), else /var/run/usbmuxd. Empty for a TCP address.
std::string usbmuxdSocketPath(const char* socketAddressVariable);

// Whether usbmuxd accepts a connection where libusbmuxd will look (a TCP address is taken as
// present). Looked at before every use of libimobiledevice, and by the source at every start.
bool isUsbmuxdPresent();

} // namespace usbphone
