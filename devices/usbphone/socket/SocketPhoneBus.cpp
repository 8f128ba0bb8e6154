/*
 * Relays each bus call over a fresh connection to the socket named after the phone, so calls share
 * no state but the folder's name. phones() asks every socket in the folder for its Info, and the
 * mode and restore calls go through simpleRequest(). openScreenChannel() instead hands its
 * connection to a SocketScreenChannel, which keeps it for all later reads and writes. Each
 * exchange runs against a deadline, so a frozen server cannot block the caller for good.
 */
#include "devices/usbphone/socket/SocketPhoneBus.h"

#include "devices/usbphone/socket/SocketWire.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

namespace usbphone {

using namespace socketwire;

namespace {

// What a channel's read or write may take beyond its own time-out before the served phone counts
// as frozen: the server's scheduling and the copy through the socket.
constexpr std::chrono::milliseconds kChannelMargin{1000};

// An absolute time rather than a duration, so that sending a request and waiting for its answer
// share one allowance instead of each getting the whole of it.
Deadline answerDeadline(std::chrono::milliseconds timeout = kAnswerTimeout)
{
    return std::chrono::steady_clock::now() + timeout;
}

// A missing answer, one of another kind and one that does not parse all become Disconnected, so
// callers cannot tell them from a Disconnected sent by the server. The data is copied out because
// result->data points into `answer`, which ends with this function.
UsbError readResult(int fd, Deadline deadline, Bytes* data = nullptr)
{
    auto answer = receiveFrame(fd, deadline);
    const std::optional<ResultAnswer> result = answer && answer->operation == Operation::Result
                                                   ? parseResultBody(answer->body)
                                                   : std::nullopt;
    if (!result)
        return UsbError::Disconnected;
    if (data)
        data->assign(result->data.begin(), result->data.end());
    return result->error;
}

// Valid UDIDs only: the name becomes a path.
bool isPlainName(const std::string& udid)
{
    // Dots and slashes fail the test below, so a name such as "../x" never reaches socketPath().
    if (udid.empty() || udid.size() > 64)
        return false;
    // The cast matters: std::isalnum is undefined for a negative char.
    for (char c : udid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
            return false;
    return true;
}

// Once a request or its answer has not gone through in time the connection is out of step (a
// late answer would be taken for the next one): it is closed, and every later call is
// Disconnected.
class SocketScreenChannel : public UsbScreenChannel
{
public:
    explicit SocketScreenChannel(UniqueFd fd) : fd_(std::move(fd)) {}

    UsbError read(std::span<std::uint8_t> buffer, std::size_t& received,
                  std::chrono::milliseconds timeout) override
    {
        std::lock_guard lock(mutex_);
        if (!fd_)
            return UsbError::Disconnected;
        // A read with a time-out of 500 ms gets 1500 ms in all: the server may use the full 500
        // waiting for the phone, and its Timeout answer still arrives before the connection is
        // given up.
        const Deadline deadline = answerDeadline(timeout + kChannelMargin);
        if (!sendFrame(fd_.get(), Operation::Read, readRequestBody(timeout, buffer.size()),
                       deadline))
            return closeAfterFailure(deadline);
        Bytes data;
        const UsbError error = readResult(fd_.get(), deadline, &data);
        if (error == UsbError::Disconnected)
            return closeAfterFailure(deadline);
        // The server answered in full, so the connection is still in step and stays open for the
        // next call. `received` is left untouched, as on every failure.
        if (error != UsbError::None)
            return error;
        // An answer longer than was asked for would overrun the caller's buffer, so nothing of it
        // is copied.
        if (data.size() > buffer.size())
            return UsbError::Io;
        std::copy(data.begin(), data.end(), buffer.begin());
        received = data.size();
        return UsbError::None;
    }

    UsbError write(std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) override
    {
        std::lock_guard lock(mutex_);
        if (!fd_)
            return UsbError::Disconnected;
        const Deadline deadline = answerDeadline(timeout + kChannelMargin);
        // The caller's time-out only sets how long to wait here; it is not sent to the server.
        if (!sendFrame(fd_.get(), Operation::Write, data, deadline))
            return closeAfterFailure(deadline);
        const UsbError error = readResult(fd_.get(), deadline);
        return error == UsbError::Disconnected ? closeAfterFailure(deadline) : error;
    }

private:
    // The clock tells the two causes apart: past the deadline the failure counts as a time-out,
    // before it the peer is taken to have gone. Only this call can report Timeout for it; later
    // ones find no descriptor and return Disconnected.
    UsbError closeAfterFailure(Deadline deadline)
    {
        fd_.reset();
        return std::chrono::steady_clock::now() >= deadline ? UsbError::Timeout
                                                            : UsbError::Disconnected;
    }

    std::mutex mutex_; // one request and its answer at a time on the connection
    UniqueFd fd_;
};

} // namespace

SocketPhoneBus::SocketPhoneBus(std::string folder) : folder_(std::move(folder)) {}

std::string SocketPhoneBus::socketPath(const std::string& udid) const
{
    return (std::filesystem::path(folder_) / (udid + ".sock")).string();
}

std::vector<UsbPhoneInfo> SocketPhoneBus::phones()
{
    std::vector<UsbPhoneInfo> found;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields an empty range, and so an
    // empty list, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
        if (entry.path().extension() != ".sock")
            continue;
        // A server that has gone, or that does not answer in time, has no phone.
        UniqueFd fd = connectTo(entry.path().string());
        // Taken after connecting, so the time spent in connectTo() is not charged to the answer.
        // Sockets are asked one after another, and each silent one delays the whole list.
        const Deadline deadline = answerDeadline();
        if (!fd || !sendFrame(fd.get(), Operation::Info, {}, deadline))
            continue;
        auto answer = receiveFrame(fd.get(), deadline);
        if (!answer || answer->operation != Operation::Info)
            continue;
        std::optional<InfoAnswer> info = parseInfoBody(answer->body);
        // The file's name must match the UDID in the answer, because later calls find the socket
        // by building its name from that UDID.
        if (info && info->present && entry.path().stem() == info->info.udid)
            found.push_back(std::move(info->info));
    }
    return found;
}

// The operation travels as an int because the header does not include SocketWire.h, where the enum
// is declared. The UDID is checked before it becomes part of a path.
UsbError SocketPhoneBus::simpleRequest(const std::string& udid, int operation,
                                       std::span<const std::uint8_t> body)
{
    if (!isPlainName(udid))
        return UsbError::NotFound;
    UniqueFd fd = connectTo(socketPath(udid));
    if (!fd)
        return UsbError::NotFound;
    const Deadline deadline = answerDeadline();
    if (!sendFrame(fd.get(), Operation(operation), body, deadline))
        return UsbError::Disconnected;
    return readResult(fd.get(), deadline);
}

UsbError SocketPhoneBus::setScreenCaptureMode(const std::string& udid, bool enabled)
{
    // One byte, 1 for on and 0 for off, as parseSetModeBody() reads it.
    const std::uint8_t body[] = {std::uint8_t(enabled)};
    return simpleRequest(udid, int(Operation::SetMode), body);
}

UsbError SocketPhoneBus::restoreConfiguration(const std::string& udid)
{
    return simpleRequest(udid, int(Operation::Restore), {});
}

std::unique_ptr<UsbScreenChannel> SocketPhoneBus::openScreenChannel(const std::string& udid,
                                                                    UsbError& error)
{
    // Covers the two returns before anything is sent: a name that is not plain and a socket that
    // cannot be connected to.
    error = UsbError::NotFound;
    if (!isPlainName(udid))
        return nullptr;
    UniqueFd fd = connectTo(socketPath(udid));
    if (!fd)
        return nullptr;
    const Deadline deadline = answerDeadline();
    if (!sendFrame(fd.get(), Operation::Open, {}, deadline)) {
        error = UsbError::Disconnected;
        return nullptr;
    }
    // The server opens the phone's channel before it answers, so None means the connection is now
    // in channel mode and may carry reads and writes.
    error = readResult(fd.get(), deadline);
    if (error != UsbError::None)
        return nullptr;
    return std::make_unique<SocketScreenChannel>(std::move(fd));
}

} // namespace usbphone
