// The flow control of touches as steps → lines written: "down x y", "move x y", "up x y" from the
// preview, "ack" for a "touchAck" from the child, "reset" for a stop.

#include "control/TouchFlow.h"

#include <QTest>

namespace {

// Gives the expected line without a line terminator, to match the lines from run(), which have
// lost their last byte.
QString touchLine(const char* phase, int x, int y)
{
    return QStringLiteral(R"({"command":"touch","phase":"%1","x":%2,"y":%3})")
        .arg(QLatin1String(phase))
        .arg(x)
        .arg(y);
}

// Plays the steps on a fresh TouchFlow, so no state passes from one row to the next. Each step
// yields at most one written command.
QStringList run(const QStringList& steps)
{
    TouchFlow flow;
    QStringList lines;
    for (const QString& step : steps) {
        const QStringList words = step.split(u' ');
        std::optional<ControlCommand> written;
        if (words[0] == QLatin1String("ack")) {
            // An ack writes nothing itself. The call to next() right after it fetches the command
            // that the ack has made room for, if there is one.
            flow.acknowledge();
            written = flow.next();
        } else if (words[0] == QLatin1String("reset")) {
            flow.reset();
        } else {
            // Any first word other than the four known ones counts as "up", and every touch step
            // needs both coordinates, because words[1] and words[2] are read unconditionally.
            const TouchPhase phase = words[0] == QLatin1String("down")   ? TouchPhase::Down
                                     : words[0] == QLatin1String("move") ? TouchPhase::Move
                                                                         : TouchPhase::Up;
            written = flow.touch(phase, quint16(words[1].toInt()), quint16(words[2].toInt()));
        }
        if (written)
            lines << QString::fromUtf8(written->toLine().chopped(1));
        // Checked after every step. A count out of range adds a line that no row expects, so the
        // comparison in steps() fails and shows the count.
        if (flow.movesInFlight() > TouchFlow::kMaximumMovesInFlight || flow.movesInFlight() < 0)
            lines << QStringLiteral("in flight: %1").arg(flow.movesInFlight());
    }
    return lines;
}

} // namespace

class TouchFlowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void steps_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("lines");
        // The "up" step writes a move to 100,200 and holds the release back. The single ack covers
        // that move, which shows that the down needs no ack of its own.
        QTest::newRow("click: the release goes as a move, the up after its ack")
            << QStringList{"down 100 200", "up 100 200", "ack"}
            << QStringList{touchLine("down", 100, 200), touchLine("move", 100, 200),
                           touchLine("up", 100, 200)};
        // p3 is replaced by p4 while two moves are unacknowledged and is never written.
        QTest::newRow("drag against a slow child")
            << QStringList{"down 0 0", "move 1 10", "move 2 20", "move 3 30", "move 4 40",
                           "ack",      "up 5 50",   "ack",       "ack",       "ack"}
            << QStringList{touchLine("down", 0, 0),  touchLine("move", 1, 10),
                           touchLine("move", 2, 20), touchLine("move", 4, 40),
                           touchLine("move", 5, 50), touchLine("up", 5, 50)};
        // The second down starts with a full allowance: 1,1 and 1,2 are written although 0,1 and
        // 0,2 were never acknowledged.
        QTest::newRow("a child that never acknowledges gets two moves and no up")
            << QStringList{"down 0 0", "move 0 1", "move 0 2", "move 0 3", "up 0 4",
                           "down 1 0", "move 1 1", "move 1 2", "move 1 3", "up 1 4"}
            << QStringList{touchLine("down", 0, 0), touchLine("move", 0, 1),
                           touchLine("move", 0, 2), touchLine("down", 1, 0),
                           touchLine("move", 1, 1), touchLine("move", 1, 2)};
        // The late ack of the first gesture neither writes its up nor goes below zero.
        QTest::newRow("a new down discards the held-back up")
            << QStringList{"down 1 1", "up 2 2",   "down 3 3", "ack",
                           "move 4 4", "move 5 5", "move 6 6"}
            << QStringList{touchLine("down", 1, 1), touchLine("move", 2, 2),
                           touchLine("down", 3, 3), touchLine("move", 4, 4),
                           touchLine("move", 5, 5)};
        // If the two early acks were counted, the flow would stand at -2 and "move 3 3" would be
        // written as well.
        QTest::newRow("acks with nothing in flight are not banked")
            << QStringList{"down 0 0", "ack", "ack", "move 1 1", "move 2 2", "move 3 3"}
            << QStringList{touchLine("down", 0, 0), touchLine("move", 1, 1),
                           touchLine("move", 2, 2)};
        // Two moves are in flight after "up 2 2". The first ack leaves one and writes nothing, the
        // second leaves none and frees the up.
        QTest::newRow("an up waits for the last move's ack, not the first's")
            << QStringList{"down 0 0", "move 1 1", "up 2 2", "ack", "ack"}
            << QStringList{touchLine("down", 0, 0), touchLine("move", 1, 1),
                           touchLine("move", 2, 2), touchLine("up", 2, 2)};
        // The ack comes after the reset and must find nothing left to write.
        QTest::newRow("reset forgets the held-back up")
            << QStringList{"down 1 1", "up 2 2", "reset", "ack"}
            << QStringList{touchLine("down", 1, 1), touchLine("move", 2, 2)};
    }
    void steps()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, lines);
        QCOMPARE(run(steps), lines);
    }
};

QTEST_GUILESS_MAIN(TouchFlowTest)
#include "tst_touchflow.moc"
