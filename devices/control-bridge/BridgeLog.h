#pragma once

#include <QLoggingCategory>

// What control-bridge tells on its standard error, which the application copies into its log:
// a phone that does not answer, a WebDriverAgent session started again. Information and above
// show unless turned off, e.g. QT_LOGGING_RULES="zaderoviva.controlbridge.info=false".
Q_DECLARE_LOGGING_CATEGORY(lcBridge)
