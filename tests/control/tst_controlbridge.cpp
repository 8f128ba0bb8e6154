// The control bridge against real child processes: tests/support/scripted_child.py (through
// BridgeChild.h), placed where the development lookup finds it, speaks the protocol as each
// scenario asks and records every line it receives, so the tests assert on the exact lines written.

#include "control/ControlBridge.h"
#include "platform/ChildProcess.h"
#include "tests/support/BridgeChild.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

// Lets a DeviceKind be a column of a data table, whose cells are stored as QVariant.
Q_DECLARE_METATYPE(DeviceKind)

namespace {

// Milliseconds. The QTRY macros go on as soon as their condition holds, so a long limit costs time
// only when a test fails.
constexpr int kTimeout = 20000;

// Messages are compared word for word, so a change of wording in the bridge has to be repeated
// here.
const QString kMissingText = QStringLiteral("Le module de contrôle n’est pas présent dans l’app.");
const QString kDefaultFailure = QStringLiteral("Connexion au contrôle impossible.");
const QString kEndedText =
    QStringLiteral("Le canal de contrôle s’est arrêté. Déverrouillez l’iPhone et réessayez.");

// Reduces a state to one string, so a whole history compares as a list and prints readably on
// failure. There is no default label, which lets the compiler warn about a kind that is not
// handled.
QString describe(const ControlBridgeState& state)
{
    switch (state.kind) {
    case ControlBridgeState::Kind::Stopped:
        return QStringLiteral("stopped");
    case ControlBridgeState::Kind::Connecting:
        return QStringLiteral("connecting");
    case ControlBridgeState::Kind::Ready:
        return QStringLiteral("ready");
    case ControlBridgeState::Kind::Failed:
        return QStringLiteral("failed: ") + state.message;
    }
    return {};
}

// Must build the same text as describe() does for a failure, prefix included.
QString failed(const QString& message)
{
    return QStringLiteral("failed: ") + message;
}

// Tests compare text, not parsed objects, so the order of the keys and the absence of spaces
// count. For "up", 3 and 4 the result is {"command":"touch","phase":"up","x":3,"y":4}.
QString touchLine(const char* phase, int x, int y)
{
    return QStringLiteral(R"({"command":"touch","phase":"%1","x":%2,"y":%3})")
        .arg(QLatin1String(phase))
        .arg(x)
        .arg(y);
}

// The text is inserted as it is. A caller whose text holds quotes or line feeds must pass them
// already escaped for JSON, as commandLines does.
QString textLine(const QString& text)
{
    return QStringLiteral(R"({"command":"text","text":"%1"})").arg(text);
}

const QString kQuitLine = QStringLiteral(R"({"command":"quit"})");

QJsonArray step(const QString& kind, const QJsonValue& value = {})
{
    return value.isUndefined() ? QJsonArray{kind} : QJsonArray{kind, value};
}

// No line feed is added: a caller leaves it out on purpose when the line is to stay unfinished.
QJsonArray write(const QString& text)
{
    return step(QStringLiteral("write"), text);
}

// The scenario carries the text once with a count, so a flood of 200 MiB is described in a few
// bytes.
QJsonArray repeated(const QString& text, int count)
{
    return QJsonArray{QStringLiteral("writeRepeated"), text, count};
}

const QJsonArray kSayReady = write(QStringLiteral("{\"event\":\"ready\"}\n"));

// What reaches fd 2 (where systemLog writes) while it exists.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        file_.open();
        // What was buffered before belongs to the old destination, so it is written out before fd
        // 2 changes.
        std::fflush(stderr);
        // The only way back to the original standard error, which the next call closes on fd 2.
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        // Pushes buffered text into the file while fd 2 still leads there. Then the original is
        // put back over fd 2 and its spare copy closed.
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QString text()
    {
        // Opened anew by name, so that reading has a position of its own. Descriptors made by dup2
        // share theirs with file_, and reading through file_ would move the place where the next
        // log line goes.
        QFile file(file_.fileName());
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

// Counts the queued calls the main thread runs while it exists.
struct MetaCallCounter : QObject
{
    // A filter on the application object sees the events of the main thread's objects before their
    // receivers do. Qt removes it when this object is destroyed.
    MetaCallCounter() { QCoreApplication::instance()->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++count;
        // False lets the event go on to its receiver, so counting does not change what is counted.
        return false;
    }
    int count = 0;
};

// Pipes and sockets appear in that folder as links without a real file behind them, and
// QDir::System is what makes the listing include those.
int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Finds one figure in lines such as "VmHWM:    51200 kB": the field name is cut off, the padding
// trimmed, and the part before the next space gives 51200. The field is passed with its colon.
// Without a matching line the result is 0.
qint64 statusKiB(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toLongLong();
    return 0;
}

// The highest resident size the process has reached. It does not fall when memory is freed, so a
// reading taken after a flood still shows the flood's peak.
qint64 peakResidentKiB()
{
    return statusKiB("VmHWM:");
}

} // namespace

// QCOMPARE and its kin return only from the function they stand in, so a failure inside a helper
// such as startReady would let the calling test run on. This macro leaves the test too, and so
// fits only functions returning void. The do-while makes it a single statement.
#define CHECKED(expression)                                                                        \
    do {                                                                                           \
        expression;                                                                                \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

class TestControlBridge : public QObject
{
    Q_OBJECT

private:
    std::shared_ptr<ControlBridge> makeBridge()
    {
        // A fresh list for each bridge. The callback holds the list itself rather than the test
        // object, so a late delivery from an earlier bridge lands in that bridge's own list and
        // not in the one being checked.
        states_ = std::make_shared<QStringList>();
        auto bridge = ControlBridge::create();
        bridge->setOnStateChange([states = states_](const ControlBridgeState& state) {
            states->append(describe(state));
        });
        return bridge;
    }

    // Compares the whole history, so it suits a bridge that has published nothing yet. Tests that
    // send commands go through here first, because commands given before "ready" are dropped. Call
    // it inside CHECKED.
    void startReady(ControlBridge& bridge)
    {
        bridge.start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready"}), kTimeout);
        QCOMPARE(bridge.state(), ControlBridgeState::ready());
    }

    // Types a marker and waits for it: every line written before it has then been received.
    void barrier(ControlBridge& bridge, const BridgeChild& child, QStringList& expected)
    {
        // The counter makes each marker different ("·1", then "·2"), so an earlier one cannot
        // satisfy the wait. The received lines are compared in full, which also reveals a line
        // nobody expected.
        const QString marker = QStringLiteral("·%1").arg(++markers_);
        bridge.type(marker);
        expected.append(textLine(marker));
        QTRY_COMPARE_WITH_TIMEOUT(child.receivedLines(), expected, kTimeout);
    }

    // The child acknowledges one move, then reports "ready" again, which tells the test that the
    // acknowledgement has been acted on.
    void acknowledge(const BridgeChild& child)
    {
        // Read before the child speaks, so that the wait is for exactly one delivery more than
        // there was.
        const qsizetype delivered = states_->size();
        child.say("{\"event\":\"touchAck\"}\n{\"event\":\"ready\"}\n");
        QTRY_COMPARE_WITH_TIMEOUT(states_->size(), delivered + 1, kTimeout);
        QCOMPARE(states_->last(), QStringLiteral("ready"));
    }

    // Replaced for each new bridge and shared with that bridge's callback. The tests read it on
    // the main thread, between runs of the event loop that makes the deliveries.
    std::shared_ptr<QStringList> states_;
    int markers_ = 0;

private Q_SLOTS:
    void events_data()
    {
        // Each row pairs what the child does at launch with the full list of states. The first
        // "connecting" comes from the bridge itself on start, so a child that also says it makes
        // the word appear twice.
        QTest::addColumn<QJsonArray>("startup");
        QTest::addColumn<QStringList>("expected");

        // Placed between two writes when a row is about a line that arrives in pieces.
        const QJsonArray drain = step(QStringLiteral("drain"));
        QTest::newRow("line split inside a word")
            << QJsonArray{write("{\"event\":\"re"), drain, write("ady\"}\n")}
            << QStringList{"connecting", "ready"};
        QTest::newRow("two lines in one chunk, the rest waits")
            << QJsonArray{write("{\"event\":\"connecting\"}\n{\"event\":\"ready\"}\n{\"event\":"
                                "\"fai"),
                          drain, write("led\",\"message\":\"suite\"}\n")}
            << QStringList{"connecting", "connecting", "ready", failed("suite")};
        // An empty line, JSON that is not an object, an object without an event and events that
        // are not strings: each is passed over, and the final "ready" shows that reading went on.
        QTest::newRow("skipped lines")
            << QJsonArray{write("\n[]\n42\n{}\n{\"event\":5}\n\"ready\"\n{\"event\":null}\n"),
                          kSayReady}
            << QStringList{"connecting", "ready"};
        // One of these lines starts with a complete "ready" event but has {} behind it. It counts
        // as malformed as a whole, so only the last step delivers "ready".
        QTest::newRow("garbage")
            << QJsonArray{step(QStringLiteral("writeHex"), QStringLiteral("fffe00c30a")),
                          write("{\"event\":\"ready\"\n{\"event\":\"ready\"}{}\n{event:ready}\n"),
                          kSayReady}
            << QStringList{"connecting", "ready"};
        QTest::newRow("failed without a message")
            << QJsonArray{write("{\"event\":\"failed\"}\n")}
            << QStringList{"connecting", failed(kDefaultFailure)};
        QTest::newRow("failed with a message that is not a string")
            << QJsonArray{write("{\"event\":\"failed\",\"message\":5}\n")}
            << QStringList{"connecting", failed(kDefaultFailure)};
        QTest::newRow("failed with a message")
            << QJsonArray{write(
                   "{\"message\":\"Déverrouillez l’iPhone « A »\",\"event\":\"failed\"}\n")}
            << QStringList{"connecting", failed("Déverrouillez l’iPhone « A »")};
        // Event names must match exactly. The closing "failed" proves that the three lines before
        // it were read and passed over.
        QTest::newRow("names differing in case are ignored")
            << QJsonArray{write(
                   "{\"event\":\"READY\"}\n{\"event\":\"Ready\"}\n{\"event\":\"hello\"}\n"
                   "{\"event\":\"failed\",\"message\":\"fin\"}\n")}
            << QStringList{"connecting", failed("fin")};
        // Equal states in a row are not merged, which acknowledge() relies on when it waits for
        // one more "ready".
        QTest::newRow("ready twice is delivered twice")
            << QJsonArray{write("{\"event\":\"ready\"}\n{\"event\":\"ready\"}\n")}
            << QStringList{"connecting", "ready", "ready"};
        // JSON treats a carriage return as white space, so the line is still a valid object with
        // one at its end.
        QTest::newRow("connecting, then carriage return before the line feed")
            << QJsonArray{write("{\"event\":\"connecting\"}\n{\"event\":\"ready\"}\r\n")}
            << QStringList{"connecting", "connecting", "ready"};
    }

    void events()
    {
        QFETCH(QJsonArray, startup);
        QFETCH(QStringList, expected);
        // Declared before the bridge, so it is there when start looks for the program and, since
        // locals are destroyed in reverse order, it goes away only after the bridge.
        BridgeChild child({{"startup", startup}});
        auto bridge = makeBridge();
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, expected, kTimeout);
    }

    void commandErrorsAndStandardErrorAreLogged()
    {
        // Must be in place before the bridge starts, or the first messages would go to the real
        // standard error.
        StandardErrorCapture log;
        const QJsonArray drain = step(QStringLiteral("drain"));
        BridgeChild child(
            {{"startup",
              QJsonArray{
                  write("{\"event\":\"commandError\"}\n{\"event\":\"commandError\",\"message\":7}\n"
                        "{\"event\":\"commandError\",\"message\":\"touche inconnue\"}\n"),
                  step(QStringLiteral("stderr"), QStringLiteral("diagnostic\nsur deux lignes\n")),
                  drain, step(QStringLiteral("stderrHex"), QStringLiteral("ff696e76616c696465")),
                  drain, step(QStringLiteral("stderr"), QStringLiteral("fin")), kSayReady}}});
        auto bridge = makeBridge();
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready"}), kTimeout);
        // "fin" is the last thing the child writes to standard error. Once it is logged, the
        // earlier output has been dealt with, and the text can also be judged for what must be
        // absent.
        QTRY_VERIFY_WITH_TIMEOUT(
            log.text().contains(QStringLiteral("ZaderoviVA ControlBridge: fin\n")), kTimeout);
        const QString text = log.text();
        // Three commandError lines were sent: one without a message, one whose message is a number
        // and one with a string. Only the last is logged.
        QCOMPARE(text.count(QStringLiteral("ZaderoviVA control command failed: ")), 1);
        QVERIFY(
            text.contains(QStringLiteral("ZaderoviVA control command failed: touche inconnue\n")));
        // The chunk ends with its own line feed and the log adds another, hence two at the end.
        QVERIFY(text.contains(
            QStringLiteral("ZaderoviVA ControlBridge: diagnostic\nsur deux lignes\n\n")));
        QVERIFY(!text.contains(QStringLiteral("invalide"))); // not UTF-8: dropped
    }

    // The child learns the device to drive, and what it is, from its environment; a value the
    // application itself was started with is replaced, and an empty one is left out.
    void childEnvironmentNamesTheTarget_data()
    {
        QTest::addColumn<QStringList>("target"); // id, name, WDA address
        QTest::addColumn<DeviceKind>("kind");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("USB iPhone and WDA address")
            << QStringList{"00008110-001A", "iPhone de Léa « 2 »", "http://127.0.0.1:8100"}
            << DeviceKind::UsbIphone
            << QJsonObject{{"ZADEROVIVA_DEVICE_ID", "00008110-001A"},
                           {"ZADEROVIVA_DEVICE_NAME", "iPhone de Léa « 2 »"},
                           {"ZADEROVIVA_DEVICE_KIND", "usb-iphone"},
                           {"ZADEROVIVA_WDA_URL", "http://127.0.0.1:8100"}};
        QTest::newRow("virtual phone, no WDA address")
            << QStringList{"virtual-1", "iPhone virtuel", ""} << DeviceKind::VirtualPhone
            << QJsonObject{{"ZADEROVIVA_DEVICE_ID", "virtual-1"},
                           {"ZADEROVIVA_DEVICE_NAME", "iPhone virtuel"},
                           {"ZADEROVIVA_DEVICE_KIND", "virtual-phone"}};
        QTest::newRow("capture card")
            << QStringList{"v4l2:/dev/video0", "Carte HDMI", ""} << DeviceKind::CaptureCard
            << QJsonObject{{"ZADEROVIVA_DEVICE_ID", "v4l2:/dev/video0"},
                           {"ZADEROVIVA_DEVICE_NAME", "Carte HDMI"},
                           {"ZADEROVIVA_DEVICE_KIND", "capture-card"}};
    }
    void childEnvironmentNamesTheTarget()
    {
        QFETCH(QStringList, target);
        QFETCH(DeviceKind, kind);
        QFETCH(QJsonObject, expected);
        // Set in the test's own process, from which a child normally inherits its environment. The
        // values must not be seen in the child.
        qputenv("ZADEROVIVA_DEVICE_ID", "inherited");
        qputenv("ZADEROVIVA_DEVICE_KIND", "inherited");
        BridgeChild child({{"startup", QJsonArray{kSayReady}}});
        auto bridge = makeBridge();
        bridge->start(ControlTarget{target[0], target[1], target[2], kind});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready"}), kTimeout);
        // Removed only after "ready", when the child is already running with the environment it
        // was given.
        qunsetenv("ZADEROVIVA_DEVICE_ID");
        qunsetenv("ZADEROVIVA_DEVICE_KIND");
        // The whole object is compared, so in the rows without an address a ZADEROVIVA_WDA_URL
        // that is present but empty would fail.
        QCOMPARE(child.environment(), expected);
    }

    void startTwiceLaunchesOneChild()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}});
        auto bridge = makeBridge();
        // The second call finds a child already held and does nothing: "connecting" appears once,
        // a single launch is recorded and one "quit" is received.
        bridge->start({});
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready"}), kTimeout);
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready", "stopped"}),
                                  kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(child.receivedLines(), QStringList{kQuitLine}, kTimeout);
        QCOMPARE(child.launches().size(), 1);
        QCOMPARE(bridge->state(), ControlBridgeState::stopped());
    }

    void missingExecutable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("no file") << "none";
        QTest::newRow("not executable") << "plain";
        QTest::newRow("a directory") << "directory";
    }

    void missingExecutable()
    {
        QFETCH(QString, kind);
        // Nothing is installed at first, so each row decides what stands at the path: no file, a
        // copy without the right to execute, or a directory.
        BridgeChild child({{"startup", QJsonArray{kSayReady}}}, false);
        if (kind == "plain") {
            QFile::copy(BridgeChild::scriptPath(), child.bridgePath());
            QFile::setPermissions(child.bridgePath(), QFile::ReadOwner | QFile::WriteOwner);
        } else if (kind == "directory") {
            QDir().mkpath(child.bridgePath());
        }
        auto bridge = makeBridge();
        bridge->start({});
        // The failure comes alone: the program is looked for before "connecting" is published.
        QTRY_COMPARE_WITH_TIMEOUT(*states_, QStringList{failed(kMissingText)}, kTimeout);
        QCOMPARE(bridge->state(), ControlBridgeState::failed(kMissingText));

        // Nothing is held: a later start tries again.
        QDir(child.bridgePath()).removeRecursively();
        // The line above clears the row with a directory and this one the row with a plain file.
        // The path must be free before the child is installed there.
        QFile::remove(child.bridgePath());
        child.installChild();
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(
            *states_, (QStringList{failed(kMissingText), "connecting", "ready"}), kTimeout);
    }

    // The installed layout's resource directory, next to the executable's bin folder, is looked
    // at before the development tree.
    void installedLayoutComesFirst()
    {
        const QString resources =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../lib/zaderoviva");
        // The cleanup below deletes this directory with all it holds, so the test must not run
        // over one that it did not create.
        if (QFileInfo::exists(resources))
            QSKIP("a resource directory already exists next to the test executable");
        // The removal is done by a destructor because a failed check returns from the middle of
        // the test. A directory left behind would be found first by the other tests' bridges.
        struct Cleanup
        {
            QString path;
            ~Cleanup()
            {
                QDir(path).removeRecursively();
                QDir().rmdir(QFileInfo(path).path()); // "lib", if it is left empty
            }
        } cleanup{resources};
        QVERIFY(QDir().mkpath(resources + "/ControlBridge"));
        QVERIFY(
            QFile::link(BridgeChild::scriptPath(), resources + "/ControlBridge/control-bridge"));

        BridgeChild child({{"startup", QJsonArray{kSayReady}}}, false);
        QFile development(child.bridgePath()); // would fail to launch, were it taken
        QVERIFY(development.open(QIODevice::WriteOnly));
        development.write("not a program\n");
        development.close();
        development.setPermissions(development.permissions() | QFile::ExeOwner);

        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        // The development file cannot run, so reaching "ready" with one launch means that the
        // linked program in the installed layout was taken.
        QCOMPARE(child.launches().size(), 1);
    }

    void launchErrorLeavesNoChild()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}}, false);
        QFile file(child.bridgePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The literal is split because E is a hexadecimal digit: written in one piece, the escape
        // would take it in as well.
        file.write("\x7f"
                   "ELF not really a program\n");
        file.close();
        // With the right to execute, the file passes the check for a missing program, and the
        // failure comes from the attempt to run it.
        file.setPermissions(file.permissions() | QFile::ExeOwner);

        auto bridge = makeBridge();
        bridge->start({});
        const QString error = QStringLiteral(
            "Impossible de lancer « control-bridge » : format d’exécutable non reconnu.");
        // A launch that fails publishes no "connecting" either, and the reason is worded in the
        // message.
        QTRY_COMPARE_WITH_TIMEOUT(*states_, QStringList{failed(error)}, kTimeout);

        QFile::remove(child.bridgePath());
        child.installChild();
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{failed(error), "connecting", "ready"}),
                                  kTimeout);
    }

    void stopWithoutChildPublishesStopped()
    {
        BridgeChild child{QJsonObject{}};
        auto bridge = makeBridge();
        bridge->stop();
        bridge->stop();
        // Each stop publishes its state even though there is no child to end and the state was
        // already "stopped".
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"stopped", "stopped"}), kTimeout);
        QCOMPARE(child.launches().size(), 0);
    }

    // Everything the child wrote before it exited is acted on before its exit is.
    void childEndingOnItsOwn()
    {
        // These lines take 300 × 23 = 6,900 bytes, which fit in a Linux pipe's default 65,536. The
        // child can therefore write them all and exit while the bridge is still reading.
        const int connectingLines = 300;
        BridgeChild child(
            {{"startup",
              QJsonArray{kSayReady,
                         repeated(QStringLiteral("{\"event\":\"connecting\"}\n"), connectingLines),
                         write("{\"event\":\"failed\",\"message\":\"dernier mot\"}\n"),
                         step(QStringLiteral("exit"), 3)}}});
        auto bridge = makeBridge();
        bridge->start({});
        QStringList run{"connecting", "ready"};
        for (int i = 0; i < connectingLines; ++i)
            run.append("connecting");
        // The child's own failure comes first. The message about the ended channel is added by the
        // bridge, once the output has been used up.
        run << failed("dernier mot") << failed(kEndedText);
        QTRY_COMPARE_WITH_TIMEOUT(*states_, run, kTimeout);

        // No child is held any more: stop writes nothing, and start launches a new one.
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(*states_, run + QStringList{"stopped"}, kTimeout);
        bridge->start({});
        // The scenario has not changed, so the second child produces the same whole sequence after
        // "stopped".
        QTRY_COMPARE_WITH_TIMEOUT(*states_, run + QStringList{"stopped"} + run, kTimeout);
        QCOMPARE(child.launches().size(), 2);
        // No "quit" either: the first child was gone when stop was called, and the second has not
        // been stopped.
        QCOMPARE(child.receivedLines(), QStringList());
    }

    void childEndingAfterStop_data()
    {
        QTest::addColumn<QJsonObject>("scenario");
        QTest::newRow("ends on quit") << QJsonObject{{"startup", QJsonArray{kSayReady}}};
        // The empty list overrides what the child does on "quit", so the line alone does not end
        // it and the signal has to.
        QTest::newRow("ends on the termination signal only")
            << QJsonObject{{"startup", QJsonArray{kSayReady}}, {"onQuit", QJsonArray()}};
        // Ignoring the signal gives the child time to write two more events before it exits.
        // Neither may reach the callback, since "stopped" has been published.
        QTest::newRow("speaks after quit, then ends") << QJsonObject{
            {"startup", QJsonArray{kSayReady}},
            {"ignoreTerm", true},
            {"onQuit", QJsonArray{write("{\"event\":\"ready\"}\n{\"event\":\"failed\"}\n"),
                                  step(QStringLiteral("exit"), 0)}}};
    }

    void childEndingAfterStop()
    {
        QFETCH(QJsonObject, scenario);
        BridgeChild child(scenario);
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(child.receivedLines(), QStringList{kQuitLine}, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);
        // The child's end reaches the bridge's queue after its last words; give both the time
        // to arrive: neither may be published.
        QTest::qWait(300);
        // Compared once after the pause instead of being awaited, because the point is that
        // nothing more arrives.
        QCOMPARE(*states_, (QStringList{"connecting", "ready", "stopped"}));
    }

    // A "failed" event is only the child's report: the process is still running and held, unlike
    // after a write that fails. A stop is needed before another start can launch.
    void failedChildIsKeptUntilStop()
    {
        BridgeChild child(
            {{"startup", QJsonArray{write("{\"event\":\"failed\",\"message\":\"occupé\"}\n")}}});
        auto bridge = makeBridge();
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", failed("occupé")}),
                                  kTimeout);
        bridge->start({}); // the child is still held: nothing happens
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(
            *states_, (QStringList{"connecting", failed("occupé"), "stopped"}), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(child.receivedLines(), QStringList{kQuitLine}, kTimeout);
        QCOMPARE(child.launches().size(), 1);
    }

    // A write that fails ends the channel: the child is ended and no longer held, so nothing
    // more is written to it and a later start launches a fresh one.
    void writingToClosedInputFails()
    {
        // The input is closed before "ready" is said, so the first command the bridge may send
        // already finds no reader. The child would otherwise stay after that, and it is the bridge
        // that ends it.
        BridgeChild child({{"startup", QJsonArray{step(QStringLiteral("closeInput")), kSayReady}},
                           {"stayAfterInputEnds", true}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        // A single character is enough: the write fails because nobody reads, not because the pipe
        // is full.
        bridge->type(QStringLiteral("a"));
        const QString error =
            QStringLiteral("Impossible d’envoyer une commande à « control-bridge » : "
                           "le programme s’est arrêté ou ne lit plus ses commandes.");
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready", failed(error)}),
                                  kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);

        // The failed child is no longer held, so this adds "stopped" to the history and has no one
        // to send "quit" to.
        bridge->stop();
        child.setScenario({{"startup", QJsonArray{kSayReady}}});
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(
            *states_,
            (QStringList{"connecting", "ready", failed(error), "stopped", "connecting", "ready"}),
            kTimeout);
        QCOMPARE(child.launches().size(), 2);
    }

    // A child that stops reading cannot hold the bridge's queue: once its input has stayed full
    // for a while the write fails and the child is ended. The command written half-way is never
    // followed by another one, "quit" included: the child never reads a line glued to it.
    void childThatStopsReading()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}, {"neverRead", true}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        // Each command is 20,029 bytes with its JSON and line feed. Three make 60,087, so the
        // fourth no longer fits whole in a Linux pipe of 65,536 and is cut part-way.
        const QString text(20000, QLatin1Char('a'));
        for (int i = 0; i < 8; ++i) // more than a pipe holds
            bridge->type(text);
        const QString error =
            QStringLiteral("Impossible d’envoyer une commande à « control-bridge » : "
                           "le programme ne lit plus ses commandes.");
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready", failed(error)}),
                                  kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(
            *states_, (QStringList{"connecting", "ready", failed(error), "stopped"}), kTimeout);
        // Every line that did arrive must be a JSON object by itself. A command glued to a
        // half-written one would form a line that does not parse.
        for (const QString& line : child.receivedLines())
            QVERIFY2(QJsonDocument::fromJson(line.toUtf8()).isObject(), qPrintable(line.left(80)));
    }

    // Stopping the channel or dropping the bridge ends even a child that ignores the termination
    // signal, and nothing of it (process, reader thread, pipes) outlives the channel: the bridge
    // lets go of its process (tst_childprocess covers the escalation itself).
    void childIgnoringTerminationIsKilled_data()
    {
        QTest::addColumn<bool>("destroyBridge");
        QTest::newRow("stop") << false;
        QTest::newRow("bridge destroyed") << true;
    }
    void childIgnoringTerminationIsKilled()
    {
        QFETCH(bool, destroyBridge);
        // This child does nothing on "quit", ignores the signal and stays after its input ends, so
        // only a kill remains.
        BridgeChild child({{"startup", QJsonArray{kSayReady}},
                           {"ignoreTerm", true},
                           {"onQuit", QJsonArray()},
                           {"stayAfterInputEnds", true}});
        // Counted before the bridge exists, so that its pipes are not part of the figure to return
        // to.
        const int descriptorsBefore = openDescriptorCount();
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        if (destroyBridge)
            bridge.reset();
        else
            bridge->stop();
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);
        // Waited for separately, as the bridge's ends of the pipes may be closed a moment after
        // the process has gone. Equality catches a single descriptor left open.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptorCount(), descriptorsBefore, kTimeout);
        // "quit" is still written when the bridge is destroyed rather than stopped.
        QCOMPARE(child.receivedLines(), QStringList{kQuitLine});
    }

    // A child flooding its output while the bridge's queue is held up by a write: the reader
    // stops reading once a bounded amount waits, so memory stays flat.
    void floodWhileTheQueueWaitsIsBounded()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("the sanitizer's allocator keeps freed memory aside, which hides the figure");
#endif
        const qint64 peakBefore = peakResidentKiB();
        // The count is 200 × 1,048,576 = 209,715,200 bytes without a line feed. The sleep before
        // it leaves the test time to see "ready" and start the long write, so the flood meets a
        // queue that is already waiting.
        BridgeChild child({{"startup", QJsonArray{kSayReady, step(QStringLiteral("sleep"), 0.3),
                                                  repeated(QStringLiteral("x"), 200 << 20)}},
                           {"neverRead", true}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        bridge->type(QString(200000, QLatin1Char('a'))); // waits 2 s for a child that never reads
        // The third state is the failure of the write, which ends the wait of the bridge's queue.
        QTRY_COMPARE_WITH_TIMEOUT(states_->size(), 3, kTimeout);
        // The limit of 48 MiB is about a quarter of what the child sends, so keeping all of the
        // output in memory would exceed it clearly.
        QVERIFY2(
            peakResidentKiB() - peakBefore < qint64{48} * 1024,
            qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakResidentKiB() - peakBefore)));
    }

    // Thousands of events reach the callback one by one and in order, but not as one main-thread
    // task each.
    void stateDeliveriesAreBatched()
    {
        const int events = 5000;
        BridgeChild child(
            {{"startup", QJsonArray{repeated(QStringLiteral("{\"event\":\"ready\"}\n"), events),
                                    write("{\"event\":\"failed\",\"message\":\"fin\"}\n")}}});
        auto bridge = makeBridge();
        bridge->start({});
        // The main thread is busy while the bridge publishes everything.
        QElapsedTimer waited;
        waited.start();
        // Sleeps without running the event loop, so deliveries pile up while the bridge works on.
        // state() already answers with the newest state, ahead of what the callback has seen,
        // which makes it usable as the sign that all is published.
        while (bridge->state() != ControlBridgeState::failed(QStringLiteral("fin")) &&
               waited.elapsed() < kTimeout)
            QTest::qSleep(10);

        // Installed before the event loop runs again, so the calls that carry the waiting
        // deliveries are counted.
        MetaCallCounter counter;
        QStringList expected{"connecting"};
        for (int i = 0; i < events; ++i)
            expected.append("ready");
        expected.append(failed("fin"));
        QTRY_COMPARE_WITH_TIMEOUT(*states_, expected, kTimeout);
        // The history has 5,002 entries: "connecting", 5,000 times "ready" and the failure. One
        // call for each would count thousands, so fewer than 20 shows that they travel in groups.
        QVERIFY2(counter.count < 20, qPrintable(QString::number(counter.count)));
    }

    // Starting a thread can throw (no room for its stack): the launch fails like any other, the
    // child spawned meanwhile is ended, and the application goes on.
    void threadCreationFailureIsALaunchFailure()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}});
        // Shared with the function below, which the bridge may keep longer than this scope lasts.
        auto refuseNext = std::make_shared<std::atomic<bool>>(true);
        // Set up by hand as in makeBridge(), which has no way to pass a function that starts
        // threads.
        states_ = std::make_shared<QStringList>();
        auto bridge = ControlBridge::create([refuseNext](std::function<void()> work) {
            // exchange returns the old value and stores false, so only the first request for a
            // thread is refused. The exception is of the type std::thread throws when the system
            // cannot start one.
            if (refuseNext->exchange(false))
                throw std::system_error(EAGAIN, std::generic_category(), "thread");
            ChildProcess::startDetachedThread(std::move(work));
        });
        bridge->setOnStateChange([states = states_](const ControlBridgeState& state) {
            states->append(describe(state));
        });

        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(states_->size(), 1, kTimeout);
        // Only the beginning is compared, as the rest is the description of the error.
        QVERIFY2(states_->last().startsWith(
                     failed(QStringLiteral("Impossible de lancer « control-bridge » : "))),
                 qPrintable(states_->last()));
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);
        QCOMPARE(bridge->state().kind, ControlBridgeState::Kind::Failed);

        // Nothing is held: the next start launches.
        bridge->start({});
        // mid(1) leaves out the failure checked above and keeps the states of the second start.
        QTRY_COMPARE_WITH_TIMEOUT(states_->mid(1), (QStringList{"connecting", "ready"}), kTimeout);
    }

    void commandLines()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        // An empty text writes nothing: the expected lines begin with "a".
        bridge->type(QString());
        bridge->type(QStringLiteral("a"));
        // Accented letters and typographic signs are written as they are. Quotes and the line feed
        // are escaped, which keeps the command on a single line.
        bridge->type(QStringLiteral("é’… « » \"guillemets\"\n"));
        bridge->pressKey(HidUsage::Return, {});
        // The modifiers are written as plain numbers, in the order given.
        bridge->pressKey(HidUsage(4), {225, 226});
        bridge->pressHomeButton();
        bridge->touch(TouchPhase::Down, 0, 65535);
        // Called straight after the commands. They are all written before "quit", although nothing
        // waited for them.
        bridge->stop();
        QTRY_COMPARE_WITH_TIMEOUT(
            child.receivedLines(),
            (QStringList{textLine("a"), textLine(R"(é’… « » \"guillemets\"\n)"),
                         R"({"command":"key","modifiers":[],"usage":40})",
                         R"({"command":"key","modifiers":[225,226],"usage":4})",
                         R"({"command":"button","name":"home"})", touchLine("down", 0, 65535),
                         kQuitLine}),
            kTimeout);
    }

    void commandsWhileConnectingAreDropped()
    {
        // With an empty scenario the child never says "ready" on its own, so the bridge stays in
        // "connecting" until the test speaks for it.
        BridgeChild child{QJsonObject{}};
        auto bridge = makeBridge();
        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(*states_, QStringList{"connecting"}, kTimeout);
        bridge->touch(TouchPhase::Down, 1, 1);
        bridge->touch(TouchPhase::Move, 2, 2);
        bridge->touch(TouchPhase::Up, 3, 3);
        bridge->type(QStringLiteral("avant"));
        bridge->pressKey(HidUsage::Return, {});
        bridge->pressHomeButton();
        child.say("{\"event\":\"ready\"}\n");
        QTRY_COMPARE_WITH_TIMEOUT(*states_, (QStringList{"connecting", "ready"}), kTimeout);
        QStringList expected;
        // The list is empty before this call, so the marker must be the very first line received:
        // none of the six commands above came through, not even late.
        CHECKED(barrier(*bridge, child, expected));
        // The touches were dropped whole: an acknowledgement now finds nothing to send.
        CHECKED(acknowledge(child));
        // Would show a line set free by the acknowledgement just before.
        CHECKED(barrier(*bridge, child, expected));
    }

    // The flow control itself is TouchFlow's (tst_touchflow); end to end, a stop forgets the
    // held-back release, and a fast drag keeps to two moves in flight.
    void stopDiscardsHeldBackUp()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        QStringList expected;
        bridge->touch(TouchPhase::Down, 1, 1);
        bridge->touch(TouchPhase::Up, 2, 2);
        // The release is split: a move to its position goes out at once, while the "up" itself
        // waits for that move to be acknowledged. No "up" is therefore expected here.
        expected << touchLine("down", 1, 1) << touchLine("move", 2, 2);
        CHECKED(barrier(*bridge, child, expected));
        bridge->stop();
        expected << kQuitLine;
        QTRY_COMPARE_WITH_TIMEOUT(child.receivedLines(), expected, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);

        bridge->start({});
        QTRY_COMPARE_WITH_TIMEOUT(
            *states_, (QStringList{"connecting", "ready", "stopped", "connecting", "ready"}),
            kTimeout);
        // If the held-back "up" had survived the stop, this acknowledgement would send it to the
        // second child, and the barrier that follows would find it.
        CHECKED(acknowledge(child));
        // The received lines run on across both children, so the list built for the first one is
        // continued.
        CHECKED(barrier(*bridge, child, expected));
    }

    // A fast drag against a child acknowledging every move: never more than two moves are
    // unacknowledged, and the gesture ends at the release position.
    void dragAgainstAcknowledgingChild()
    {
        BridgeChild child({{"startup", QJsonArray{kSayReady}}, {"ackMoves", true}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        bridge->touch(TouchPhase::Down, 0, 0);
        // The short pause after each ten moves runs the event loop and gives the child time to
        // answer, so that sending and acknowledging overlap.
        for (int i = 1; i <= 300; ++i) {
            bridge->touch(TouchPhase::Move, i, i);
            if (i % 10 == 0)
                QTest::qWait(1);
        }
        bridge->touch(TouchPhase::Up, 301, 301);
        QTRY_VERIFY_WITH_TIMEOUT(!child.receivedLines().isEmpty() &&
                                     child.receivedLines().last() == touchLine("up", 301, 301),
                                 kTimeout);
        const QStringList lines = child.receivedLines();
        int inFlight = 0, moves = 0;
        // Replays the child's record in order. A move adds one and the child's own note "#
        // touchAck" takes one away, so a third move before a note would bring the count to 3 and
        // fail.
        for (const QString& line : lines) {
            if (line.contains(QLatin1String("\"move\""))) {
                ++moves;
                QVERIFY2(++inFlight <= 2, qPrintable(line));
            } else if (line == QLatin1String("# touchAck")) {
                --inFlight;
            }
        }
        // Without this, a drag reduced to its final move would pass the check above.
        QVERIFY(moves >= 2);
        // The last three lines are the move to the release position, the note of its
        // acknowledgement and the "up", so the move is at size - 3.
        QCOMPARE(lines.at(lines.size() - 3), touchLine("move", 301, 301));
    }

    void destructionStopsTheChildAndDeliversNothing()
    {
        // The empty list means that "quit" alone does not end the child.
        BridgeChild child({{"startup", QJsonArray{kSayReady}}, {"onQuit", QJsonArray()}});
        auto bridge = makeBridge();
        CHECKED(startReady(*bridge));
        child.say("{\"event\":\"connecting\"}\n");
        QTRY_COMPARE_WITH_TIMEOUT(states_->size(), 3, kTimeout);
        // Not waited for: the bridge is dropped while this event is still on its way, wherever it
        // has got to. It must not reach the callback.
        child.say("{\"event\":\"ready\"}\n");
        bridge.reset();
        QTRY_COMPARE_WITH_TIMEOUT(child.receivedLines(), QStringList{kQuitLine}, kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout); // the signal ended it
        QTest::qWait(100);
        // "stopped" is missing as well: unlike stop(), destruction publishes nothing.
        QCOMPARE(*states_, (QStringList{"connecting", "ready", "connecting"}));
    }

    // The last owner may go away while the bridge's queue, a reader thread or the main queue holds
    // it for a moment; the sanitizer builds check that nothing freed is touched.
    void destructionWhileBusy()
    {
        BridgeChild child(
            {{"startup",
              QJsonArray{kSayReady, repeated(QStringLiteral("{\"event\":\"ready\"}\n"), 20000)}},
             {"ackMoves", true}});
        for (int round = 0; round < 12; ++round) {
            auto bridge = makeBridge();
            bridge->start({});
            // Looks for the word only, since the number of "ready" states already delivered
            // differs from run to run.
            QTRY_VERIFY_WITH_TIMEOUT(states_->contains("ready"), kTimeout);
            // The load grows from 0 touches in the first round to 220 in the last. Every seventh
            // one, beginning with i = 0, is a "down" and so starts a gesture anew.
            for (int i = 0; i < round * 20; ++i)
                bridge->touch(i % 7 ? TouchPhase::Move : TouchPhase::Down, i, i);
            // Odd rounds run the waiting deliveries just before the bridge goes, while even rounds
            // leave them queued on the main thread.
            if (round % 2)
                QCoreApplication::processEvents();
            bridge.reset();
        }
        QTRY_VERIFY_WITH_TIMEOUT(child.areAllChildrenGone(), kTimeout);
        // One launch for each of the 12 rounds, though several children may have been ending at
        // the same time.
        QCOMPARE(child.launches().size(), 12);
    }

    // A child writing 100 MB without a line feed: the line is dropped whole, memory stays flat,
    // and the next line is acted on.
    void hugeLineIsDropped()
    {
        const qint64 peakBefore = peakResidentKiB();
        // The three writes form one long line, which would be a valid "connecting" event if it
        // were kept whole. The expected states hold only the bridge's own "connecting", so the
        // line was dropped and not acted on.
        BridgeChild child(
            {{"startup",
              QJsonArray{
                  write("{\"event\":\"connecting\",\"pad\":\""),
                  repeated(QStringLiteral("x"), 100 << 20),
                  write("\"}\n{\"event\":\"failed\",\"message\":\"après la longue ligne\"}\n")}}});
        auto bridge = makeBridge();
        bridge->start({});
        // Given 60 seconds instead of kTimeout, as 100 MiB have to pass through the pipe first.
        QTRY_COMPARE_WITH_TIMEOUT(
            *states_, (QStringList{"connecting", failed("après la longue ligne")}), 60000);
#if !defined(__SANITIZE_ADDRESS__)
        // The allocator of the sanitizer builds keeps freed memory aside, which hides this figure.
        QVERIFY2(
            peakResidentKiB() - peakBefore < qint64{48} * 1024,
            qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakResidentKiB() - peakBefore)));
#else
        // Keeps the variable in use where the comparison is compiled out, which avoids a warning.
        Q_UNUSED(peakBefore);
#endif
    }
};

// Creates the QCoreApplication whose event loop delivers the states while the QTRY macros wait.
QTEST_GUILESS_MAIN(TestControlBridge)
#include "tst_controlbridge.moc"
