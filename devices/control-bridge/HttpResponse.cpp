/*
 * Parses one HTTP/1.x response from bytes that arrive in pieces of any size. feed() appends to
 * buffer_ and advance() runs the stages from position_ until one needs more bytes or the response
 * settles; parseHead() picks the stage that follows the head from the way the body is framed.
 * stop() ends a failed parse, and from then on, as after a complete one, new bytes are only
 * counted. Nothing is removed from buffer_, so its size measures the whole response against the
 * bound. parseFrom() does the same in one call.
 */
#include "devices/control-bridge/HttpResponse.h"

#include <QList>

#include <algorithm>
#include <optional>

namespace {

// Takes digits only, so "-1" and "+5" are refused. Fifteen digits always fit in a qint64, which is
// why the loop needs no overflow check.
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
    // Twelve hex digits are 48 bits, so neither the value nor its sum with a body size can
    // overflow. "1A;x=1" is cut to "1A" and gives 1 * 16 + 10 = 26.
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

} // namespace

HttpResponse HttpResponse::parseFrom(QByteArrayView input, bool isEndOfStream,
                                     qsizetype maximumBody)
{
    HttpResponseParser parser(maximumBody);
    parser.feed(input);
    // Changes nothing if feed() has already settled the response.
    if (isEndOfStream)
        parser.finish();
    return parser.response();
}

HttpResponseParser::HttpResponseParser(qsizetype maximumBody) : maximumBody_(maximumBody) {}

// Adds what was left in the buffer behind the response to what was fed later: 120 bytes buffered,
// 100 consumed and 5 fed afterwards give 25.
qsizetype HttpResponseParser::bytesAfterResponse() const
{
    return response_.parse == HttpResponse::Parse::Complete
               ? buffer_.size() - response_.consumed + extra_
               : 0;
}

HttpResponse::Parse HttpResponseParser::feed(QByteArrayView bytes)
{
    if (response_.parse != HttpResponse::Parse::Incomplete) {
        extra_ += bytes.size();
        return response_.parse;
    }
    buffer_.append(bytes);
    return advance(false);
}

HttpResponse::Parse HttpResponseParser::finish()
{
    if (response_.parse != HttpResponse::Parse::Incomplete)
        return response_.parse;
    return advance(true);
}

// Throws away the status and body gathered so far, so that a failed response shows none of them.
HttpResponse::Parse HttpResponseParser::stop(HttpResponse::Parse parse)
{
    const qsizetype consumed = response_.consumed;
    response_ = HttpResponse();
    response_.parse = parse;
    response_.consumed = parse == HttpResponse::Parse::Complete ? consumed : 0;
    return parse;
}

qsizetype HttpResponseParser::findFromPosition(QByteArrayView separator)
{
    // scanned_ may lie behind position_ once the caller has stepped over a separator, hence the
    // larger of the two. With 10 bytes buffered and no "\r\n\r\n" found, the next search starts at
    // 10 - 4 + 1 = 7. While the buffer is shorter than the separator that sum can be negative, and
    // position_ takes over.
    const qsizetype found = buffer_.indexOf(separator, std::max(scanned_, position_));
    // A separator split across reads starts at most its length less one byte back.
    scanned_ = found >= 0 ? found : std::max(position_, buffer_.size() - separator.size() + 1);
    return found;
}

// Each turn either returns or moves on in the buffer or to another stage, so one large read can go
// through many chunks in a single call.
HttpResponse::Parse HttpResponseParser::advance(bool isEndOfStream)
{
    using Parse = HttpResponse::Parse;
    // Everything taken in so far belongs to this response: it all counts against the bound.
    const qsizetype maximumResponse = maximumBody_ + HttpResponse::kMaximumHead;
    // The answer of a stage that lacks bytes: wait for more, unless the buffer has already
    // outgrown the bound.
    const auto incomplete = [&] {
        return buffer_.size() > maximumResponse ? stop(Parse::TooLarge) : Parse::Incomplete;
    };
    for (;;) {
        // Catches a response that came in one piece, such as a long run of interim heads or
        // trailers, where no stage had to wait and check the buffer size.
        if (position_ > maximumResponse)
            return stop(Parse::TooLarge);
        const qsizetype available = buffer_.size() - position_;
        switch (stage_) {
        case Stage::Head: {
            const qsizetype headEnd = findFromPosition("\r\n\r\n");
            if (headEnd < 0)
                return available > HttpResponse::kMaximumHead ? stop(Parse::TooLarge)
                                                              : incomplete();
            // The end was found, but a head that arrives in one read may still be over its bound.
            if (headEnd - position_ > HttpResponse::kMaximumHead)
                return stop(Parse::TooLarge);
            // Incomplete means "carry on" here: the head was accepted and stage_ says what comes
            // next. After an interim head the stage is still Head.
            if (parseHead(headEnd) != Parse::Incomplete)
                return response_.parse;
            break;
        }
        case Stage::ChunkSize: {
            const qsizetype lineEnd = findFromPosition("\r\n");
            // A size line is short; one that goes on for more than 1024 bytes is not a chunk size.
            if (lineEnd < 0)
                return available > 1024 ? stop(Parse::Malformed) : incomplete();
            const std::optional<qint64> size =
                parseHex(QByteArrayView(buffer_).sliced(position_, lineEnd - position_));
            if (!size)
                return stop(Parse::Malformed);
            // Checked as soon as the size is announced, before any byte of the chunk is waited
            // for.
            if (response_.body.size() + *size > maximumBody_)
                return stop(Parse::TooLarge);
            position_ = lineEnd + 2;
            remaining_ = *size;
            stage_ = *size == 0 ? Stage::Trailers : Stage::ChunkData;
            break;
        }
        case Stage::ChunkData:
            // The data is followed by its own "\r\n": a chunk of 5 needs 7 bytes here. The chunk
            // is copied only once it is whole.
            if (available < remaining_ + 2)
                return incomplete();
            if (QByteArrayView(buffer_).sliced(position_ + remaining_, 2) != "\r\n")
                return stop(Parse::Malformed);
            response_.body.append(QByteArrayView(buffer_).sliced(position_, remaining_));
            position_ += remaining_ + 2;
            stage_ = Stage::ChunkSize;
            break;
        case Stage::Trailers: {
            // Trailer lines, then an empty line; what they say is not needed.
            const qsizetype lineEnd = findFromPosition("\r\n");
            if (lineEnd < 0)
                return incomplete();
            // An empty line ends the response. In "0\r\n\r\n" the size line took the first "\r\n",
            // so the second is found right at position_.
            const bool isLast = lineEnd == position_;
            position_ = lineEnd + 2;
            if (isLast)
                stage_ = Stage::Done;
            break;
        }
        case Stage::Body:
            if (available < remaining_)
                return incomplete();
            response_.body = QByteArrayView(buffer_).sliced(position_, remaining_).toByteArray();
            position_ += remaining_;
            stage_ = Stage::Done;
            break;
        case Stage::UntilClose:
            // No length was announced, so the body is measured as it grows.
            if (available > maximumBody_)
                return stop(Parse::TooLarge);
            if (!isEndOfStream)
                return incomplete();
            response_.body = QByteArrayView(buffer_).sliced(position_).toByteArray();
            response_.keepsConnection = false;
            position_ = buffer_.size();
            stage_ = Stage::Done;
            break;
        case Stage::Done:
            // Whatever lies behind position_ stays in the buffer for bytesAfterResponse().
            response_.consumed = position_;
            response_.parse = Parse::Complete;
            return Parse::Complete;
        }
    }
}

// Reads the head that ends at `headEnd`, the index of its closing "\r\n\r\n". Gives Incomplete
// when the head is accepted, having set stage_ and remaining_ for the body; any other result has
// gone through stop().
HttpResponse::Parse HttpResponseParser::parseHead(qsizetype headEnd)
{
    using Parse = HttpResponse::Parse;
    const QByteArrayView head = QByteArrayView(buffer_).sliced(position_, headEnd - position_);
    QList<QByteArrayView> lines;
    // The last line has no "\r\n" within `head`, so it runs to the end. An empty head still gives
    // one empty line, which lines.first() below relies on and the status check refuses.
    for (qsizetype start = 0; start <= head.size();) {
        qsizetype end = head.indexOf("\r\n", start);
        if (end < 0)
            end = head.size();
        lines.append(head.sliced(start, end - start));
        start = end + 2;
    }

    // Status line: HTTP/1.x SP 3DIGIT [SP reason]
    const QByteArrayView statusLine = lines.first();
    // In "HTTP/1.1 200 OK" the version is at 5 to 7, the space at 8, the code at 9 to 11 and the
    // next space at 12; without a reason the line may end after 12 characters.
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        return stop(Parse::Malformed);
    const std::optional<qint64> status = parseDecimal(statusLine.sliced(9, 3));
    // parseDecimal() trims, so a code written "20 " comes out as 20 and is refused by the lower
    // limit.
    if (!status || *status < 100 || (statusLine.size() > 12 && statusLine[12] != ' '))
        return stop(Parse::Malformed);
    response_.status = static_cast<int>(*status);
    // The version sets the default, closing for 1.0 and keeping otherwise; a Connection header
    // below overrides it.
    response_.keepsConnection = statusLine.sliced(5, 3) != "1.0";

    std::optional<qint64> contentLength;
    bool isChunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        // Refuses a line without a colon and one with an empty name.
        if (colon <= 0)
            return stop(Parse::Malformed);
        const QByteArray name = lines[i].first(colon).toByteArray().toLower();
        const QByteArray value = lines[i].sliced(colon + 1).trimmed().toByteArray().toLower();
        if (name == "content-length") {
            const std::optional<qint64> length = parseDecimal(value);
            // The same length repeated is accepted; two different ones would leave the end of the
            // body in doubt.
            if (!length || (contentLength && *contentLength != *length))
                return stop(Parse::Malformed);
            contentLength = length;
        } else if (name == "transfer-encoding") {
            // Unless chunked is the last coding, nothing marks where the body ends.
            isChunked = value.endsWith("chunked");
            if (!isChunked)
                return stop(Parse::Malformed);
        } else if (name == "connection") {
            if (value.contains("close"))
                response_.keepsConnection = false;
            else if (value.contains("keep-alive"))
                response_.keepsConnection = true;
        }
    }
    // Moved on before the interim check, so that the next head is searched from here.
    position_ = headEnd + 4;

    // An interim response (100 Continue, 103 Early Hints…) comes before the final one, which
    // answers the request; 101 switches protocols and is final.
    if (response_.status < 200 && response_.status != 101) {
        // Forgets the interim status and connection choice; stage_ is left at Head for the
        // response that follows.
        response_ = HttpResponse();
        return Parse::Incomplete;
    }
    // These statuses have no body, whatever length their headers give.
    if (response_.status < 200 || response_.status == 204 || response_.status == 304) {
        stage_ = Stage::Done;
    } else if (isChunked) {
        // Chunked framing takes precedence over a Content-Length sent with it.
        stage_ = Stage::ChunkSize;
    } else if (contentLength) {
        if (*contentLength > maximumBody_)
            return stop(Parse::TooLarge);
        remaining_ = *contentLength;
        stage_ = Stage::Body;
    } else {
        stage_ = Stage::UntilClose;
    }
    return Parse::Incomplete;
}
