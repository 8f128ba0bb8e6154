/*
 * Defines the category once; by default the coordinator's qCInfo lines stay hidden.
 */
#include "capture/CaptureLog.h"

Q_LOGGING_CATEGORY(lcCapture, "zaderoviva.capture", QtWarningMsg)
