/*
 * Cuts each chunk at its line feeds, joins the first piece to what earlier calls left in the
 * buffer, and keeps the tail for the next call.
 */
#include "protocol/JsonLineSplitter.h"

void JsonLineSplitter::consume(QByteArrayView chunk,
                               const std::function<void(QByteArrayView line)>& onLine)
{
    // Between calls the buffer holds no line feed, so the next one can only be in `chunk`.
    qsizetype position = 0;
    while (position < chunk.size()) {
        const qsizetype lineFeed = chunk.indexOf('\n', position);
        if (isDiscardingLine_) {
            if (lineFeed < 0)
                return;
            isDiscardingLine_ = false;
            position = lineFeed + 1;
            continue;
        }
        if (lineFeed < 0) {
            const QByteArrayView rest = chunk.sliced(position);
            // With a limit of 8, 5 bytes held and 4 arriving make 9: the 5 are dropped and the
            // rest is skipped up to the next line feed.
            if (buffer_.size() + rest.size() > maximumLineLength_) {
                buffer_.clear();
                isDiscardingLine_ = true;
            } else {
                buffer_.append(rest);
            }
            return;
        }
        const QByteArrayView piece = chunk.sliced(position, lineFeed - position);
        position = lineFeed + 1;
        if (buffer_.isEmpty()) {
            if (piece.size() <= maximumLineLength_ && onLine)
                onLine(piece);
        } else {
            QByteArray line;
            if (buffer_.size() + piece.size() <= maximumLineLength_) {
                buffer_.append(piece);
                // The line leaves the buffer before onLine runs, so a callback may call reset(). A
                // line that is too long stays null and is not reported.
                line.swap(buffer_);
            }
            buffer_.clear();
            if (!line.isNull() && onLine)
                onLine(line);
        }
    }
}

void JsonLineSplitter::reset()
{
    buffer_.clear();
    isDiscardingLine_ = false;
}
