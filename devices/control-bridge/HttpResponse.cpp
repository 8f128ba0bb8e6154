#include "devices/control-bridge/HttpResponse.h"

#include <QList>

#include <optional>

namespace {

constexpr qsizetype kMaximumHeaders = 64 * 1024;

std::optional<qint64> parseDecimal(QByteArrayView text)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<qint64> parseHex(QByteArrayView text)
{
    // Chunk extensions follow a semicolon.
    const qsizetype semicolon = text.indexOf(';');
    if (semicolon >= 0)
        text = text.first(semicolon);
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 12)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

HttpResponse withParse(HttpResponse::Parse parse)
{
    HttpResponse response;
    response.parse = parse;
    return response;
}

} // namespace

HttpResponse HttpResponse::parseFrom(QByteArrayView input, bool isEndOfStream,
                                     qsizetype maximumBody)
{
    const qsizetype headerEnd = input.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return withParse(input.size() > kMaximumHeaders ? Parse::TooLarge : Parse::Incomplete);
    if (headerEnd > kMaximumHeaders)
        return withParse(Parse::TooLarge);

    HttpResponse response;
    const QList<QByteArrayView> lines = [&] {
        QList<QByteArrayView> result;
        qsizetype start = 0;
        const QByteArrayView head = input.first(headerEnd);
        while (start <= head.size()) {
            qsizetype end = head.indexOf("\r\n", start);
            if (end < 0)
                end = head.size();
            result.append(head.sliced(start, end - start));
            start = end + 2;
        }
        return result;
    }();

    // Status line: HTTP/1.x SP 3DIGIT [SP reason]
    const QByteArrayView statusLine = lines.first();
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        return withParse(Parse::Malformed);
    const std::optional<qint64> status = parseDecimal(statusLine.sliced(9, 3));
    if (!status || *status < 100 || (statusLine.size() > 12 && statusLine[12] != ' '))
        return withParse(Parse::Malformed);
    response.status = static_cast<int>(*status);
    response.keepsConnection = statusLine.sliced(5, 3) != "1.0";

    std::optional<qint64> contentLength;
    bool isChunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            return withParse(Parse::Malformed);
        const QByteArray name = lines[i].first(colon).toByteArray().toLower();
        const QByteArray value = lines[i].sliced(colon + 1).trimmed().toByteArray().toLower();
        if (name == "content-length") {
            const std::optional<qint64> length = parseDecimal(value);
            if (!length || (contentLength && *contentLength != *length))
                return withParse(Parse::Malformed);
            contentLength = length;
        } else if (name == "transfer-encoding") {
            isChunked = value.endsWith("chunked");
            if (!isChunked)
                return withParse(Parse::Malformed);
        } else if (name == "connection") {
            if (value.contains("close"))
                response.keepsConnection = false;
            else if (value.contains("keep-alive"))
                response.keepsConnection = true;
        }
    }

    const qsizetype bodyStart = headerEnd + 4;
    const bool hasNoBody =
        response.status < 200 || response.status == 204 || response.status == 304;
    if (hasNoBody) {
        response.parse = Parse::Complete;
        response.consumed = bodyStart;
        return response;
    }
    if (isChunked) {
        qsizetype position = bodyStart;
        for (;;) {
            const qsizetype lineEnd = input.indexOf("\r\n", position);
            if (lineEnd < 0)
                return withParse(input.size() - position > 1024 ? Parse::Malformed
                                                                : Parse::Incomplete);
            const std::optional<qint64> size = parseHex(input.sliced(position, lineEnd - position));
            if (!size)
                return withParse(Parse::Malformed);
            if (response.body.size() + *size > maximumBody)
                return withParse(Parse::TooLarge);
            position = lineEnd + 2;
            if (*size == 0) {
                // Trailers, then an empty line.
                for (;;) {
                    const qsizetype trailerEnd = input.indexOf("\r\n", position);
                    if (trailerEnd < 0)
                        return withParse(Parse::Incomplete);
                    const bool isLast = trailerEnd == position;
                    position = trailerEnd + 2;
                    if (isLast)
                        break;
                }
                response.parse = Parse::Complete;
                response.consumed = position;
                return response;
            }
            if (input.size() < position + *size + 2)
                return withParse(Parse::Incomplete);
            if (input.sliced(position + *size, 2) != "\r\n")
                return withParse(Parse::Malformed);
            response.body.append(input.sliced(position, *size));
            position += *size + 2;
        }
    }
    if (contentLength) {
        if (*contentLength > maximumBody)
            return withParse(Parse::TooLarge);
        if (input.size() - bodyStart < *contentLength)
            return withParse(Parse::Incomplete);
        response.body = input.sliced(bodyStart, *contentLength).toByteArray();
        response.parse = Parse::Complete;
        response.consumed = bodyStart + *contentLength;
        return response;
    }
    // Framed by the end of the stream.
    if (input.size() - bodyStart > maximumBody)
        return withParse(Parse::TooLarge);
    if (!isEndOfStream)
        return withParse(Parse::Incomplete);
    response.body = input.sliced(bodyStart).toByteArray();
    response.keepsConnection = false;
    response.parse = Parse::Complete;
    response.consumed = input.size();
    return response;
}
