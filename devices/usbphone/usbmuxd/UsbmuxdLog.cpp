/*
 * Defines the usbmuxd logging category, with debug messages off by default.
 */
#include "devices/usbphone/usbmuxd/UsbmuxdLog.h"

Q_LOGGING_CATEGORY(lcUsbmuxd, "zaderoviva.usbmuxd", QtInfoMsg)
