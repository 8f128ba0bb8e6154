#pragma once

// A test control-bridge child (tests/support/scripted_child.py) placed where the development
// lookup finds it: a temporary directory made the current directory, holding
// .build/control-dist/control-bridge/control-bridge, its scenario, and the FIFO through which the
// test makes the child speak. The child records there every line it reads (received.txt), its
// process id (launches.txt), the descriptors it was started with (fds.txt) and the ZADEROVIVA_
// variables of its environment (environment.json).

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

class BridgeChild
{
public:
    static QString scriptPath() { return QStringLiteral(ZV_BRIDGE_CHILD_SCRIPT); }

    // The child reports "ready" at once and acknowledges every move.
    static QJsonObject readyScenario()
    {
        return QJsonObject{{QStringLiteral("startup"),
                            QJsonArray{QJsonArray{QStringLiteral("write"),
                                                  QStringLiteral("{\"event\":\"ready\"}\n")}}},
                           {QStringLiteral("ackMoves"), true}};
    }
    // The child reports "failed" with `message` at once.
    static QJsonObject failingScenario(const QString& message)
    {
        const QJsonObject event{{QStringLiteral("event"), QStringLiteral("failed")},
                                {QStringLiteral("message"), message}};
        const QString line =
            QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)) + u'\n';
        return QJsonObject{
            {QStringLiteral("startup"), QJsonArray{QJsonArray{QStringLiteral("write"), line}}}};
    }

    // `install` false leaves the place of the executable empty.
    explicit BridgeChild(const QJsonObject& scenario = readyScenario(), bool install = true)
    {
        setScenario(scenario);
        const QByteArray fifo = QFile::encodeName(dir_.filePath(QStringLiteral("say.fifo")));
        ::mkfifo(fifo.constData(), 0600);
        // Held open for reading and writing: what the test says waits there until a child reads.
        sayFd_ = ::open(fifo.constData(), O_RDWR | O_CLOEXEC);
        QDir(dir_.path()).mkpath(QStringLiteral(".build/control-dist/control-bridge"));
        if (install)
            installChild();
        QDir::setCurrent(dir_.path());
    }
    // Waits (a while) for the children to end, so that none writes into the folder as it goes;
    // one that does not end is killed: no test leaves a process behind.
    ~BridgeChild()
    {
        QDeadlineTimer deadline(20000);
        for (const qint64 pid : launches()) {
            while (!hasEnded(pid) && !deadline.hasExpired())
                QThread::msleep(10);
            if (!hasEnded(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
        QDir::setCurrent(previousDirectory_);
        ::close(sayFd_);
    }

    BridgeChild(const BridgeChild&) = delete;
    BridgeChild& operator=(const BridgeChild&) = delete;

    // For the next launch.
    void setScenario(const QJsonObject& scenario) const
    {
        QFile file(dir_.filePath(QStringLiteral("scenario.json")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(scenario).toJson());
    }

    QString path() const { return dir_.path(); }
    QString bridgePath() const
    {
        return dir_.filePath(QStringLiteral(".build/control-dist/control-bridge/control-bridge"));
    }
    void installChild() const
    {
        QFile::remove(bridgePath());
        QFile::link(scriptPath(), bridgePath());
    }

    // The child copies these bytes to its standard output.
    void say(const QByteArray& bytes) const
    {
        const ssize_t written = ::write(sayFd_, bytes.constData(), size_t(bytes.size()));
        Q_ASSERT(written == bytes.size());
        Q_UNUSED(written);
    }

    // Every line the children have read so far, as read, with "# touchAck" for each
    // acknowledgement sent.
    QStringList receivedLines() const { return lines(QStringLiteral("received.txt")); }
    // Every command line the children have read so far, parsed; acknowledgements left out.
    QList<QJsonObject> received() const
    {
        QList<QJsonObject> commands;
        for (const QString& line : receivedLines())
            if (!line.startsWith(u'#'))
                commands.append(QJsonDocument::fromJson(line.toUtf8()).object());
        return commands;
    }
    // The received commands as short strings: "down 32768 32768", "key 40", "text a", "home"…
    QStringList receivedSummary() const
    {
        QStringList summary;
        for (const QJsonObject& c : received()) {
            const QString command = c.value(QStringLiteral("command")).toString();
            if (command == QLatin1String("touch"))
                summary << QStringLiteral("%1 %2 %3")
                               .arg(c.value(QStringLiteral("phase")).toString())
                               .arg(c.value(QStringLiteral("x")).toInt())
                               .arg(c.value(QStringLiteral("y")).toInt());
            else if (command == QLatin1String("key"))
                summary << QStringLiteral("key %1%2")
                               .arg(c.value(QStringLiteral("usage")).toInt())
                               .arg(c.value(QStringLiteral("modifiers")).toArray().isEmpty()
                                        ? QString()
                                        : QStringLiteral(" with modifiers"));
            else if (command == QLatin1String("text"))
                summary << QStringLiteral("text ") + c.value(QStringLiteral("text")).toString();
            else if (command == QLatin1String("button"))
                summary << c.value(QStringLiteral("name")).toString();
            else
                summary << command;
        }
        return summary;
    }

    QList<qint64> launches() const
    {
        QList<qint64> pids;
        for (const QString& line : lines(QStringLiteral("launches.txt")))
            pids.append(line.toLongLong());
        return pids;
    }
    // Every child launched so far has ended and been reaped by its parent.
    bool areAllChildrenGone() const
    {
        const QList<qint64> pids = launches();
        return std::all_of(pids.begin(), pids.end(),
                           [](qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; });
    }

    // What the descriptors of the last child pointed at when it started, "fd target" each.
    QStringList openDescriptors() const { return lines(QStringLiteral("fds.txt")); }
    // The ZADEROVIVA_ variables the last child was started with.
    QJsonObject environment() const
    {
        QFile file(dir_.filePath(QStringLiteral("environment.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private:
    QStringList lines(const QString& name) const
    {
        QFile file(dir_.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList result = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        result.removeLast(); // after the last line feed; an unfinished line is not there yet
        return result;
    }

    // Gone, or a zombie whose parent has not reaped it yet.
    static bool hasEnded(qint64 pid)
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray text = stat.readAll();
        const qsizetype end = text.lastIndexOf(')');
        return end < 0 || text.mid(end + 2, 1) == "Z";
    }

    QString previousDirectory_ = QDir::currentPath();
    QTemporaryDir dir_;
    int sayFd_ = -1;
};
