/*
 * Puts the text in place of "%@" and sends the same UTF-8 line to syslog and standard error,
 * opening the syslog connection once, on the first call from whichever thread.
 */
#include "platform/SystemLog.h"

#include "platform/AppIdentifier.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <mutex>
#include <syslog.h>

void systemLog(const char* format, const QString& text)
{
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("zaderoviva", LOG_PID, LOG_USER); });

    QString line = QString::fromUtf8(format);
    line.replace(QStringLiteral("%@"), text);
    const QByteArray utf8 = line.toUtf8();
    // The text goes in as an argument, never as the format.
    syslog(LOG_NOTICE, "%s", utf8.constData());
    std::fprintf(stderr, "%s\n", utf8.constData());
}
