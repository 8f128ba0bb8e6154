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
        TooLarge, // headers or body over the bound
    };

    Parse parse = Parse::Incomplete;
    int status = 0;
    QByteArray body;
    bool keepsConnection = true; // false: the server closes after this response
    qsizetype consumed = 0;      // bytes of the input that this response took

    // Parses the response at the front of `input`. `isEndOfStream`: the peer closed after
    // `input`, which completes a response framed by the close. Bodies over `maximumBody` bytes
    // and headers over 64 KiB are TooLarge.
    static HttpResponse parseFrom(QByteArrayView input, bool isEndOfStream, qsizetype maximumBody);
};
