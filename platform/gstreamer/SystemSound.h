#pragma once

#include <QString>

// Named system sounds. "Tink", the screenshot sound, is the freedesktop sound theme's
// camera shutter.

// The file that `name` plays, or an empty string when it is not installed (or unknown).
QString systemSoundPath(const QString& name);

// Plays `name` once and returns at once; silent when the sound is missing or no audio output
// works. Main thread.
void playSystemSound(const QString& name);
