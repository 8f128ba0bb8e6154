#pragma once

// A test control-bridge child (tests/control/children/scripted_child.py) placed where the
// development lookup finds it: a temporary directory made the current directory, holding
// .build/control-dist/control-bridge/control-bridge. The child records every line it reads in
// received.txt there.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <sys/types.h>

class BridgeChild
{
public:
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

    explicit BridgeChild(const QJsonObject& scenario = readyScenario())
    {
        setScenario(scenario);
        const QString folder = dir_.filePath(QStringLiteral(".build/control-dist/control-bridge"));
        QDir().mkpath(folder);
        QFile::link(QStringLiteral(ZV_TEST_CHILDREN_DIR "/scripted_child.py"),
                    folder + QStringLiteral("/control-bridge"));
        QDir::setCurrent(dir_.path());
    }
    // Waits (a while) for the children to end, so that none writes into the folder as it goes.
    ~BridgeChild()
    {
        QDir::setCurrent(previousDirectory_);
        QFile launches(dir_.filePath(QStringLiteral("launches.txt")));
        if (!launches.open(QIODevice::ReadOnly))
            return;
        QDeadlineTimer deadline(10000);
        for (const QByteArray& line : launches.readAll().split('\n')) {
            const pid_t pid = pid_t(line.toLongLong());
            while (pid > 0 && ::kill(pid, 0) == 0 && !isZombie(pid) && !deadline.hasExpired())
                QThread::msleep(10);
        }
    }

    // For the next launch.
    void setScenario(const QJsonObject& scenario) const
    {
        QFile file(dir_.filePath(QStringLiteral("scenario.json")));
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QJsonDocument(scenario).toJson());
    }

    QString path() const { return dir_.path(); }

    // Every command line the children have read so far, parsed; acknowledgements left out.
    QList<QJsonObject> received() const
    {
        QList<QJsonObject> commands;
        QFile file(dir_.filePath(QStringLiteral("received.txt")));
        if (!file.open(QIODevice::ReadOnly))
            return commands;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty() && !line.startsWith('#'))
                commands.append(QJsonDocument::fromJson(line).object());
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

private:
    static bool isZombie(pid_t pid)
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
};
