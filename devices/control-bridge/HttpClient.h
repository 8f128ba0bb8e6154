#pragma once

#include "devices/control-bridge/IoWait.h"
#include "platform/FileDescriptor.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>

// A small HTTP/1.1 client for one server: one connection, kept alive between requests and made
// again when the server closed it. Every request has a deadline and a bounded response size.
class HttpClient
{
public:
    struct Connection
    {
        FileDescriptor fd; // connected; invalid on failure
        QString failure;   // why not, for the user
    };
    // Opens a connection to the server before the deadline.
    using Connector = std::function<Connection(IoWait::Clock::time_point deadline)>;

    struct Result
    {
        enum class Outcome
        {
            Answered,      // `status` and `body` hold the response
            ConnectFailed, // `failure` says why
            TimedOut,
            Closed, // the connection broke or the response was cut short
            Malformed,
            TooLarge,
            Terminated, // the termination signal came
        };
        Outcome outcome = Outcome::Closed;
        int status = 0;
        QByteArray body;
        QString failure;
    };

    static constexpr qsizetype kMaximumBody = qsizetype{1024} * 1024;

    HttpClient(Connector connector, QByteArray host, qsizetype maximumBody = kMaximumBody);

    // `body`, when not empty, is sent as JSON.
    Result request(QByteArrayView method, QByteArrayView path, const QByteArray& body,
                   std::chrono::milliseconds timeout);

    // The open connection (-1 without one), to watch while idle.
    int fd() const { return connection_.get(); }
    // Reads what an idle connection has to say; true when the server closed it.
    bool dropIfClosed();
    void disconnect() { connection_.reset(); }

private:
    Connector connector_;
    QByteArray host_;
    qsizetype maximumBody_;
    FileDescriptor connection_;
};
