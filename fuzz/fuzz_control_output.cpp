// Feeds arbitrary child output to the control channel's parser, cut into arbitrary chunks, and
// checks it against the plain reading of the protocol: split at every line feed, each complete
// line parsed on its own. A difference, or an unfinished line held beyond the bound, aborts.

#include "control/ControlEventParser.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

QList<ControlEvent> referenceEvents(QByteArrayView stream)
{
    QList<ControlEvent> events;
    qsizetype start = 0;
    for (qsizetype lineFeed; (lineFeed = stream.indexOf('\n', start)) >= 0; start = lineFeed + 1) {
        const QByteArrayView line = stream.sliced(start, lineFeed - start);
        if (line.size() > ControlEventParser::kMaximumLineLength)
            continue;
        if (std::optional<ControlEvent> event = ControlEventParser::parseLine(line))
            events.append(*event);
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut into chunks.
    uint32_t seed = data[0] | 1u;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    ControlEventParser parser;
    QList<ControlEvent> events;
    qsizetype position = 0;
    while (position < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const qsizetype length =
            std::min<qsizetype>(1 + (seed >> 16) % 97, stream.size() - position);
        parser.consume(stream.sliced(position, length),
                       [&](const ControlEvent& event) { events.append(event); });
        position += length;
        if (parser.bufferedBytes() > ControlEventParser::kMaximumLineLength)
            std::abort();
    }
    if (events != referenceEvents(stream))
        std::abort();
    return 0;
}
