/*
 * Turns requests and answers into length-prefixed frames and moves them over non-blocking socket
 * calls, with poll() doing the waiting up to a deadline. sendFrame() and receiveFrame() are built
 * on writeAll() and readAll(), which succeed only when every byte has moved. The body functions
 * come in pairs that must agree on field order and width, since the bytes carry no field names. A
 * failure in mid-frame leaves the stream at an unknown position, so the connection cannot be used
 * again.
 */
#include "devices/usbphone/socket/SocketWire.h"

#include "platform/UnixSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace usbphone::socketwire {

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline.
bool waitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        // A negative time-out makes poll() wait without limit, which is what kNoDeadline asks for.
        int timeoutMs = -1;
        if (deadline != kNoDeadline) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= left.zero())
                return false;
            // Rounded up, so that a wait never ends just before its deadline and spins.
            timeoutMs = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, timeoutMs);
        if (ready > 0)
            return true; // errors and hang-ups show in the next send or recv
        // An elapsed wait or an interrupting signal goes round again, where the time left is
        // computed afresh, so repeated signals cannot stretch the wait beyond the deadline.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Each call is non-blocking and the waits in between are bounded by `deadline`, so that a peer
// that stops reading or answering cannot hold the caller past it.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size, Deadline deadline)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would by default end the process. A send may take only part of the data, so the pointer
        // and size advance by what was written.
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size, Deadline deadline)
{
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLIN, deadline))
                return false;
            continue;
        }
        // Zero means that the peer closed its side. That is a failure even after some bytes have
        // arrived, since the frame can no longer be completed.
        if (got <= 0)
            return false;
        data += got;
        size -= std::size_t(got);
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero as well. With the 108 bytes sun_path has on
    // Linux, 107 characters fit and 108 are refused rather than cut short.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

bool sendFrame(int fd, Operation operation, std::span<const std::uint8_t> body, Deadline deadline)
{
    ByteWriter header;
    // The length covers the operation byte too. A Read request has a body of 8 bytes, so its
    // length is 9 and 13 bytes go out in all: 4 for the length, 1 for the operation and 8 for the
    // body.
    header.u32(std::uint32_t(body.size() + 1));
    header.u8(std::uint8_t(operation));
    return writeAll(fd, header.bytes().data(), header.bytes().size(), deadline) &&
           writeAll(fd, body.data(), body.size(), deadline);
}

std::optional<FrameHeader> parseFrameHeader(std::span<const std::uint8_t, kFrameHeaderSize> header)
{
    ByteReader in(header);
    const std::uint32_t length = in.u32();
    const std::uint8_t operation = in.u8();
    // A length of 0 must be refused before the subtraction below, which would wrap to a huge body
    // size. The operation's bounds are those of the enum, so an operation added after Result needs
    // the upper one raised.
    if (length < 1 || length > kMaxFrame || operation < 1 || operation > 7)
        return std::nullopt;
    return FrameHeader{Operation(operation), length - 1};
}

// Three flag bytes, a two-byte product id and two length-prefixed strings. A UDID of 25 characters
// with the name "iPhone" gives 3 + 2 + 29 + 10 = 44 bytes.
Bytes infoBody(bool present, const UsbPhoneInfo& info)
{
    ByteWriter body;
    body.u8(present);
    body.u8(info.isScreenCaptureMode);
    body.u8(info.isAccessible);
    body.u16(info.productId);
    writeString(body, info.udid);
    writeString(body, info.productName);
    return body.take();
}

std::optional<InfoAnswer> parseInfoBody(std::span<const std::uint8_t> body)
{
    ByteReader in(body);
    InfoAnswer answer;
    answer.present = in.u8();
    answer.info.isScreenCaptureMode = in.u8();
    answer.info.isAccessible = in.u8();
    answer.info.productId = in.u16();
    answer.info.udid = readString(in);
    answer.info.productName = readString(in);
    // One check after the last field covers them all, so nothing from a truncated body is
    // returned.
    if (!in.ok())
        return std::nullopt;
    return answer;
}

Bytes readRequestBody(std::chrono::milliseconds timeout, std::size_t maximum)
{
    ByteWriter body;
    body.u32(std::uint32_t(timeout.count()));
    // Limited before the cast, so a size beyond 32 bits cannot wrap. The largest read is 33554416
    // bytes; with the error and operation bytes the answer's length is 33554418, within the
    // 33554432 allowed.
    body.u32(std::uint32_t(std::min<std::size_t>(maximum, kMaxFrame - 16)));
    return body.take();
}

std::optional<ReadRequest> parseReadRequestBody(std::span<const std::uint8_t> body)
{
    ByteReader in(body);
    const std::uint32_t timeoutMs = in.u32();
    const std::uint32_t maximum = in.u32();
    // The same limit is enforced on receipt, because the server sizes its buffer from this number.
    if (!in.ok() || maximum > kMaxFrame - 16)
        return std::nullopt;
    return ReadRequest{std::chrono::milliseconds(timeoutMs), maximum};
}

bool parseSetModeBody(std::span<const std::uint8_t> body)
{
    return !body.empty() && body[0];
}

std::optional<ResultAnswer> parseResultBody(std::span<const std::uint8_t> body)
{
    // Io is the highest error value accepted, so an error declared after it would be taken for a
    // broken answer until this bound follows.
    if (body.empty() || body[0] > std::uint8_t(UsbError::Io))
        return std::nullopt;
    // The data is a view into `body`, not a copy, so the caller must keep the frame for as long as
    // it uses the result.
    return ResultAnswer{UsbError(body[0]), body.subspan(1)};
}

std::optional<Frame> receiveFrame(int fd, Deadline deadline)
{
    std::uint8_t header[kFrameHeaderSize];
    if (!readAll(fd, header, sizeof header, deadline))
        return std::nullopt;
    const std::optional<FrameHeader> parsed = parseFrameHeader(header);
    if (!parsed)
        return std::nullopt;
    Frame frame;
    frame.operation = parsed->operation;
    // The size has passed the kMaxFrame check in parseFrameHeader(), so a corrupt length cannot
    // ask for more than 32 MiB here.
    frame.body.resize(parsed->bodySize);
    if (!readAll(fd, frame.body.data(), frame.body.size(), deadline))
        return std::nullopt;
    return frame;
}

UniqueFd connectTo(const std::string& path, std::chrono::milliseconds timeout)
{
    return connectUnixSocket(path, timeout);
}

UniqueFd listenAt(const std::string& path)
{
    sockaddr_un address;
    if (!fillAddress(path, address))
        return {};
    ::unlink(path.c_str());
    // The old file was removed first because bind() fails when the path already exists, even if
    // nobody listens there any more.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // umask is process-wide, so the mode is set after binding; the folder is meant to be
    // private (0700) as well.
    const bool bound =
        fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Listening comes last: until then connections are refused, so no client can get in before the
    // file's mode is 0600.
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

void writeString(ByteWriter& out, const std::string& text)
{
    // The length goes first, so the text may hold any bytes, zeros included, and needs no
    // terminator.
    out.u32(std::uint32_t(text.size()));
    out.append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string readString(ByteReader& in)
{
    // The string is copied out of the reader's bytes. A length beyond the end of the body is not
    // reported here; the caller has to look at in.ok(), as parseInfoBody() does.
    const std::uint32_t size = in.u32();
    const auto bytes = in.take(size);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace usbphone::socketwire
