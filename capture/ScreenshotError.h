#pragma once

#include <QString>

// Why a screenshot failed; private to the capture subsystem. Callers only see its description,
// inside a ScreenshotResult.
enum class ScreenshotError
{
    noFrame,
    encodingFailed
};

QString errorDescription(ScreenshotError error);
