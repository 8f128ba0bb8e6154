#pragma once

#include "platform/FileDescriptor.h"

#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

// A Unix stream socket connected to `path`, blocking and closed on exec; holds nothing when the
// path does not fit an address or nobody listens there.
inline FileDescriptor connectUnixSocket(std::string_view path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isValid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}
