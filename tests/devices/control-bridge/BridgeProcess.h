/*
 * Runs the bridge program as a child process for the length of a test, and keeps the JSON objects
 * it prints, one per line, for later queries. Output arrives through signal handlers, so a test
 * has to let Qt process events before the queries show anything new.
 */
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

// The control-bridge as the application runs it: no arguments, the environment given, events
// read line by line from its standard output.
class BridgeProcess
{
public:
    explicit BridgeProcess(
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        process_.setProgram(QStringLiteral(ZV_CONTROL_BRIDGE_PATH));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            // One signal may bring several lines or only part of one. An unfinished line stays
            // buffered until its end arrives.
            while (process_.canReadLine())
                events_.append(QJsonDocument::fromJson(process_.readLine()).object());
        });
        QObject::connect(&process_, &QProcess::readyReadStandardError,
                         [this] { errors_ += QString::fromUtf8(process_.readAllStandardError()); });
        // Started once both handlers are connected. The call doesn't wait for the program to be
        // up.
        process_.start();
    }
    ~BridgeProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            // Ended here because events_ and errors_, which the handlers write to, are destroyed
            // before process_.
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    void send(const QByteArray& line) { process_.write(line + '\n'); }
    void send(const QJsonObject& command)
    {
        send(QJsonDocument(command).toJson(QJsonDocument::Compact));
    }

    QStringList eventNames() const
    {
        QStringList names;
        for (const QJsonObject& event : events_)
            names.append(event.value(QStringLiteral("event")).toString());
        return names;
    }
    int count(const QString& name) const { return int(eventNames().count(name)); }
    QJsonObject last(const QString& name) const
    {
        // Searches from the newest event. Without a match the object is empty, and lastMessage()
        // gives an empty string.
        for (auto it = events_.crbegin(); it != events_.crend(); ++it) {
            if (it->value(QStringLiteral("event")).toString() == name)
                return *it;
        }
        return {};
    }
    QString lastMessage(const QString& name) const
    {
        return last(name).value(QStringLiteral("message")).toString();
    }
    QProcess& process() { return process_; }
    QString errors() const { return errors_; }

private:
    QProcess process_;
    QList<QJsonObject> events_;
    QString errors_;
};
