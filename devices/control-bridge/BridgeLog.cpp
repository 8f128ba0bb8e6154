/*
 * Debug messages stay off by default, since the category's threshold is information.
 */
#include "devices/control-bridge/BridgeLog.h"

Q_LOGGING_CATEGORY(lcBridge, "zaderoviva.controlbridge", QtInfoMsg)
