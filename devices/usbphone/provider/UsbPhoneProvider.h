#pragma once

#include "devices/usbphone/protocol/UsbPhoneBus.h"

#include <memory>

// Lists the iPhones on `bus` as capture devices of class "Video/Source" (a screen-capture device,
// id = UDID), rescanning every second; each device's element is a bin
//   zvusbscreensrc udid=… ! h264parse ! avdec_h264
// that switches the phone into its screen-capture mode, runs the screen protocol and gives raw
// video like any other device.
//
// The provider and its elements are registered with GStreamer once per process; a later call
// only replaces the bus (tests give a simulated one).
void registerUsbPhoneProvider(std::shared_ptr<usbphone::UsbPhoneBus> bus);
