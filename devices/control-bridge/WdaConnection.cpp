/*
 * Opens the byte stream that the HTTP client talks to WebDriverAgent over, through usbmuxd or over
 * TCP. Each builder returns a connector that holds its own copies of its arguments and does its
 * work when called. It gives back either a non-blocking descriptor or a French explanation. The
 * library calls that cannot be given a deadline run under an ImmediateExit guard, while TCP
 * connecting is bounded by the caller's deadline.
 */
#include "devices/control-bridge/WdaConnection.h"

#include "platform/TerminationSignal.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <usbmuxd.h>

namespace WdaConnection {

namespace {

// Gives the usbmuxd socket the two flags that connectToFirst() asks for when it creates its own.
// The current flags are read first so that the others are kept.
void makeNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

HttpClient::Connection failure(const QString& text)
{
    HttpClient::Connection connection;
    connection.failure = text;
    return connection;
}

QString wdaNotRunning(const QString& label)
{
    return QStringLiteral("WebDriverAgent ne tourne pas sur « %1 ». Lancez WebDriverAgentRunner "
                          "sur l’iPhone (depuis Xcode), laissez-le ouvert, puis patientez.")
        .arg(label);
}

} // namespace

// The connector ignores the deadline it is given, as neither usbmuxd call takes one.
HttpClient::Connector overUsb(const QString& udid, const QString& deviceLabel)
{
    return [udid = udid.toUtf8(), deviceLabel](IoWait::Clock::time_point) {
        usbmuxd_device_info_t device{};
        int found;
        int fd;
        {
            // libusbmuxd waits on its own (a few seconds at most); the signal must not.
            TerminationSignal::ImmediateExit exitOnSignal;
            found = usbmuxd_get_device_by_udid(udid.constData(), &device);
            // Without a device, fd is -1 whatever the cause, so the checks below must look at
            // `found` before they draw conclusions from fd.
            fd = found > 0 ? usbmuxd_connect(device.handle, kPhonePort) : -1;
        }
        if (found < 0)
            return failure(QStringLiteral("Le service usbmuxd ne répond pas. Installez-le "
                                          "(paquet « usbmuxd ») puis rebranchez l’iPhone."));
        // -ENODEV means the phone went away between the look-up and the connection, which calls
        // for the same advice as not finding it.
        if (found == 0 || fd == -ENODEV)
            return failure(QStringLiteral("« %1 » n’est pas visible en USB. Branchez-le, "
                                          "déverrouillez-le et touchez « Se fier » s’il le "
                                          "demande.")
                               .arg(deviceLabel));
        // The phone is there but its port did not open, which is put down to WebDriverAgent not
        // running.
        if (fd < 0)
            return failure(wdaNotRunning(deviceLabel));
        makeNonBlocking(fd);
        HttpClient::Connection connection;
        connection.fd.reset(fd);
        return connection;
    };
}

HttpClient::Connector overNetwork(const WdaAddress& address, const QString& deviceLabel)
{
    return [address, deviceLabel](IoWait::Clock::time_point deadline) {
        const QString where = QStringLiteral("%1:%2").arg(address.host).arg(address.port);
        const QString unreachable =
            QStringLiteral("WebDriverAgent ne répond pas à l’adresse « %1 ». Vérifiez qu’il "
                           "tourne sur « %2 » et que l’ordinateur est sur le même réseau.")
                .arg(where, deviceLabel);
        addrinfo hints{};
        // Both IPv4 and IPv6 addresses are wanted; the stream type below keeps getaddrinfo from
        // listing each address once per socket type.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int resolved;
        {
            TerminationSignal::ImmediateExit exitOnSignal; // name look-ups cannot be joined
            resolved = ::getaddrinfo(address.host.toUtf8().constData(),
                                     QByteArray::number(address.port).constData(), &hints, &found);
        }
        if (resolved != 0)
            return failure(QStringLiteral("L’adresse « %1 » est introuvable. Vérifiez l’adresse "
                                          "de WebDriverAgent.")
                               .arg(address.host));
        HttpClient::Connection connection;
        connection.fd = connectToFirst(found, deadline);
        ::freeaddrinfo(found);
        if (!connection.fd.isValid())
            connection.failure = unreachable;
        return connection;
    };
}

// The share is worked out anew for each address from the time then left. With three addresses and
// 6 s, the first gets 2 s; if it is refused at once, the second gets about 3 s. An empty list, or
// one where nothing accepts, gives an invalid descriptor.
FileDescriptor connectToFirst(const addrinfo* addresses, IoWait::Clock::time_point deadline)
{
    int left = 0;
    for (const addrinfo* entry = addresses; entry; entry = entry->ai_next)
        ++left;
    // `left` goes down in the loop header so that `continue` counts too; it is at least 1 whenever
    // the division below runs.
    for (const addrinfo* entry = addresses; entry; entry = entry->ai_next, --left) {
        const auto now = IoWait::Clock::now();
        const auto share = deadline > now ? now + (deadline - now) / left : deadline;
        FileDescriptor fd(::socket(entry->ai_family,
                                   entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                   entry->ai_protocol));
        if (!fd.isValid())
            continue;
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            if (errno != EINPROGRESS ||
                IoWait::until(fd.get(), POLLOUT, share) != IoWait::Result::Ready)
                continue;
            // Writable only means that the attempt has ended. SO_ERROR tells how: a refused
            // connection also wakes the wait.
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                continue;
        }
        // Small requests leave at once instead of waiting for earlier data to be acknowledged. The
        // result is not checked, as the connection works without it.
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    return {};
}

} // namespace WdaConnection
