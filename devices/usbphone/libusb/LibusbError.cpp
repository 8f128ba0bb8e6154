/*
 * Translates libusb return codes into the bus's own error type and supplies the texts used to
 * report errors.
 */
#include "devices/usbphone/libusb/LibusbError.h"

#include <libusb.h>

namespace usbphone {

UsbError usbErrorFromLibusb(int libusbError)
{
    // Positive results count as success too, since transfers such as libusb_control_transfer
    // return the number of bytes moved.
    if (libusbError >= 0)
        return UsbError::None;
    switch (libusbError) {
    case LIBUSB_ERROR_ACCESS:
        return UsbError::AccessDenied;
    case LIBUSB_ERROR_BUSY:
        return UsbError::Busy;
    case LIBUSB_ERROR_TIMEOUT:
        return UsbError::Timeout;
    case LIBUSB_ERROR_NO_DEVICE:
        return UsbError::Disconnected;
    case LIBUSB_ERROR_NOT_FOUND:
        return UsbError::NotFound;
    // Codes without a counterpart, such as LIBUSB_ERROR_PIPE, are folded into Io, so the original
    // code is lost here.
    default:
        return UsbError::Io;
    }
}

std::string busyExplanation(const std::string& udid)
{
    return "ZaderoviVA USB: iPhone " + udid +
           " is held by another process (usbmuxd keeps it in its own configuration and claims "
           "its interface); stop usbmuxd (systemctl stop usbmuxd) or disable its udev rule "
           "(39-usbmuxd.rules), then plug the phone in again";
}

const char* usbErrorName(UsbError error)
{
    switch (error) {
    case UsbError::None:
        return "None";
    case UsbError::NotFound:
        return "NotFound";
    case UsbError::AccessDenied:
        return "AccessDenied";
    case UsbError::Busy:
        return "Busy";
    case UsbError::Timeout:
        return "Timeout";
    case UsbError::Disconnected:
        return "Disconnected";
    case UsbError::Io:
        return "Io";
    }
    // Reached only by a value outside the cases above; leaving out a default lets compilers warn
    // about an unhandled enumerator.
    return "?";
}

} // namespace usbphone
