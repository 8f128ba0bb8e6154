#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class JsonLineSplitter;
class QLocalServer;
class QLocalSocket;

// The phone's control socket: a Unix stream socket for the current user only (checked on every
// connection with SO_PEERCRED). One JSON object per line each way. On connecting, the client
// receives {"event":"hello", "id", "name", "locked", "width", "height"}; then every non-empty line
// it sends gets exactly one reply, in order: {"reply":"ok", …} or {"reply":"error","message":…}
// (words of protocol/ControlProtocol.h). Lines over 64 KiB are dropped without a reply.
class ControlServer : public QObject
{
    Q_OBJECT
public:
    // Carries out one command; returns the reply's extra fields, or the refusal.
    using Handler =
        std::function<std::optional<QJsonObject>(const QJsonObject& command, QString& refusal)>;

    ControlServer(QJsonObject hello, Handler handler, QObject* parent = nullptr);
    ~ControlServer() override;

    bool listen(const QString& path, QString* error);

private:
    void accept();
    void readFrom(QLocalSocket* socket, JsonLineSplitter& splitter);
    QJsonObject reply(const QByteArray& text);

    QJsonObject hello_;
    Handler handler_;
    QLocalServer* server_;
};
