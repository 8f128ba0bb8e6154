#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// One HTTP/1.1 response taken from the front of what was read so far.
struct HttpResponse
{
    enum class Parse
    {
        Incomplete, // read more (or, at the end of the stream, the response was cut short)
        Complete,
        Malformed,
        TooLarge, // the head, the body or the whole response over its bound
    };

    // The head (status line and headers) of one response, interim ones included.
    static constexpr qsizetype kMaximumHead = qsizetype{64} * 1024;

    Parse parse = Parse::Incomplete;
    int status = 0;
    QByteArray body;
    bool keepsConnection = true; // false: the server closes after this response
    qsizetype consumed = 0;      // bytes of the input that this response took

    // Parses the response at the front of `input`. `isEndOfStream`: the peer closed after
    // `input`, which completes a response framed by the close. Interim responses (1xx but 101)
    // are skipped. Bodies over `maximumBody` bytes, heads over kMaximumHead and whole responses
    // (interim ones, heads, body, chunk framing and trailers) over `maximumBody` + kMaximumHead
    // are TooLarge. Pure: the same as feeding `input` to an HttpResponseParser.
    static HttpResponse parseFrom(QByteArrayView input, bool isEndOfStream, qsizetype maximumBody);
};

// Parses one response as its bytes arrive, resuming where it stopped: each byte is looked at a
// bounded number of times however it is split into reads.
class HttpResponseParser
{
public:
    explicit HttpResponseParser(qsizetype maximumBody);

    // Takes the next bytes read. Once the response is complete, malformed or too large, further
    // bytes are only counted (`bytesAfterResponse`).
    HttpResponse::Parse feed(QByteArrayView bytes);
    // The peer closed: completes a response framed by the close.
    HttpResponse::Parse finish();

    // `parse` says where it stands; the rest is meaningful once it is Complete.
    const HttpResponse& response() const { return response_; }
    // Bytes received beyond the complete response (the start of something out of step).
    qsizetype bytesAfterResponse() const;

private:
    enum class Stage
    {
        Head,
        ChunkSize,
        ChunkData,
        Trailers,
        Body,
        UntilClose,
        Done,
    };

    HttpResponse::Parse advance(bool isEndOfStream);
    HttpResponse::Parse parseHead(qsizetype headEnd);
    // The end of the next line from `position_` ("\r\n"), or -1; the search resumes later.
    qsizetype findFromPosition(QByteArrayView separator);
    HttpResponse::Parse stop(HttpResponse::Parse parse);

    qsizetype maximumBody_;
    QByteArray buffer_;
    qsizetype position_ = 0; // what is parsed
    qsizetype scanned_ = 0;  // where the next separator search starts
    qsizetype extra_ = 0;    // bytes fed once the parse had ended
    Stage stage_ = Stage::Head;
    qint64 remaining_ = 0; // of the current chunk or body
    HttpResponse response_;
};
