#pragma once

#include <QLoggingCategory>

// The coordinator's decisions: which device was chosen, why a start failed. Only warnings show
// unless enabled, e.g. QT_LOGGING_RULES="zaderoviva.capture.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcCapture)
