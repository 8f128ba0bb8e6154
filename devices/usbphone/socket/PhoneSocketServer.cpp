/*
 * Accepts connections on one thread and gives each a worker that reads a single request, passes it
 * to the bus for the fixed udid_ and sends the answer. After a successful Open the worker stays in
 * serveChannel(), relaying reads and writes until the client leaves. mutex_ guards the connection
 * list between the accept loop and the destructor. closing_ has to be set before sockets are shut
 * down, as both loops test it when their blocking calls return.
 */
#include "devices/usbphone/socket/PhoneSocketServer.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace usbphone {

using namespace socketwire;

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// The error always comes first, so an answer without data is a body of one byte. The client's
// parser relies on that byte being there.
bool sendResult(int fd, UsbError error, std::span<const std::uint8_t> data = {})
{
    ByteWriter body;
    body.u8(std::uint8_t(error));
    body.append(data);
    return sendFrame(fd, Operation::Result, body.bytes());
}
} // namespace

AcceptFailure acceptFailure(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EAGAIN:
        return AcceptFailure::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::RetryAfterPause;
    default:
        return AcceptFailure::Stop;
    }
}

PhoneSocketServer::PhoneSocketServer(UsbPhoneBus& bus, std::string udid, std::string socketPath)
    : bus_(bus), udid_(std::move(udid)), path_(std::move(socketPath)), listener_(listenAt(path_))
{
    // path_ is declared before listener_, so listenAt() saw the final path. When listening failed
    // no thread is started, which is why the destructor tests joinable().
    if (listener_)
        acceptor_ = std::thread([this] { acceptLoop(); });
}

PhoneSocketServer::~PhoneSocketServer()
{
    closing_ = true;
    if (listener_) {
        ::shutdown(listener_.get(), SHUT_RDWR);
        ::unlink(path_.c_str());
    }
    {
        // The lock settles the race with a connection just accepted: either it is already in the
        // list and is shut down here, or the accept loop gets the lock later, sees closing_ and
        // drops it.
        std::lock_guard lock(mutex_);
        for (auto& connection : connections_)
            ::shutdown(connection.fd.get(), SHUT_RDWR); // wakes the workers' reads
        closingChanged_.notify_all();
    }
    if (acceptor_.joinable())
        acceptor_.join();
    // No lock is needed now: the accept thread, the only other one to change the list, has been
    // joined.
    for (auto& connection : connections_)
        connection.worker.join();
}

// The caller holds mutex_. Joining under it cannot deadlock, because workers never take that
// mutex, and `done` is the last thing a worker sets, so the join is short.
void PhoneSocketServer::reapFinishedLocked()
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->worker.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void PhoneSocketServer::acceptLoop()
{
    while (!closing_) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            const AcceptFailure failure = acceptFailure(errno);
            if (failure == AcceptFailure::Stop)
                return; // shut down
            if (failure == AcceptFailure::RetryAfterPause) {
                // The wait releases mutex_ while it sleeps, so the destructor can get in, and the
                // predicate ends the pause at once when closing_ is already set.
                std::unique_lock lock(mutex_);
                closingChanged_.wait_for(lock, kAcceptPause, [this] { return closing_.load(); });
            }
            continue;
        }
        std::lock_guard lock(mutex_);
        if (closing_)
            return;
        reapFinishedLocked();
        // std::list keeps its elements in place, so the reference captured by the worker stays
        // valid while others are added or erased. The descriptor is moved in before the thread
        // starts, since the worker reads it straight away.
        Connection& added = connections_.emplace_back();
        added.fd = std::move(connection);
        added.worker = std::thread([this, &added] {
            serve(added.fd.get());
            added.done = true;
        });
    }
}

void PhoneSocketServer::serve(int fd)
{
    // There is no deadline here: a client that connects and stays silent occupies its worker until
    // it hangs up or the destructor shuts the socket down.
    auto request = receiveFrame(fd);
    if (!request)
        return;
    switch (request->operation) {
    case Operation::Info: {
        UsbPhoneInfo found;
        bool present = false;
        for (const auto& info : bus_.phones())
            if (info.udid == udid_) {
                found = info;
                present = true;
            }
        // The UDID is filled in even when the phone is absent, so the answer still names the phone
        // this socket stands for.
        found.udid = udid_;
        sendFrame(fd, Operation::Info, infoBody(present, found));
        break;
    }
    case Operation::SetMode:
        sendResult(fd, bus_.setScreenCaptureMode(udid_, parseSetModeBody(request->body)));
        break;
    case Operation::Restore:
        sendResult(fd, bus_.restoreConfiguration(udid_));
        break;
    case Operation::Open: {
        UsbError error = UsbError::Io;
        auto channel = bus_.openScreenChannel(udid_, error);
        // The client gets its answer first and the channel is served only if that was sent.
        // `channel` lives to the end of this case, so the phone's channel is released as soon as
        // serving ends.
        if (!sendResult(fd, channel ? UsbError::None : error) || !channel)
            break;
        serveChannel(fd, *channel);
        break;
    }
    default:
        break;
    }
}

void PhoneSocketServer::serveChannel(int fd, UsbScreenChannel& channel)
{
    Bytes buffer;
    while (!closing_) {
        auto request = receiveFrame(fd);
        if (!request)
            return; // the client released the channel
        if (request->operation == Operation::Read) {
            const std::optional<ReadRequest> read = parseReadRequestBody(request->body);
            if (!read)
                return;
            // The size was limited by parseReadRequestBody(), and the buffer's storage is reused
            // between reads. Bytes are sent back only on success; a failed read answers with the
            // error alone.
            buffer.resize(read->maximum);
            std::size_t received = 0;
            const UsbError error = channel.read(buffer, received, read->timeout);
            if (!sendResult(fd, error,
                            std::span(buffer.data(), error == UsbError::None ? received : 0)))
                return;
        } else if (request->operation == Operation::Write) {
            // A Write frame carries data but no time-out, so the server applies one second of its
            // own.
            if (!sendResult(fd, channel.write(request->body, std::chrono::milliseconds(1000))))
                return;
        } else {
            return;
        }
    }
}

} // namespace usbphone
