#include "control/ControlBridge.h"

#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringDecoder>

#include <algorithm>
#include <unistd.h>

#ifndef ZV_DEV_BRIDGE_LOOKUP
#define ZV_DEV_BRIDGE_LOOKUP 0
#endif
#ifndef ZV_RESOURCE_DIR_RELATIVE
#define ZV_RESOURCE_DIR_RELATIVE "../lib/zaderoviva"
#endif

namespace {

const char* const kStandardErrorLogFormat = "ZaderoviVA ControlBridge: %@";
const char* const kCommandErrorLogFormat = "ZaderoviVA control command failed: %@";

QString missingExecutableMessage()
{
    return QStringLiteral("Le module de contrôle n’est pas présent dans l’app.");
}

QString connectionFailedMessage()
{
    return QStringLiteral("Connexion au contrôle impossible.");
}

QString childEndedMessage()
{
    return QStringLiteral(
        "Le canal de contrôle s’est arrêté. Déverrouillez l’iPhone et réessayez.");
}

bool isExecutableFile(const QString& path)
{
    // A file that exists but may not be executed counts as missing.
    return QFileInfo(path).isFile() && ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

void logStandardError(const QByteArray& chunk)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(chunk);
    if (decoder.hasError())
        return;
    systemLog(kStandardErrorLogFormat, text);
}

} // namespace

std::shared_ptr<ControlBridge> ControlBridge::create()
{
    return std::shared_ptr<ControlBridge>(new ControlBridge());
}

ControlBridge::ControlBridge()
{
    if (QCoreApplication::instance())
        resourceDirectory_ =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                            QLatin1String(ZV_RESOURCE_DIR_RELATIVE));
}

ControlBridge::~ControlBridge()
{
    // No queued task can be using the bridge any more: each one holds it while it runs. Nothing
    // is published from here.
    if (process_ && process_->isRunning()) {
        QString ignored;
        // Without waiting: the owner may be going away on the main thread.
        process_->write(QByteArrayLiteral("{\"command\":\"quit\"}\n"), &ignored,
                        std::chrono::milliseconds(0));
        process_->terminate();
    }
}

void ControlBridge::setOnStateChange(std::function<void(const ControlBridgeState&)> callback)
{
    onStateChange_ = std::move(callback);
}

ControlBridgeState ControlBridge::state() const
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

void ControlBridge::start()
{
    ioQueue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->startNow();
    });
}

void ControlBridge::stop()
{
    ioQueue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->stopNow();
    });
}

void ControlBridge::touch(const QString& phase, quint16 x, quint16 y)
{
    ioQueue_.async([weak = weak_from_this(), phase, point = TouchPoint{x, y}] {
        if (auto self = weak.lock())
            self->touchStep(phase, point);
    });
}

void ControlBridge::type(const QString& text)
{
    if (text.isEmpty())
        return;
    send(QJsonObject{{QStringLiteral("command"), QStringLiteral("text")},
                     {QStringLiteral("text"), text}});
}

void ControlBridge::pressKey(int usage, const QList<int>& modifiers)
{
    QJsonArray modifierArray;
    for (int modifier : modifiers)
        modifierArray.append(modifier);
    send(QJsonObject{{QStringLiteral("command"), QStringLiteral("key")},
                     {QStringLiteral("usage"), usage},
                     {QStringLiteral("modifiers"), modifierArray}});
}

void ControlBridge::pressHomeButton()
{
    send(QJsonObject{{QStringLiteral("command"), QStringLiteral("button")},
                     {QStringLiteral("name"), QStringLiteral("home")}});
}

void ControlBridge::send(QJsonObject command)
{
    ioQueue_.async([weak = weak_from_this(), command = std::move(command)] {
        auto self = weak.lock();
        // Commands issued while the channel is not ready are dropped, not kept for later.
        if (!self || !self->isReady())
            return;
        self->sendNow(command);
    });
}

std::optional<QString> ControlBridge::bridgeExecutablePath() const
{
    if (!resourceDirectory_.isEmpty() && QFileInfo(resourceDirectory_).isDir()) {
        const QString installed =
            resourceDirectory_ + QStringLiteral("/ControlBridge/control-bridge");
        if (isExecutableFile(installed))
            return installed;
    }
#if ZV_DEV_BRIDGE_LOOKUP
    // Runs from the source tree: whatever the build put under the current directory.
    const QString development =
        QDir::currentPath() + QStringLiteral("/.build/control-dist/control-bridge/control-bridge");
    if (isExecutableFile(development))
        return development;
#endif
    return std::nullopt;
}

void ControlBridge::startNow()
{
    if (process_)
        return; // a child is held, running or not
    const std::optional<QString> executable = bridgeExecutablePath();
    if (!executable) {
        publish(ControlBridgeState::failed(missingExecutableMessage()));
        return;
    }

    const quint64 launch = ++launchCount_;
    const std::weak_ptr<ControlBridge> weak = weak_from_this();
    ChildProcess::Handlers handlers;
    handlers.onOutput = [weak, launch](QByteArray chunk) {
        if (auto self = weak.lock())
            self->ioQueue_.async([weak, launch, chunk = std::move(chunk)] {
                if (auto bridge = weak.lock())
                    bridge->consume(launch, chunk);
            });
    };
    handlers.onError = [](QByteArray chunk) { logStandardError(chunk); };
    handlers.onTermination = [weak, launch] {
        if (auto self = weak.lock())
            self->ioQueue_.async([weak, launch] {
                if (auto bridge = weak.lock())
                    bridge->childTerminated(launch);
            });
    };

    QString error;
    std::shared_ptr<ChildProcess> child =
        ChildProcess::launch(*executable, std::move(handlers), &error);
    if (!child) {
        publish(ControlBridgeState::failed(error));
        return;
    }
    process_ = std::move(child);
    // A line left unfinished by an earlier child must not swallow this child's first line.
    outputParser_.reset();
    publish(ControlBridgeState::connecting());
}

void ControlBridge::stopNow()
{
    if (process_ && process_->isRunning()) {
        sendNow(QJsonObject{{QStringLiteral("command"), QStringLiteral("quit")}});
        if (process_)
            process_->terminate();
    }
    process_.reset();
    movesInFlight_ = 0;
    pendingMove_.reset();
    pendingTouchEnd_.reset();
    publish(ControlBridgeState::stopped());
}

void ControlBridge::childTerminated(quint64 launch)
{
    // A child that was stopped or replaced ends without a word.
    if (!process_ || launch != launchCount_)
        return;
    process_.reset();
    publish(ControlBridgeState::failed(childEndedMessage()));
}

void ControlBridge::publish(const ControlBridgeState& newState)
{
    {
        std::lock_guard lock(stateMutex_);
        state_ = newState;
    }
    MainQueue::async([weak = weak_from_this(), newState] {
        auto self = weak.lock();
        if (!self)
            return;
        // A copy: the callback may replace itself.
        const auto callback = self->onStateChange_;
        if (callback)
            callback(newState);
    });
}

void ControlBridge::consume(quint64 launch, const QByteArray& chunk)
{
    // Events from a child no longer held (stopped, or ended) would describe a channel that is gone.
    if (!process_ || launch != launchCount_)
        return;
    outputParser_.consume(chunk, [this](const ControlEvent& event) { handleEvent(event); });
}

void ControlBridge::handleEvent(const ControlEvent& event)
{
    switch (event.kind) {
    case ControlEvent::Kind::Connecting:
        publish(ControlBridgeState::connecting());
        break;
    case ControlEvent::Kind::Ready:
        publish(ControlBridgeState::ready());
        break;
    case ControlEvent::Kind::Failed:
        publish(ControlBridgeState::failed(event.message.value_or(connectionFailedMessage())));
        break;
    case ControlEvent::Kind::CommandError:
        if (event.message)
            systemLog(kCommandErrorLogFormat, *event.message);
        break;
    case ControlEvent::Kind::TouchAck:
        acknowledgeTouch();
        break;
    }
}

void ControlBridge::sendNow(const QJsonObject& command)
{
    if (!process_)
        return;
    QByteArray line = QJsonDocument(command).toJson(QJsonDocument::Compact);
    line.append('\n');
    QString error;
    if (!process_->write(line, &error))
        publish(ControlBridgeState::failed(error)); // the child stays held; no retry
}

void ControlBridge::touchStep(const QString& phase, TouchPoint point)
{
    if (!isReady())
        return;
    if (phase == QLatin1String("down")) {
        movesInFlight_ = 0;
        pendingMove_.reset();
        pendingTouchEnd_.reset();
        sendTouch(phase, point);
    } else if (phase == QLatin1String("move")) {
        pendingMove_ = point;
        drainTouchPipeline();
    } else if (phase == QLatin1String("up")) {
        // The release goes first as a move; the "up" follows once every move is acknowledged.
        pendingMove_ = point;
        pendingTouchEnd_ = point;
        drainTouchPipeline();
    }
}

void ControlBridge::sendTouch(const QString& phase, TouchPoint point)
{
    sendNow(QJsonObject{{QStringLiteral("command"), QStringLiteral("touch")},
                        {QStringLiteral("phase"), phase},
                        {QStringLiteral("x"), int(point.x)},
                        {QStringLiteral("y"), int(point.y)}});
}

void ControlBridge::drainTouchPipeline()
{
    if (!isReady() || movesInFlight_ >= maximumMovesInFlight)
        return;
    if (pendingMove_) {
        const TouchPoint point = *pendingMove_;
        pendingMove_.reset();
        ++movesInFlight_;
        sendTouch(QStringLiteral("move"), point);
    } else if (movesInFlight_ == 0 && pendingTouchEnd_) {
        const TouchPoint point = *pendingTouchEnd_;
        pendingTouchEnd_.reset();
        sendTouch(QStringLiteral("up"), point);
    }
}

void ControlBridge::acknowledgeTouch()
{
    movesInFlight_ = std::max(0, movesInFlight_ - 1);
    drainTouchPipeline();
}
