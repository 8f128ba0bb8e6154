#pragma once
// Serves one phone of a UsbPhoneBus (a simulated one, in the virtual phone's process) on a
// Unix socket, so that a SocketPhoneBus in another process sees it as if it were on its own
// bus. Each connection is served on a thread of its own; destruction closes the socket and every
// connection (open channels end as Disconnected for the client), joins the threads and removes
// the socket file.
#include "devices/usbphone/protocol/UsbPhoneBus.h"
#include "devices/usbphone/socket/SocketWire.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace usbphone {

// What the accept loop does after accept4 failed with `error`: a connection that went away
// before it was taken or a signal is no reason to stop, nor is running out of descriptors for a
// while (after a pause, since the pending connection stays and would fail again at once).
enum class AcceptFailure
{
    Retry,
    RetryAfterPause,
    Stop, // the listener is shut down or broken
};
AcceptFailure acceptFailure(int error);

class PhoneSocketServer
{
public:
    // `socketPath` is usually <folder>/<udid>.sock, the name SocketPhoneBus looks for.
    PhoneSocketServer(UsbPhoneBus& bus, std::string udid, std::string socketPath);
    ~PhoneSocketServer();
    PhoneSocketServer(const PhoneSocketServer&) = delete;
    PhoneSocketServer& operator=(const PhoneSocketServer&) = delete;

    bool isListening() const { return bool(listener_); }

private:
    struct Connection
    {
        socketwire::UniqueFd fd;
        std::thread worker;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void reapFinishedLocked();
    void serve(int fd);
    void serveChannel(int fd, UsbScreenChannel& channel);

    UsbPhoneBus& bus_;
    std::string udid_;
    std::string path_;
    socketwire::UniqueFd listener_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    std::condition_variable closingChanged_; // ends the accept loop's pause
    std::list<Connection> connections_;      // finished ones are reaped at the next accept
    std::thread acceptor_;
};

} // namespace usbphone
