/*
 * Defines the logging category, which shows information messages and above by default.
 */
#include "devices/virtualphone-registry/VirtualPhoneLog.h"

Q_LOGGING_CATEGORY(lcVirtualPhone, "zaderoviva.virtualphone", QtInfoMsg)
