#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for.
struct CommandLine
{
    // --capture-device NAME, repeatable: capture devices mirrored besides phones, by exact name.
    QStringList captureDevices;
};

// Reads `arguments` (the program's name first). --help prints the French help and ends the
// process; an unknown option or a missing value prints the error and ends it with status 1.
CommandLine parseCommandLine(const QStringList& arguments);

// The text --help prints.
QString commandLineHelp();
