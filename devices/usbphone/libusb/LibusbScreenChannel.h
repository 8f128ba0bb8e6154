#pragma once
#include "devices/usbphone/libusb/LibusbHandles.h"
#include "devices/usbphone/libusb/ScreenCaptureInterface.h"
#include "devices/usbphone/protocol/UsbPhoneBus.h"

namespace usbphone {

// A claimed screen-capture interface. read() and write() may run at the same time on two
// threads (libusb's synchronous transfers are thread-safe); the interface is released with it.
class LibusbScreenChannel final : public UsbScreenChannel
{
public:
    LibusbScreenChannel(LibusbContextPtr context, LibusbHandlePtr handle,
                        ScreenCaptureInterface interface);
    ~LibusbScreenChannel() override;
    LibusbScreenChannel(const LibusbScreenChannel&) = delete;
    LibusbScreenChannel& operator=(const LibusbScreenChannel&) = delete;

    UsbError read(std::span<std::uint8_t> buffer, std::size_t& received,
                  std::chrono::milliseconds timeout) override;
    UsbError write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override;

private:
    LibusbContextPtr context_; // declared first: outlives the handle
    LibusbHandlePtr handle_;
    ScreenCaptureInterface interface_;
};

} // namespace usbphone
