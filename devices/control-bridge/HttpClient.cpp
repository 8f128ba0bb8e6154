/*
 * Sends one request at a time over a kept connection and reads its answer, all under one deadline.
 * request() builds the whole message first, so that it can be sent again unchanged, then makes at
 * most two attempts: connect if needed, write through IoWait, and feed what arrives to an
 * HttpResponseParser until it settles. The connection outlives a request only when a complete
 * answer allows it; each failure closes it. Between requests, dropIfClosed() tells whether the
 * idle connection can still be used.
 */
#include "devices/control-bridge/HttpClient.h"

#include "devices/control-bridge/HttpResponse.h"
#include "platform/TerminationSignal.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

HttpClient::HttpClient(Connector connector, QByteArray host, qsizetype maximumBody)
    : connector_(std::move(connector)), host_(std::move(host)), maximumBody_(maximumBody)
{
}

HttpClient::Result HttpClient::request(QByteArrayView method, QByteArrayView path,
                                       const QByteArray& body, std::chrono::milliseconds timeout)
{
    using Outcome = Result::Outcome;
    // One deadline covers connecting, writing, reading and the second attempt: a retry gets only
    // the time that is left.
    const auto deadline = IoWait::Clock::now() + timeout;
    QByteArray message = method.toByteArray() + ' ' + path.toByteArray() +
                         " HTTP/1.1\r\nHost: " + host_ + "\r\nAccept: application/json\r\n";
    // A POST states its length even when empty (Content-Length: 0), so the server does not have to
    // guess whether a body follows.
    if (!body.isEmpty() || method == "POST")
        message += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\n";
    message += "\r\n" + body;

    Result result;
    // A request half written or an answer half read would leave the connection out of step, so no
    // failure keeps it. The termination signal wins over the outcome passed in, for instance when
    // it is what made the connector fail.
    const auto fail = [&](Outcome outcome) {
        connection_.reset();
        result.outcome = TerminationSignal::isRaised() ? Outcome::Terminated : outcome;
        return result;
    };
    // A kept connection may have been closed by the server meanwhile: then, once, a fresh one.
    for (int attempt = 0;; ++attempt) {
        const bool isReused = connection_.isValid();
        if (!isReused) {
            Connection connection = connector_(deadline);
            if (!connection.fd.isValid()) {
                result.failure = connection.failure;
                return fail(Outcome::ConnectFailed);
            }
            connection_ = std::move(connection.fd);
        }
        // After a failed first attempt on a kept connection, connection_ is empty, so attempt 1
        // connects anew, has isReused false and cannot be retried.
        const bool mayRetry = isReused && attempt == 0;

        int error = 0;
        const IoWait::Result written =
            IoWait::writeAll(connection_.get(), message.constData(),
                             static_cast<std::size_t>(message.size()), deadline, &error);
        if (written == IoWait::Result::Terminated)
            return fail(Outcome::Terminated);
        if (written == IoWait::Result::TimedOut)
            return fail(Outcome::TimedOut);
        // writeAll() returns Ready for a failed write too; only `error` tells it from a complete
        // one.
        if (error != 0) {
            connection_.reset();
            if (mayRetry)
                continue;
            return fail(Outcome::Closed);
        }

        // Parsed as it arrives: a large answer in small reads costs no more than in one.
        HttpResponseParser parser(maximumBody_);
        qsizetype received = 0;
        for (;;) {
            const IoWait::Result waited = IoWait::until(connection_.get(), POLLIN, deadline);
            if (waited == IoWait::Result::Terminated)
                return fail(Outcome::Terminated);
            if (waited == IoWait::Result::TimedOut)
                return fail(Outcome::TimedOut);
            char chunk[65536];
            const ssize_t got = ::recv(connection_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            // poll may announce data that recv then does not find; going back to the wait keeps
            // the deadline in force.
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            const bool isEnd = got <= 0;
            if (!isEnd)
                received += got;
            const HttpResponse::Parse parse =
                isEnd ? parser.finish() : parser.feed(QByteArrayView(chunk, got));
            switch (parse) {
            case HttpResponse::Parse::Complete: {
                const HttpResponse& response = parser.response();
                result.outcome = Outcome::Answered;
                result.status = response.status;
                result.body = response.body;
                // Bytes after the answer were not asked for: the next answer would be out of
                // step on this connection.
                if (!response.keepsConnection || isEnd || parser.bytesAfterResponse() > 0)
                    connection_.reset();
                return result;
            }
            case HttpResponse::Parse::Malformed:
                return fail(Outcome::Malformed);
            case HttpResponse::Parse::TooLarge:
                return fail(Outcome::TooLarge);
            case HttpResponse::Parse::Incomplete:
                // Leaves the switch only: the loop reads on unless the stream has ended.
                break;
            }
            if (isEnd)
                break;
        }
        // The connection ended before a whole response.
        const bool isSilentClose = received == 0;
        connection_.reset();
        // Sent again only if not one byte of an answer came; a server that began to answer has
        // already taken the request.
        if (mayRetry && isSilentClose)
            continue;
        return fail(Outcome::Closed);
    }
}

// Never blocks, so it can be called whenever the idle descriptor becomes readable. Only "nothing
// to read" keeps the connection: an end of stream, an error or unexpected bytes all close it and
// give true.
bool HttpClient::dropIfClosed()
{
    if (!connection_.isValid())
        return false;
    char chunk[4096];
    const ssize_t got = ::recv(connection_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    // Nothing is owed while idle: bytes now are out of step, so the connection is dropped too.
    connection_.reset();
    return true;
}
