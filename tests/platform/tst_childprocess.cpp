// ChildProcess against a real child: tests/support/scripted_child.py (through BridgeChild.h,
// which gives it its scenario in the current directory), launched directly.

#include "platform/ChildProcess.h"
#include "tests/support/BridgeChild.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int kTimeout = 20000;

QJsonArray step(const QString& kind, const QJsonValue& value = {})
{
    return value.isUndefined() ? QJsonArray{kind} : QJsonArray{kind, value};
}

QJsonArray write(const QString& text)
{
    return step(QStringLiteral("write"), text);
}

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// What the reader thread handed over, read from the test's thread.
struct Received
{
    mutable std::mutex mutex;
    QByteArray output;
    QByteArray error;
    std::optional<ChildProcess::ExitStatus> end;
    bool outputAfterEnd = false;
    std::vector<ChildProcess::OutputChunk> held; // while `holdOutput`, chunks are kept alive
    bool holdOutput = false;

    // The handlers share the object: the reader thread may outlive the test's hold on it.
    static ChildProcess::Handlers handlers(const std::shared_ptr<Received>& self)
    {
        return {[self](ChildProcess::OutputChunk chunk) {
                    std::lock_guard lock(self->mutex);
                    self->outputAfterEnd |= self->end.has_value();
                    self->output += chunk.bytes;
                    if (self->holdOutput)
                        self->held.push_back(std::move(chunk));
                },
                [self](const QByteArray& bytes) {
                    std::lock_guard lock(self->mutex);
                    self->error += bytes;
                },
                [self](ChildProcess::ExitStatus status) {
                    std::lock_guard lock(self->mutex);
                    self->end = status;
                }};
    }
    QByteArray outputSoFar() const
    {
        std::lock_guard lock(mutex);
        return output;
    }
    bool hasEnded() const
    {
        std::lock_guard lock(mutex);
        return end.has_value();
    }
    qsizetype heldBytes() const
    {
        std::lock_guard lock(mutex);
        qsizetype bytes = 0;
        for (const auto& chunk : held)
            bytes += chunk.bytes.size();
        return bytes;
    }
};

const QString kChildName = QStringLiteral("scripted_child.py");

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

    std::shared_ptr<ChildProcess> launch(const std::shared_ptr<Received>& received)
    {
        QString error;
        auto child = ChildProcess::launch(BridgeChild::scriptPath(), {},
                                          Received::handlers(received), &error);
        if (!child)
            qWarning("launch failed: %s", qPrintable(error));
        return child;
    }

private Q_SLOTS:
    // Descriptors the application opened without close-on-exec (a capture device's, a socket's)
    // never reach the child: it gets its three pipes and nothing else.
    void onlyTheStandardStreamsReachTheChild()
    {
        BridgeChild scenario({{"startup", QJsonArray{write("prêt\n")}}});
        QTemporaryDir folder;
        const QByteArray leaked = QFile::encodeName(folder.filePath(QStringLiteral("leaked")));
        const int fd = ::open(leaked.constData(), O_CREAT | O_RDWR, 0600); // no O_CLOEXEC
        QVERIFY(fd > 2);
        auto received = std::make_shared<Received>();
        auto child = launch(received);
        ::close(fd);
        QVERIFY(child);
        QTRY_COMPARE_WITH_TIMEOUT(received->outputSoFar(), QByteArray("prêt\n"), kTimeout);
        const QStringList descriptors = scenario.openDescriptors();
        QCOMPARE(descriptors.size(), 3);
        for (int i = 0; i < 3; ++i)
            QVERIFY2(descriptors.at(i).startsWith(QStringLiteral("%1 pipe:").arg(i)),
                     qPrintable(descriptors.join(QLatin1String(", "))));
    }

    // Everything written before the child exited comes before its exit, and the exit says how.
    void outputComesBeforeTheEnd()
    {
        BridgeChild scenario(
            {{"startup", QJsonArray{QJsonArray{QStringLiteral("writeRepeated"),
                                               QStringLiteral("ligne\n"), 3000},
                                    step(QStringLiteral("stderr"), QStringLiteral("diagnostic")),
                                    step(QStringLiteral("exit"), 3)}}});
        auto received = std::make_shared<Received>();
        auto child = launch(received);
        QVERIFY(child);
        QTRY_VERIFY_WITH_TIMEOUT(received->hasEnded(), kTimeout);
        std::lock_guard lock(received->mutex);
        QVERIFY2(received->output.size() > 0, received->error.constData());
        QCOMPARE(received->output, QByteArray("ligne\n").repeated(3000));
        QVERIFY(!received->outputAfterEnd);
        QVERIFY(!received->end->isSignal);
        QCOMPARE(received->end->code, 3);
        QCOMPARE(received->error, QByteArray("diagnostic"));
    }

    // A child that ignores the termination signal is killed once the grace period has passed,
    // whether the object is kept or dropped, and reaped: nothing of it (process, reader thread,
    // pipes) outlives it.
    void terminationEscalatesToKill_data()
    {
        QTest::addColumn<bool>("dropObject");
        QTest::newRow("kept") << false;
        QTest::newRow("dropped after terminate") << true;
    }
    void terminationEscalatesToKill()
    {
        QFETCH(bool, dropObject);
        BridgeChild scenario({{"startup", QJsonArray{write("prêt\n")}},
                              {"ignoreTerm", true},
                              {"stayAfterInputEnds", true}});
        const int descriptorsBefore = openDescriptorCount();
        auto received = std::make_shared<Received>();
        auto child = launch(received);
        QVERIFY(child);
        // The child blocks the signal before it speaks.
        QTRY_COMPARE_WITH_TIMEOUT(received->outputSoFar(), QByteArray("prêt\n"), kTimeout);
        child->terminate(std::chrono::milliseconds(200));
        if (dropObject)
            child.reset();
        QTRY_VERIFY_WITH_TIMEOUT(received->hasEnded(), kTimeout);
        {
            std::lock_guard lock(received->mutex);
            QVERIFY(received->end->isSignal);
            QCOMPARE(received->end->code, SIGKILL);
        }
        QTRY_VERIFY_WITH_TIMEOUT(scenario.areAllChildrenGone(), kTimeout);
        child.reset();
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptorCount(), descriptorsBefore, kTimeout);
    }

    // While the output handed over is still held, the reader stops reading: a chatty child waits
    // in its pipe instead of filling our memory. Once it is given back, the rest comes.
    void heldOutputStopsTheReader()
    {
        const int lines = 16 * 1024;
        const QByteArray line(63, 'x');
        BridgeChild scenario(
            {{"startup", QJsonArray{QJsonArray{QStringLiteral("writeRepeated"),
                                               QString::fromLatin1(line + '\n'), lines},
                                    step(QStringLiteral("exit"), 0)}}});
        auto received = std::make_shared<Received>();
        received->holdOutput = true;
        auto child = launch(received);
        QVERIFY(child);
        QTRY_VERIFY_WITH_TIMEOUT(received->heldBytes() >= ChildProcess::kMaximumPendingOutput,
                                 kTimeout);
        // The child has far more to say; the reader must wait for us. (Waiting longer can only
        // let a reader that does not stop read more.)
        QTest::qWait(200);
        const qsizetype oneRead = qsizetype{64} * 1024;
        QVERIFY2(received->heldBytes() <= ChildProcess::kMaximumPendingOutput + oneRead,
                 qPrintable(QString::number(received->heldBytes())));
        QVERIFY(!received->hasEnded());
        {
            std::lock_guard lock(received->mutex);
            received->holdOutput = false;
            received->held.clear();
        }
        QTRY_VERIFY_WITH_TIMEOUT(received->hasEnded(), kTimeout);
        QCOMPARE(received->outputSoFar(), (line + '\n').repeated(lines));
    }

    // Writing to a child that closed its input fails with the user's text, and the input is
    // closed for good: nothing can follow the part that did go through.
    void writingToAClosedInputFails()
    {
        BridgeChild scenario(
            {{"startup", QJsonArray{step(QStringLiteral("closeInput")), write("prêt\n")}},
             {"stayAfterInputEnds", true}});
        auto received = std::make_shared<Received>();
        auto child = launch(received);
        QVERIFY(child);
        QTRY_COMPARE_WITH_TIMEOUT(received->outputSoFar(), QByteArray("prêt\n"), kTimeout);
        QString error;
        QVERIFY(!child->write("a\n", &error));
        QCOMPARE(error, QStringLiteral("Impossible d’envoyer une commande à « %1 » : le programme "
                                       "s’est arrêté ou ne lit plus ses commandes.")
                            .arg(kChildName));
        error.clear();
        QVERIFY(!child->write("b\n", &error));
        QVERIFY(!error.isEmpty());
        child->terminate();
        QTRY_VERIFY_WITH_TIMEOUT(scenario.areAllChildrenGone(), kTimeout);
    }

    // A child that stops reading cannot hold the writer: once its input has stayed full for the
    // timeout, the write fails.
    void writingToAChildThatStopsReadingTimesOut()
    {
        BridgeChild scenario({{"startup", QJsonArray{write("prêt\n")}}, {"neverRead", true}});
        auto received = std::make_shared<Received>();
        auto child = launch(received);
        QVERIFY(child);
        QTRY_COMPARE_WITH_TIMEOUT(received->outputSoFar(), QByteArray("prêt\n"), kTimeout);
        QString error;
        QVERIFY(!child->write(QByteArray(1 << 20, 'a'), &error, std::chrono::milliseconds(300)));
        QCOMPARE(error, QStringLiteral("Impossible d’envoyer une commande à « %1 » : le programme "
                                       "ne lit plus ses commandes.")
                            .arg(kChildName));
        child->terminate();
        QTRY_VERIFY_WITH_TIMEOUT(scenario.areAllChildrenGone(), kTimeout);
    }

    // No reader thread, no child: the one spawned is ended and reaped, and the error goes up.
    void threadStartFailureLeavesNoChild()
    {
        BridgeChild scenario({{"startup", QJsonArray{write("prêt\n")}}});
        const int descriptorsBefore = openDescriptorCount();
        auto received = std::make_shared<Received>();
        QString error;
        QVERIFY_THROWS_EXCEPTION(
            std::system_error,
            ChildProcess::launch(BridgeChild::scriptPath(), {}, Received::handlers(received),
                                 &error, [](const std::function<void()>&) {
                                     throw std::system_error(EAGAIN, std::generic_category(),
                                                             "thread");
                                 }));
        // Reaped: no child of ours is left, not even a zombie.
        QTRY_VERIFY_WITH_TIMEOUT(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD, kTimeout);
        QCOMPARE(openDescriptorCount(), descriptorsBefore);
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
