#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

// fake_wda_phone.py: WebDriverAgent's HTTP server and, when given a socket path, a usbmuxd that
// lists the phone and relays to it. What it received is read from its standard output.
class FakeWdaPhone
{
public:
    static constexpr char kUdid[] = "00008110-000A1B2C3D4E5F60";

    explicit FakeWdaPhone(const QString& usbmuxdSocket = QString())
    {
        QStringList arguments{QStringLiteral(ZV_FAKE_WDA_PHONE), QStringLiteral("--udid"),
                              QLatin1String(kUdid)};
        if (!usbmuxdSocket.isEmpty())
            arguments << QStringLiteral("--usbmuxd") << usbmuxdSocket;
        process_.setProgram(QStringLiteral("python3"));
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            while (process_.canReadLine()) {
                const QJsonObject event = QJsonDocument::fromJson(process_.readLine()).object();
                if (event.value(QStringLiteral("event")).toString() == QLatin1String("listening"))
                    port_ = event.value(QStringLiteral("port")).toInt();
                events_.append(event);
            }
        });
        process_.start();
    }
    ~FakeWdaPhone()
    {
        process_.closeWriteChannel(); // it ends at the end of its input
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    bool waitUntilListening()
    {
        return QTest::qWaitFor([this] { return port_ > 0; }, 20000);
    }
    int port() const { return port_; }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    // Changes its behaviour (see the script) and waits until it took the change.
    bool control(const QJsonObject& command)
    {
        const qsizetype before = count(QStringLiteral("done"));
        process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        return QTest::qWaitFor([&] { return count(QStringLiteral("done")) > before; }, 10000);
    }

    // The HTTP requests received whose path ends with `suffix`, in order.
    QList<QJsonObject> requests(const QString& suffix = QString()) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& event : events_) {
            if (event.value(QStringLiteral("event")).toString() == QLatin1String("request") &&
                event.value(QStringLiteral("path")).toString().endsWith(suffix))
                found.append(event);
        }
        return found;
    }
    int count(const QString& eventName) const
    {
        int n = 0;
        for (const QJsonObject& event : events_)
            n += event.value(QStringLiteral("event")).toString() == eventName;
        return n;
    }

private:
    QProcess process_;
    QList<QJsonObject> events_;
    int port_ = 0;
};
