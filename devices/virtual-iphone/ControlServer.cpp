#include "devices/virtual-iphone/ControlServer.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client that sends this much without a line feed is not one of ours.
constexpr qint64 kMaximumLineLength = 64 * 1024;

bool isCurrentUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

QByteArray line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

} // namespace

ControlServer::ControlServer(QJsonObject hello, Handler handler, QObject* parent)
    : QObject(parent), hello_(std::move(hello)), handler_(std::move(handler)),
      server_(new QLocalServer(this))
{
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &ControlServer::accept);
}

ControlServer::~ControlServer() = default;

bool ControlServer::listen(const QString& path, QString* error)
{
    if (server_->listen(path))
        return true;
    if (error)
        *error = server_->errorString();
    return false;
}

void ControlServer::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!isCurrentUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        QJsonObject hello = hello_;
        hello.insert(QStringLiteral("event"), QStringLiteral("hello"));
        socket->write(line(hello));
        socket->flush();
    }
}

void ControlServer::readFrom(QLocalSocket* socket)
{
    while (socket->canReadLine()) {
        const QByteArray text = socket->readLine(kMaximumLineLength + 1).trimmed();
        if (text.isEmpty())
            continue;
        QJsonObject reply;
        QString refusal;
        const QJsonDocument document = QJsonDocument::fromJson(text);
        std::optional<QJsonObject> result;
        if (!document.isObject() || !document.object().value(QStringLiteral("command")).isString())
            refusal = QStringLiteral("Commande illisible.");
        else
            result = handler_(document.object(), refusal);
        if (result) {
            reply = *result;
            reply.insert(QStringLiteral("reply"), QStringLiteral("ok"));
        } else {
            reply.insert(QStringLiteral("reply"), QStringLiteral("error"));
            reply.insert(QStringLiteral("message"), refusal);
        }
        socket->write(line(reply));
    }
    if (socket->bytesAvailable() > kMaximumLineLength)
        socket->abort();
    socket->flush();
}
