#pragma once

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

// A Unix stream socket connected to `path`, blocking and closed on exec; holds nothing when the
// path does not fit an address, nobody listens there, or the listener's backlog stays full for
// `timeout` (a process that is stopped or wedged takes no connection).
inline FileDescriptor connectUnixSocket(std::string_view path,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(1))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid())
        return {};
    // A Unix socket's connect waits for room in the backlog for as long as its send time-out:
    // a non-blocking connect would fail at once instead of waiting.
    auto setSendTimeout = [&](std::chrono::microseconds value) {
        const timeval limit{time_t(value.count() / 1'000'000),
                            suseconds_t(value.count() % 1'000'000)};
        return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !setSendTimeout(left))
            return {};
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        if (errno != EINTR)
            return {};
    }
    if (!setSendTimeout(std::chrono::microseconds(0)))
        return {};
    return fd;
}
