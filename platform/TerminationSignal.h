#pragma once

#include <csignal>
#include <initializer_list>

// The termination signals, turned into a readable pipe so that every wait of a program can
// include them (poll, a QSocketNotifier) and end at once, whatever it is waiting for.
namespace TerminationSignal {

// Installs the handlers, once per process. False when the pipe cannot be made.
bool install(std::initializer_list<int> signals = {SIGTERM, SIGINT});

// Readable once the signal came.
int fd();

bool isRaised();

// While alive, the signal ends the process on the spot: for calls into libraries whose waits we
// cannot join (they hold nothing that needs cleaning up).
class ImmediateExit
{
public:
    ImmediateExit();
    ~ImmediateExit();
    ImmediateExit(const ImmediateExit&) = delete;
    ImmediateExit& operator=(const ImmediateExit&) = delete;
};

} // namespace TerminationSignal
