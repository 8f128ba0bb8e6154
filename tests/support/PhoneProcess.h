#pragma once

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"

#include <QProcess>
#include <QStringList>
#include <QTest>

#include <memory>

// A virtual-iphone child process, started with `arguments` and awaited until its folder shows.
class PhoneProcess
{
public:
    explicit PhoneProcess(const QStringList& arguments)
    {
        process_.setProgram(QStringLiteral(ZV_VIRTUAL_IPHONE_PATH));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~PhoneProcess()
    {
        stop();
        // A phone a test killed left its folder and shared memory: clean up as any lister does.
        VirtualPhoneDirectory::runningPhones();
    }

    bool waitUntilListed()
    {
        if (!process_.waitForStarted(10000))
            return false;
        const QString wanted = id();
        for (int i = 0; i < 300; ++i) {
            for (const VirtualPhoneDescription& phone : VirtualPhoneDirectory::runningPhones()) {
                if (phone.id == wanted)
                    return true;
            }
            if (process_.state() != QProcess::Running)
                return false;
            QTest::qWait(50);
        }
        return false;
    }

    QString id() const { return QStringLiteral("vphone-%1").arg(process_.processId()); }
    qint64 pid() const { return process_.processId(); }
    QProcess& process() { return process_; }

    // Quits as a user would (the termination signal); true once it has exited so. A phone that
    // does not quit is killed, and its folder and shared memory are cleaned up as for any dead
    // phone, so that no test leaves either behind.
    bool stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return true;
        process_.terminate();
        if (process_.waitForFinished(10000))
            return true;
        process_.kill();
        process_.waitForFinished(10000);
        VirtualPhoneDirectory::runningPhones();
        return false;
    }

private:
    QProcess process_;
};
