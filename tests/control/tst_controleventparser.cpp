// The splitting of the child's output into lines, whatever the chunks, and the bound on an
// unfinished line.

#include "control/ControlEventParser.h"

#include <QTest>

namespace {

using Kind = ControlEvent::Kind;

// The parser belongs to the caller, so a line left unfinished by one call can be completed by the
// next. The handler runs inside consume(), and the list is whole once the loop ends.
QList<ControlEvent> feed(ControlEventParser& parser, const QList<QByteArray>& chunks)
{
    QList<ControlEvent> events;
    for (const QByteArray& chunk : chunks)
        parser.consume(chunk, [&](const ControlEvent& event) { events.append(event); });
    return events;
}

ControlEvent makeEvent(Kind kind, std::optional<QString> message = std::nullopt)
{
    return ControlEvent{kind, std::move(message)};
}

// An object line of exactly `length` bytes.
QByteArray paddedReadyLine(qsizetype length)
{
    // The bare line is 17 bytes, so length must be at least that. The spaces go in right after the
    // brace, where JSON ignores them: the line grows and still says ready.
    QByteArray line = R"({"event":"ready"})";
    line.insert(1, QByteArray(length - line.size(), ' '));
    return line;
}

} // namespace

class TestControlEventParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every way of cutting the stream in two, and byte by byte, gives the same events.
    void anyChunking()
    {
        // Lines that must give no event stand between the good ones: an empty line, an array, a
        // number, an object without an event, an event that is no string, a name in the wrong
        // case. A message that is not a string is dropped and its event kept. The last line has no
        // newline.
        const QByteArray stream =
            "{\"event\":\"connecting\"}\n\n[]\n42\n{}\n{\"event\":5}\n{\"event\":\"READY\"}\n"
            "{\"event\":\"touchAck\"}\n{\"event\":\"failed\"}\n{\"event\":\"failed\",\"message\":5}"
            "\n"
            "{\"event\":\"commandError\",\"message\":\"é’\"}\n{\"message\":\"m\",\"event\":"
            "\"failed\"}\n"
            "{\"event\":\"ready\"}\n{\"event\":\"touchAck\"";
        const QList<ControlEvent> expected{makeEvent(Kind::Connecting),
                                           makeEvent(Kind::TouchAck),
                                           makeEvent(Kind::Failed),
                                           makeEvent(Kind::Failed),
                                           makeEvent(Kind::CommandError, QStringLiteral("é’")),
                                           makeEvent(Kind::Failed, QStringLiteral("m")),
                                           makeEvent(Kind::Ready)};

        // Both ends are included, so one chunk is empty at cut 0 and at the full size. Some cuts
        // fall inside the UTF-8 bytes of é or ’, which must not be decoded by halves.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            ControlEventParser parser;
            QCOMPARE(feed(parser, {stream.left(cut), stream.mid(cut)}), expected);
            QCOMPARE(parser.bufferedBytes(), qsizetype(19)); // the unfinished last line waits
            QCOMPARE(feed(parser, {"}\n"}), QList<ControlEvent>{makeEvent(Kind::TouchAck)});
        }
        ControlEventParser parser;
        QList<QByteArray> bytes;
        for (char byte : stream)
            bytes.append(QByteArray(1, byte));
        QCOMPARE(feed(parser, bytes), expected);
    }

    void lineLengthBound_data()
    {
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<int>("chunkSize");
        QTest::addColumn<bool>("isKept");
        const qsizetype limit = ControlEventParser::kMaximumLineLength;
        // A chunk size of 0 stands for the whole stream at once. The bound counts the line without
        // its newline: exactly limit bytes pass, limit + 1 do not.
        QTest::newRow("at the bound, one chunk") << limit << 0 << true;
        QTest::newRow("at the bound, small chunks") << limit << 4096 << true;
        QTest::newRow("one byte over, one chunk") << limit + 1 << 0 << false;
        QTest::newRow("one byte over, small chunks") << limit + 1 << 4096 << false;
        QTest::newRow("far over, small chunks") << 5 * limit << 65536 << false;
    }

    void lineLengthBound()
    {
        QFETCH(qsizetype, length);
        QFETCH(int, chunkSize);
        QFETCH(bool, isKept);
        const QByteArray stream = "{\"event\":\"connecting\"}\n" + paddedReadyLine(length) +
                                  "\n{\"event\":\"touchAck\"}\n";
        ControlEventParser parser;
        QList<ControlEvent> events;
        const qsizetype step = chunkSize > 0 ? chunkSize : stream.size();
        for (qsizetype at = 0; at < stream.size(); at += step) {
            parser.consume(QByteArrayView(stream).sliced(at, std::min(step, stream.size() - at)),
                           [&](const ControlEvent& event) { events.append(event); });
            // Checked after each chunk: an overlong line must not pile up while its newline is
            // awaited.
            QVERIFY(parser.bufferedBytes() <= ControlEventParser::kMaximumLineLength);
        }
        QList<ControlEvent> expected{makeEvent(Kind::Connecting)};
        if (isKept)
            expected.append(makeEvent(Kind::Ready));
        // The line after a dropped one is still read, so dropping ends at the next newline.
        expected.append(makeEvent(Kind::TouchAck));
        QCOMPARE(events, expected);
        QCOMPARE(parser.bufferedBytes(), qsizetype(0));
    }

    void resetForgetsUnfinishedLine()
    {
        ControlEventParser parser;
        QCOMPARE(feed(parser, {"{\"event\":\"rea"}), QList<ControlEvent>());
        // Without the reset the second chunk would be glued to the first as
        // {"event":"rea{"event":"ready"}, which is not valid JSON, and no event would come.
        parser.reset();
        QCOMPARE(feed(parser, {"{\"event\":\"ready\"}\n"}),
                 QList<ControlEvent>{makeEvent(Kind::Ready)});
    }
};

QTEST_GUILESS_MAIN(TestControlEventParser)
#include "tst_controleventparser.moc"
