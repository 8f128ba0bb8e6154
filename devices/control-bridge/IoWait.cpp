/*
 * Waits on a descriptor, or writes to one, until a deadline or the termination signal cuts it
 * short. until() polls the descriptor together with the signal's own, and writeAll() sends what
 * the socket takes, calling until() only when it takes no more.
 */
#include "devices/control-bridge/IoWait.h"

#include "platform/TerminationSignal.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace IoWait {

Result until(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        if (TerminationSignal::isRaised())
            return Result::Terminated;
        // Rounded up: with 0.4 ms left it still waits 1 ms and does not time out early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Result::TimedOut;
        pollfd fds[2] = {{fd, events, 0}, {TerminationSignal::fd(), POLLIN, 0}};
        // Capped at a minute, which keeps the cast to int in range; the loop then works out the
        // time left again.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready < 0 && errno != EINTR)
            return Result::Ready; // let the caller's read or write report the error
        // Looked at first, so termination wins when both descriptors are ready.
        if (fds[1].revents & POLLIN)
            return Result::Terminated;
        if (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL))
            return Result::Ready;
    }
}

Result writeAll(int fd, const char* data, std::size_t size, Clock::time_point deadline, int* error)
{
    *error = 0;
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = errno;
            return Result::Ready;
        }
        const Result waited = until(fd, POLLOUT, deadline);
        if (waited != Result::Ready)
            return waited;
    }
    return Result::Ready;
}

} // namespace IoWait
