#pragma once

#include <QString>

#include <optional>

// The application's private runtime folder, shared by its processes: `$XDG_RUNTIME_DIR/zaderoviva`,
// or `/tmp/zaderoviva-<uid>` without a runtime directory. Sockets and phone folders live below it.

// Where the folder is; nothing is created.
QString runtimeFolderPath();

// Creates `path` (mode 0700) when missing; false, with a reason in `error`, unless it is then a
// real folder (not a symbolic link) of the current user with mode 0700.
bool ensurePrivateFolder(const QString& path, QString* error = nullptr);

// `name` below the runtime folder, both created private when missing. None, with a reason in
// `error`, when either cannot be created or is not a private folder of the current user.
std::optional<QString> privateRuntimeSubfolder(const QString& name, QString* error = nullptr);
