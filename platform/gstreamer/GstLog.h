#pragma once

#include <QLoggingCategory>

// What the GStreamer stand-ins do and why they fail. Only warnings show unless enabled, e.g.
// QT_LOGGING_RULES="zaderoviva.gst.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcGst)
