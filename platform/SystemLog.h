#pragma once

class QString;

// Writes one entry to the system log (syslog, under the application's name) and to standard
// error. `format` holds one "%@" that is replaced by `text`, unchanged.
void systemLog(const char* format, const QString& text);
