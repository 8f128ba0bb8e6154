#pragma once

#include <chrono>

// Waiting for one descriptor with a deadline, ended early by the termination signal.
namespace IoWait {

using Clock = std::chrono::steady_clock;

enum class Result
{
    Ready,
    TimedOut,
    Terminated
};

// `events` as for poll(2); Ready also on an error or hang-up of `fd`.
Result until(int fd, short events, Clock::time_point deadline);

// Writes all of `size` bytes to a non-blocking descriptor before `deadline`. Sets `error` to the
// errno of a failed write (0 on a timeout or a termination).
Result writeAll(int fd, const char* data, std::size_t size, Clock::time_point deadline, int* error);

} // namespace IoWait
