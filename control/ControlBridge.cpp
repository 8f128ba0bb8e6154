/*
 * Public calls become tasks on ioQueue_, where the child process, the output parser and the touch
 * flow are used without a lock. What the child writes comes back through handlers that queue onto
 * the same queue, is parsed into events, and the events become published states or let a further
 * touch out. Each handler carries the number of the launch it belongs to, so late news from an
 * earlier child is ignored. States go to the main thread through a locked list that one main-queue
 * task empties. A failed write ends the child, and a later start launches another.
 */
#include "control/ControlBridge.h"

#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "platform/SystemLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <exception>
#include <unistd.h>

#ifndef ZV_DEV_BRIDGE_LOOKUP
// At 0 the lookup in the source tree is compiled out of bridgeExecutablePath, leaving the
// installed location as its one candidate.
#define ZV_DEV_BRIDGE_LOOKUP 0
#endif
#ifndef ZV_RESOURCE_DIR_RELATIVE
// Taken from the executable's own directory: with the program in /opt/app/bin, the constructor
// arrives at /opt/app/lib/zaderoviva.
#define ZV_RESOURCE_DIR_RELATIVE "../lib/zaderoviva"
#endif

// Launches, ends and failures of the child: off by default, warnings on.
Q_LOGGING_CATEGORY(lcControl, "zaderoviva.control", QtWarningMsg)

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

// The code is a signal number or an exit status depending on isSignal: 15 reads "killed by signal
// 15" in one case and "exited with status 15" in the other.
QString describe(ChildProcess::ExitStatus status)
{
    return status.isSignal ? QStringLiteral("killed by signal %1").arg(status.code)
                           : QStringLiteral("exited with status %1").arg(status.code);
}

void logStandardError(const QByteArray& chunk)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoder works lazily, during this conversion to QString, so hasError() has an answer
    // only after this line. A chunk found invalid is dropped whole instead of being logged with
    // replacement characters.
    const QString text = decoder(chunk);
    if (decoder.hasError())
        return;
    systemLog(kStandardErrorLogFormat, text);
}

} // namespace

// The constructor is private, which rules out std::make_shared. The bridge has to be owned by a
// shared_ptr, because the queued tasks reach it through weak_from_this().
std::shared_ptr<ControlBridge>
ControlBridge::create(std::function<void(std::function<void()>)> startReader)
{
    return std::shared_ptr<ControlBridge>(new ControlBridge(std::move(startReader)));
}

ControlBridge::ControlBridge(std::function<void(std::function<void()>)> startReader)
    : startReader_(std::move(startReader))
{
    // applicationDirPath() needs an application object. Without one the directory stays empty and
    // bridgeExecutablePath skips the installed location.
    if (QCoreApplication::instance())
        resourceDirectory_ =
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                            QLatin1String(ZV_RESOURCE_DIR_RELATIVE));
}

// A task holds a reference while it runs and may be the last to let go, so this can run on the
// thread of a queue as well as on the owner's.
ControlBridge::~ControlBridge()
{
    // No queued task can be using the bridge any more: each one holds it while it runs. Nothing
    // is published from here.
    if (process_ && process_->isRunning()) {
        QString ignored;
        // Without waiting: the owner may be going away on the main thread.
        process_->write(ControlCommand::quit().toLine(), &ignored, std::chrono::milliseconds(0));
        // Sent whatever became of the write, since with a zero timeout the quit line may not have
        // gone out.
        process_->terminate();
    }
}

void ControlBridge::setOnStateChange(std::function<void(const ControlBridgeState&)> callback)
{
    // No lock is needed: deliverStates reads the callback on the main thread too.
    onStateChange_ = std::move(callback);
}

ControlBridgeState ControlBridge::state() const
{
    std::lock_guard lock(stateMutex_);
    return state_;
}

// The task carries a weak reference, so waiting work does not prolong the bridge's life; once
// locked, `self` keeps the bridge alive until the work returns. Work whose bridge is gone is
// skipped.
void ControlBridge::perform(TaskKind kind, std::function<void(ControlBridge&)> work)
{
    ioQueue_.async([weak = weak_from_this(), kind, work = std::move(work)] {
        auto self = weak.lock();
        if (!self)
            return;
        try {
            work(*self);
        } catch (const std::exception& exception) {
            // Thread creation and allocation can throw; the channel fails, the application goes on.
            const QString name = QStringLiteral("control-bridge");
            // The catch is still inside the task, so this runs on ioQueue as publish requires, and
            // the failure takes its place in order among the other states.
            self->publish(ControlBridgeState::failed(
                kind == TaskKind::Launch ? ChildProcess::launchErrorText(name, exception)
                                         : ChildProcess::writeErrorText(name, exception)));
        }
    });
}

void ControlBridge::start(const ControlTarget& target)
{
    // The target is copied into the task, because the caller's object may be gone by the time the
    // task runs.
    perform(TaskKind::Launch, [target](ControlBridge& self) { self.startNow(target); });
}

void ControlBridge::stop()
{
    perform(TaskKind::Command, [](ControlBridge& self) { self.stopNow(); });
}

void ControlBridge::touch(TouchPhase phase, quint16 x, quint16 y)
{
    // Readiness is judged in touchStep when the task runs, not here, since state_ may be read
    // without the lock only on ioQueue.
    perform(TaskKind::Command, [phase, x, y](ControlBridge& self) { self.touchStep(phase, x, y); });
}

void ControlBridge::type(const QString& text)
{
    if (text.isEmpty())
        return;
    send(ControlCommand::typing(text));
}

void ControlBridge::pressKey(HidUsage usage, const QList<int>& modifiers)
{
    send(ControlCommand::key(usage, modifiers));
}

void ControlBridge::pressHomeButton()
{
    send(ControlCommand::homeButton());
}

// The check happens in queue order. A key pressed straight after start() is examined once startNow
// has finished, finds the state Connecting, and is dropped.
void ControlBridge::send(ControlCommand command)
{
    perform(TaskKind::Command, [command = std::move(command)](ControlBridge& self) {
        // Commands issued while the channel is not ready are dropped, not kept for later.
        if (self.isReady())
            self.sendNow(command);
    });
}

// Returns the first candidate that passes isExecutableFile, the installed one ahead of the
// development one. With no result, startNow publishes a failure and launches nothing.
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

void ControlBridge::startNow(const ControlTarget& target)
{
    Q_ASSERT(ioQueue_.isCurrent());
    if (process_)
        return; // a child is held, running or not
    const std::optional<QString> executable = bridgeExecutablePath();
    if (!executable) {
        publish(ControlBridgeState::failed(missingExecutableMessage()));
        return;
    }

    // Taken before the launch so that the handlers can carry it. A launch that fails uses up its
    // number, which does no harm: the numbers need only differ between children.
    const quint64 launch = ++launchCount_;
    const std::weak_ptr<ControlBridge> weak = weak_from_this();
    ChildProcess::Handlers handlers;
    // The handlers may fire before process_ is set below. They only queue a task, and that task
    // waits behind this one, so it finds the new child in place.
    handlers.onOutput = [weak, launch](ChildProcess::OutputChunk chunk) {
        // The chunk's claim on the child's output budget goes with the task, run or dropped.
        if (auto self = weak.lock())
            self->perform(TaskKind::Command,
                          [launch, chunk = std::move(chunk)](ControlBridge& bridge) {
                              bridge.consume(launch, chunk.bytes);
                          });
    };
    // Captures nothing of the bridge, so the child's error output can be logged without the queue
    // and without a live bridge.
    handlers.onError = [](const QByteArray& chunk) { logStandardError(chunk); };
    handlers.onTermination = [weak, launch](ChildProcess::ExitStatus status) {
        qCInfo(lcControl).noquote() << "control-bridge" << describe(status);
        if (auto self = weak.lock())
            self->perform(TaskKind::Command,
                          [launch](ControlBridge& bridge) { bridge.childTerminated(launch); });
    };

    QString error;
    std::shared_ptr<ChildProcess> child = ChildProcess::launch(
        *executable, controlEnvironment(target), std::move(handlers), &error, startReader_);
    if (!child) {
        // process_ is still null here, so a later start() is free to try again.
        publish(ControlBridgeState::failed(error));
        return;
    }
    qCInfo(lcControl).noquote() << "launched" << *executable << "as process" << child->processId()
                                << "for device" << target.deviceId;
    process_ = std::move(child);
    // A line left unfinished by an earlier child must not swallow this child's first line.
    outputParser_.reset();
    // The state stays Connecting, and commands are dropped, until the child reports that it is
    // ready.
    publish(ControlBridgeState::connecting());
}

// Stopped is published even when no child was held, so each stop() that runs is answered by a
// state.
void ControlBridge::stopNow()
{
    Q_ASSERT(ioQueue_.isCurrent());
    if (process_ && process_->isRunning()) {
        sendNow(ControlCommand::quit());
        // Checked again because sendNow drops the child itself when the write fails. In that case
        // the callback sees Failed and then Stopped.
        if (process_)
            process_->terminate();
    }
    process_.reset();
    touchFlow_.reset();
    publish(ControlBridgeState::stopped());
}

// Letting go of the child here is what keeps childTerminated silent later, so the reason published
// by the caller is not replaced by the general message about a closed channel.
void ControlBridge::endChild()
{
    Q_ASSERT(ioQueue_.isCurrent());
    if (!process_)
        return;
    process_->terminate();
    process_.reset(); // its end, when it comes, belongs to no channel
}

// Reports an end nobody asked for. Suppose child 1 is stopped and child 2 launched: launchCount_
// is 2, so the late end of child 1, carrying 1, is ignored and child 2 stays held.
void ControlBridge::childTerminated(quint64 launch)
{
    Q_ASSERT(ioQueue_.isCurrent());
    // A child that was stopped or replaced ends without a word.
    if (!process_ || launch != launchCount_)
        return;
    // Released before publishing, so that a start() queued in answer to the failure finds the
    // place free.
    process_.reset();
    publish(ControlBridgeState::failed(childEndedMessage()));
}

// Stores the state for state() first, then adds it to the list for the main thread, so state() can
// be ahead of the callback. Equal neighbours share an entry: Ready, Ready, Failed published in a
// burst become (Ready, 2) and (Failed, 1), delivered by one task as three calls.
void ControlBridge::publish(const ControlBridgeState& newState)
{
    Q_ASSERT(ioQueue_.isCurrent());
    if (newState.kind == ControlBridgeState::Kind::Failed)
        qCWarning(lcControl).noquote() << "failed:" << newState.message;
    {
        std::lock_guard lock(stateMutex_);
        state_ = newState;
    }
    bool isDeliveryQueued;
    {
        std::lock_guard lock(deliveryMutex_);
        // Read before the new state is added: a list that already has entries has a delivery task
        // on its way, and a second one is not needed.
        isDeliveryQueued = !undelivered_.empty();
        if (isDeliveryQueued && undelivered_.back().first == newState)
            ++undelivered_.back().second;
        else
            undelivered_.emplace_back(newState, 1);
    }
    if (!isDeliveryQueued)
        MainQueue::async([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->deliverStates();
        });
}

// Takes the whole list at once. A state published after the swap finds the list empty and queues a
// new task, which runs after this one, so the order holds.
void ControlBridge::deliverStates()
{
    Q_ASSERT(MainQueue::isMainThread());
    std::vector<std::pair<ControlBridgeState, qsizetype>> states;
    {
        std::lock_guard lock(deliveryMutex_);
        // Swapping keeps the lock short and leaves it free during the callbacks, which may then
        // call back into the bridge while ioQueue goes on publishing.
        states.swap(undelivered_);
    }
    for (const auto& [state, count] : states) {
        for (qsizetype i = 0; i < count; ++i) {
            // A copy each time: the callback may replace itself.
            const auto callback = onStateChange_;
            if (callback)
                callback(state);
        }
    }
}

void ControlBridge::consume(quint64 launch, const QByteArray& chunk)
{
    Q_ASSERT(ioQueue_.isCurrent());
    // Events from a child no longer held (stopped, or ended) would describe a channel that is gone.
    if (!process_ || launch != launchCount_)
        return;
    // A chunk may end in the middle of a line or hold several; the parser keeps the rest for the
    // next call.
    outputParser_.consume(chunk, [this](const ControlEvent& event) { handleEvent(event); });
}

// None of these events lets go of the child. After a Failed event the child is still held, so
// start() does nothing until stop() or the child's own end.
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
        // A refused command is logged and leaves the channel's state as it was.
        if (event.message)
            systemLog(kCommandErrorLogFormat, *event.message);
        break;
    case ControlEvent::Kind::TouchAck:
        acknowledgeTouch();
        break;
    }
}

// Does not look at the state, because stopNow must be able to send quit while the channel is still
// connecting. Callers sending ordinary commands check isReady() first.
void ControlBridge::sendNow(const ControlCommand& command)
{
    Q_ASSERT(ioQueue_.isCurrent());
    if (!process_)
        return;
    QString error;
    if (process_->write(command.toLine(), &error))
        return;
    // Part of the line may have gone through: the child is ended rather than handed the next
    // command glued to it.
    endChild();
    publish(ControlBridgeState::failed(error));
}

void ControlBridge::touchStep(TouchPhase phase, quint16 x, quint16 y)
{
    Q_ASSERT(ioQueue_.isCurrent());
    if (!isReady())
        return;
    // The touch flow decides whether this position goes out now; an empty result means nothing is
    // written for it.
    if (const std::optional<ControlCommand> command = touchFlow_.touch(phase, x, y))
        sendNow(*command);
}

void ControlBridge::acknowledgeTouch()
{
    Q_ASSERT(ioQueue_.isCurrent());
    // Recorded before the readiness check, so the flow learns of the acknowledgement even when the
    // channel has left Ready and nothing more may be sent.
    touchFlow_.acknowledge();
    if (!isReady())
        return;
    if (const std::optional<ControlCommand> command = touchFlow_.next())
        sendNow(*command);
}
