#pragma once

#include <QSize>
#include <QString>

// The virtual phone as an iPhone on USB: its screen drawn, encoded as H.264 and played in a loop
// by a simulated phone that speaks the USB screen protocol byte for byte, served on a socket in
// the served phones folder, where the application's USB provider finds it. Runs until SIGTERM
// or SIGINT; returns the process's exit code.
int runUsbPhoneMode(const QString& id, const QString& name, QSize size);
