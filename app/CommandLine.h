#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for. Read before the window system is reached, so that --help and
// --version work without a display.
struct CommandLine
{
    enum class Action
    {
        Run,          // start the application
        PrintHelp,    // print `text` on standard output and end successfully
        PrintVersion, // likewise
        Fail,         // print `text` on standard error and end with status 2
    };

    Action action = Action::Run;
    QString text;
    // --capture-device NAME, repeatable: capture devices mirrored besides phones, by exact name.
    QStringList captureDevices;
    // --stats: the picture's health readout (an overlay and a log line once a second).
    bool showsStats = false;
    // --record FOLDER: every mirroring session recorded into a new file there; empty when off.
    QString recordingFolder = {};
    // --no-audio: the phone's sound is not played (the application's own sounds still are).
    bool playsSound = true;
};

// Reads `arguments` (the program's name first). The options the toolkit takes for itself
// (-platform, -display, -style…) are accepted and left to the QApplication.
CommandLine parseCommandLine(const QStringList& arguments);
