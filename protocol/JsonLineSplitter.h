#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <functional>

// Splits a byte stream into lines at every line feed, whatever chunks the bytes arrive in. The
// unfinished line is kept between chunks up to maximumLineLength bytes; a longer line is dropped
// whole, through its line feed, so that a peer writing without line feeds cannot make the buffer
// grow without bound.
class JsonLineSplitter
{
public:
    static constexpr qsizetype kDefaultMaximumLineLength = qsizetype{1024} * 1024;

    explicit JsonLineSplitter(qsizetype maximumLineLength = kDefaultMaximumLineLength)
        : maximumLineLength_(maximumLineLength)
    {
    }

    // Calls onLine with each complete line (without its line feed) in `chunk`.
    void consume(QByteArrayView chunk, const std::function<void(QByteArrayView line)>& onLine);

    // Forgets the unfinished line.
    void reset();

    qsizetype bufferedBytes() const { return buffer_.size(); }
    qsizetype maximumLineLength() const { return maximumLineLength_; }

private:
    qsizetype maximumLineLength_;
    QByteArray buffer_;
    bool isDiscardingLine_ = false;
};
