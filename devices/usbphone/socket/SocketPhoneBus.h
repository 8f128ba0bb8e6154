#pragma once
// A UsbPhoneBus whose phones are served by other processes (PhoneSocketServer) as Unix sockets
// named <udid>.sock in one folder: every call is relayed over a socket, and a screen channel is
// one connection for as long as it is held. A server that goes away makes its phone vanish
// from phones() and its open channel fail with Disconnected.
#include "devices/usbphone/protocol/UsbPhoneBus.h"

namespace usbphone {

class SocketPhoneBus : public UsbPhoneBus
{
public:
    explicit SocketPhoneBus(std::string folder);

    std::vector<UsbPhoneInfo> phones() override;
    UsbError setScreenCaptureMode(const std::string& udid, bool enabled) override;
    std::unique_ptr<UsbScreenChannel> openScreenChannel(const std::string& udid,
                                                        UsbError& error) override;
    UsbError restoreConfiguration(const std::string& udid) override;

private:
    std::string socketPath(const std::string& udid) const;
    UsbError simpleRequest(const std::string& udid, int operation,
                           std::span<const std::uint8_t> body);

    std::string folder_;
};

} // namespace usbphone
