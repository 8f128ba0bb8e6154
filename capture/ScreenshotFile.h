#pragma once

#include "capture/ScreenshotResult.h"
#include "platform/gstreamer/VideoFrame.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>

// "ZaderoviVA – 2024-03-09 à 14.05.07.png" for `localTime`, whatever the user's locale;
// `number` 2, 3… gives "ZaderoviVA – 2024-03-09 à 14.05.07 2.png".
QString screenshotFileName(const QDateTime& localTime, int number = 1);

// Writes `data` atomically as a new file in `folder` named after `localTime`, never replacing
// a file: when the name is taken, the next number is used. The folder must exist.
ScreenshotResult writeNewScreenshotFile(const QString& folder, const QDateTime& localTime,
                                        const QByteArray& data);

// The whole screenshot: creates the folder with its parents, encodes `frame`, and writes it
// under the time `now()` gives once encoding is done.
ScreenshotResult
writeScreenshot(const VideoFrame& frame, const QString& folder,
                const std::function<QDateTime()>& now = &QDateTime::currentDateTime);
