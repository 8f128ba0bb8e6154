/*
 * Serves JSON commands, one per line, to local clients of the same user. accept greets each
 * admitted connection and gives it a line splitter; readFrom feeds the received bytes to that
 * splitter, and each line goes through reply to the handler. All of it runs from Qt signals, so a
 * slow handler holds up the other clients.
 */
#include "devices/virtual-iphone/ControlServer.h"

#include "protocol/ControlProtocol.h"
#include "protocol/JsonLineSplitter.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longer lines are not from one of ours: they are dropped unanswered.
constexpr qint64 kMaximumLineLength = qint64{64} * 1024;

// The kernel supplies the peer's user id, not the client. A failed query counts as a refusal.
bool isCurrentUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials,
                     &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

// Compact JSON holds no raw line break, so the final one marks the end of the message.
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
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!isCurrentUser(socket->socketDescriptor())) {
            socket->abort();
            // If abort has already queued the deletion through disconnected, this second request
            // changes nothing.
            socket->deleteLater();
            continue;
        }
        // One splitter per connection, gone with it.
        auto splitter = std::make_shared<JsonLineSplitter>(kMaximumLineLength);
        connect(socket, &QLocalSocket::readyRead, this,
                [this, socket, splitter] { readFrom(socket, *splitter); });
        // Works on a copy, so hello_ stays as it was given.
        QJsonObject hello = hello_;
        hello.insert(ControlProtocol::kEvent, ControlProtocol::kHello);
        socket->write(line(hello));
        socket->flush();
    }
}

void ControlServer::readFrom(QLocalSocket* socket, JsonLineSplitter& splitter)
{
    // Bytes may end in the middle of a line: the splitter outlives this call to join the pieces.
    splitter.consume(socket->readAll(), [&](QByteArrayView text) {
        text = text.trimmed();
        if (!text.isEmpty())
            socket->write(line(reply(text.toByteArray())));
    });
    socket->flush();
}

QJsonObject ControlServer::reply(const QByteArray& text)
{
    namespace P = ControlProtocol;
    QString refusal;
    std::optional<QJsonObject> result;
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (!document.isObject() || !document.object().value(P::kCommand).isString())
        refusal = QStringLiteral("Commande illisible.");
    else
        result = handler_(document.object(), refusal);
    if (!result)
        return QJsonObject{{P::kReply, P::kError}, {P::kMessage, refusal}};
    // Set last, so it replaces a field of that name coming from the handler.
    result->insert(P::kReply, P::kOk);
    return *result;
}
