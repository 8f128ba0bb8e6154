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
// "ZaderoviVA – Enregistrement 2024-03-09 à 14.05.07.mov", numbered likewise.
QString recordingFileName(const QDateTime& localTime, int number = 1);

// How a written file gets its final name without replacing another: the system's calls, or a
// test's. Each returns 0, or -1 with errno.
struct ScreenshotNaming
{
    using Call = int (*)(const char* from, const char* to);
    Call renameNoReplace; // renameat2 with RENAME_NOREPLACE
    Call link;            // a hard link, which never replaces either
    static ScreenshotNaming system();
};

// Writes `data` atomically as a new file in `folder` named after `localTime`, never replacing
// a file: when the name is taken, the next number is used. The folder must exist, and its file
// system must rename without replacing or make hard links: else the screenshot fails.
ScreenshotResult
writeNewScreenshotFile(const QString& folder, const QDateTime& localTime, const QByteArray& data,
                       const ScreenshotNaming& naming = ScreenshotNaming::system());

// Creates an empty file for a recording in `folder` (created with its parents), named after
// `localTime`, never replacing a file: when the name is taken, the next number is used. A
// recording grows under its final name (a crash must leave it there, readable), so the name is
// taken at once with O_EXCL rather than given at the end.
ScreenshotResult createNewRecordingFile(const QString& folder, const QDateTime& localTime);

// The whole screenshot: creates the folder with its parents, encodes `frame`, and writes it
// under the time `now()` gives once encoding is done.
ScreenshotResult
writeScreenshot(const VideoFrame& frame, const QString& folder,
                const std::function<QDateTime()>& now = &QDateTime::currentDateTime);
