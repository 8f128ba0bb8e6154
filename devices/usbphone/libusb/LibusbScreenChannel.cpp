#include "devices/usbphone/libusb/LibusbScreenChannel.h"

#include "devices/usbphone/libusb/LibusbError.h"

#include <algorithm>
#include <climits>
#include <limits>

namespace usbphone {

namespace {
// libusb reads 0 as "no limit"; a caller asking for no wait gets the shortest one instead.
unsigned int libusbTimeout(std::chrono::milliseconds timeout)
{
    return static_cast<unsigned int>(std::clamp<std::chrono::milliseconds::rep>(
        timeout.count(), 1, std::numeric_limits<unsigned int>::max()));
}

int chunkLength(std::size_t remaining)
{
    return static_cast<int>(std::min<std::size_t>(remaining, INT_MAX));
}
} // namespace

LibusbScreenChannel::LibusbScreenChannel(LibusbContextPtr context, LibusbHandlePtr handle,
                                         ScreenCaptureInterface interface)
    : context_(std::move(context)), handle_(std::move(handle)), interface_(interface)
{
}

LibusbScreenChannel::~LibusbScreenChannel()
{
    libusb_release_interface(handle_.get(), interface_.interfaceNumber);
}

UsbError LibusbScreenChannel::read(std::span<std::uint8_t> buffer, std::size_t& received,
                                   std::chrono::milliseconds timeout)
{
    int transferred = 0;
    const int result =
        libusb_bulk_transfer(handle_.get(), interface_.bulkIn, buffer.data(),
                             chunkLength(buffer.size()), &transferred, libusbTimeout(timeout));
    // Data that arrived before a timeout is data: dropping it would break the stream.
    if (result == 0 || (result == LIBUSB_ERROR_TIMEOUT && transferred > 0)) {
        received = static_cast<std::size_t>(transferred);
        return UsbError::None;
    }
    return usbErrorFromLibusb(result);
}

UsbError LibusbScreenChannel::write(std::span<const std::uint8_t> data,
                                    std::chrono::milliseconds timeout)
{
    while (!data.empty()) {
        int transferred = 0;
        // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
        auto* bytes = const_cast<std::uint8_t*>(data.data());
        const int result =
            libusb_bulk_transfer(handle_.get(), interface_.bulkOut, bytes, chunkLength(data.size()),
                                 &transferred, libusbTimeout(timeout));
        if (result != 0)
            return usbErrorFromLibusb(result);
        data = data.subspan(static_cast<std::size_t>(transferred));
        if (transferred == 0)
            return UsbError::Io;
    }
    return UsbError::None;
}

} // namespace usbphone
