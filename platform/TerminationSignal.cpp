/*
 * The handler sets a flag and writes a byte to a pipe whose read end fd() hands to waiting code;
 * while an ImmediateExit lives, it ends the process instead.
 */
#include "platform/TerminationSignal.h"

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace TerminationSignal {

namespace {

int pipeFds[2] = {-1, -1};
volatile std::sig_atomic_t raised = 0;
volatile std::sig_atomic_t exitAtOnce = 0;

void onSignal(int)
{
    if (exitAtOnce)
        ::_exit(0);
    raised = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
}

} // namespace

bool install(std::initializer_list<int> signals)
{
    // Non-blocking, so a full pipe makes the handler's write fail rather than hang.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : signals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

int fd()
{
    return pipeFds[0];
}

bool isRaised()
{
    return raised != 0;
}

ImmediateExit::ImmediateExit()
{
    // Set before testing `raised`: a signal landing between the two lines exits from the handler.
    exitAtOnce = 1;
    if (raised)
        ::_exit(0);
}

ImmediateExit::~ImmediateExit()
{
    exitAtOnce = 0;
}

} // namespace TerminationSignal
