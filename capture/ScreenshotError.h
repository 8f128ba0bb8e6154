#pragma once

#include <QString>

// Why a screenshot failed; private to the capture subsystem. Callers only see its description,
// inside a ScreenshotResult.
enum class ScreenshotError
{
    noFrame,
    encodingFailed,
    folderCannotNameSafely, // neither a no-replace rename nor a hard link in that folder
};

QString errorDescription(ScreenshotError error);
