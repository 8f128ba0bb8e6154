/*
 * Holds the one definition behind the logging category that the header declares.
 */
#include "platform/gstreamer/GstLog.h"

Q_LOGGING_CATEGORY(lcGst, "zaderoviva.gst", QtWarningMsg)
