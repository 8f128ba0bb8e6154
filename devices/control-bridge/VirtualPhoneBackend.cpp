/*
 * Drives a virtual phone over a Unix socket, one command per line out and JSON lines back.
 * connect() opens the socket and accepts the phone only after its greeting; handle() then writes
 * commands and onReadable() takes the replies. The two share pendingIsMove_, a queue that gets an
 * entry for each command and gives up the oldest for each reply, so replies must come in the order
 * of the commands. When the phone is lost, disconnect() settles what is still queued.
 */
#include "devices/control-bridge/VirtualPhoneBackend.h"

#include "devices/control-bridge/BridgeEvents.h"
#include "devices/control-bridge/BridgeLog.h"
#include "devices/control-bridge/IoWait.h"
#include "platform/UnixSocket.h"

#include "protocol/ControlProtocol.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr auto kGreetingTimeout = std::chrono::seconds(3);
// A phone that takes no command for this long is frozen or gone.
constexpr auto kWriteTimeout = std::chrono::seconds(5);

QString noPhoneMessage()
{
    return QStringLiteral("Aucun iPhone virtuel ne répond.");
}

void logLine(const QString& text)
{
    qCInfo(lcBridge).noquote() << text;
}

// Made non-blocking once connected, keeping the other flags: the plain read() calls below count on
// EAGAIN when there is nothing to read.
FileDescriptor openSocket(const QString& path)
{
    const QByteArray native = path.toLocal8Bit();
    FileDescriptor fd = connectUnixSocket({native.constData(), size_t(native.size())});
    if (!fd.isValid())
        return {};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

VirtualPhoneBackend::VirtualPhoneBackend(std::optional<VirtualPhoneDescription> phone)
    : phone_(std::move(phone))
{
}

QString VirtualPhoneBackend::notConnectedMessage() const
{
    return QStringLiteral("L’iPhone virtuel n’est pas connecté.");
}

// The socket stays open only on success; each refusal closes it, so the next call starts from a
// new connection.
std::optional<QString> VirtualPhoneBackend::connect(BridgeEvents&)
{
    if (!phone_)
        return noPhoneMessage();
    socket_ = openSocket(phone_->controlSocketPath());
    std::optional<QJsonObject> hello;
    if (socket_.isValid())
        hello = readGreeting();
    // Covers both a socket that did not open and a phone that did not greet in time.
    if (!hello) {
        socket_.reset();
        logLine(QStringLiteral("no answer from « %1 » (%2)").arg(phone_->name, phone_->id));
        return noPhoneMessage();
    }
    // A greeting without this key counts as unlocked, since a missing value reads as false.
    if (hello->value(ControlProtocol::kLocked).toBool()) {
        socket_.reset();
        return QStringLiteral("« %1 » est verrouillé. Déverrouillez-le pour le contrôler.")
            .arg(phone_->name);
    }
    logLine(QStringLiteral("driving « %1 » (%2)").arg(phone_->name, phone_->id));
    return std::nullopt;
}

// The phone speaks first: {"event":"hello", …}.
std::optional<QJsonObject> VirtualPhoneBackend::readGreeting()
{
    // Set once for the whole greeting, so a phone that sends it byte by byte gains no extra time.
    const auto deadline = IoWait::Clock::now() + kGreetingTimeout;
    replies_.reset();
    std::optional<QJsonObject> hello;
    bool isAnswered = false;
    while (!isAnswered) {
        // A timeout and the termination signal both end here as "no greeting".
        if (IoWait::until(socket_.get(), POLLIN, deadline) != IoWait::Result::Ready)
            return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(socket_.get(), chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return std::nullopt;
        replies_.consume(QByteArrayView(chunk, got), [&](QByteArrayView line) {
            if (isAnswered)
                return; // replies come only after commands; nothing else is expected yet
            // The first whole line decides. If it is another event or not JSON, `hello` stays
            // empty and connect() fails.
            isAnswered = true;
            const QJsonObject object = QJsonDocument::fromJson(line.toByteArray()).object();
            if (object.value(ControlProtocol::kEvent).toString() == ControlProtocol::kHello)
                hello = object;
        });
    }
    return hello;
}

// lost() comes last, when the socket is closed and the queue empty, so whoever hears of it finds
// nothing left over from the old connection.
void VirtualPhoneBackend::disconnect(BridgeEvents& events)
{
    socket_.reset();
    // Whatever happened to them, the application waits for these acknowledgements.
    for (const bool isMove : pendingIsMove_) {
        if (isMove)
            events.touchAck();
    }
    pendingIsMove_.clear();
    logLine(QStringLiteral("the phone went away"));
    events.lost(QStringLiteral("L’iPhone virtuel ne répond plus."));
}

void VirtualPhoneBackend::handle(const ControlCommand& command, BridgeEvents& events)
{
    const bool isMove =
        command.kind == ControlCommand::Kind::Touch && command.phase == TouchPhase::Move;
    const QByteArray line = command.toLine();
    // Queued before the write: if that fails, disconnect() finds this move in the queue and
    // acknowledges it as well.
    pendingIsMove_.push_back(isMove);
    int error = 0;
    const IoWait::Result written =
        IoWait::writeAll(socket_.get(), line.constData(), static_cast<std::size_t>(line.size()),
                         IoWait::Clock::now() + kWriteTimeout, &error);
    if (written == IoWait::Result::Terminated)
        return;
    // After a timeout part of the line may have been sent, and the next command would run into it,
    // so the connection is given up as for an error.
    if (written == IoWait::Result::TimedOut || error != 0)
        disconnect(events);
}

void VirtualPhoneBackend::onReadable(BridgeEvents& events)
{
    char chunk[16384];
    const ssize_t got = ::read(socket_.get(), chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of stream or a real read error: the phone is gone, and the queued moves are acknowledged
    // there.
    if (got <= 0) {
        disconnect(events);
        return;
    }
    replies_.consume(QByteArrayView(chunk, got), [&](QByteArrayView line) {
        const QJsonObject reply = QJsonDocument::fromJson(line.toByteArray()).object();
        const QString kind = reply.value(ControlProtocol::kReply).toString();
        // A line that is not a reply must not take an entry from the queue, or each later reply
        // would be matched to the wrong command.
        if (kind.isEmpty() || pendingIsMove_.empty())
            return;
        const bool isMove = pendingIsMove_.front();
        // For a down, a move and an up the queue holds false, true, false: the second reply is the
        // one that acknowledges the move.
        pendingIsMove_.pop_front();
        // A refused move reports its error and is still acknowledged below, since the application
        // waits for that either way.
        if (kind != ControlProtocol::kOk)
            events.commandError(reply.value(ControlProtocol::kMessage)
                                    .toString(QStringLiteral("Commande refusée.")));
        if (isMove)
            events.touchAck();
    });
}
