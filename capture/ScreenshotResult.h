#pragma once

#include <QString>

// The outcome of a screenshot: the written file, or a description of the failure.
struct ScreenshotResult
{
    QString filePath;         // absolute path of the written PNG
    QString errorDescription; // localized (French) description of the failure

    bool succeeded() const { return !filePath.isEmpty(); }

    static ScreenshotResult success(const QString& path) { return {path, {}}; }
    static ScreenshotResult failure(const QString& description) { return {{}, description}; }
};
