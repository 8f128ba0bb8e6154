#pragma once
#include <QLoggingCategory>

// usbmuxd beside us, the lockdown handshake and the phones' own names. Information shown by
// default: which phone was found, and the one fix when usbmuxd stands in the way.
Q_DECLARE_LOGGING_CATEGORY(lcUsbmuxd)
