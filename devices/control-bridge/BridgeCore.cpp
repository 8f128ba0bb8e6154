/*
 * Runs one poll loop over standard input, the termination signal and, while connected, the phone's
 * descriptor. Input bytes are split into lines and dispatched to the backend, which gets this
 * object with each call and reports back through its event methods. A loss or a failed connection
 * only sets the time of the next attempt; the loop then makes it with a new backend.
 */
#include "devices/control-bridge/BridgeCore.h"

#include "platform/TerminationSignal.h"

#include "protocol/ControlCommand.h"
#include "protocol/ControlProtocol.h"

#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr auto kRetryInterval = std::chrono::milliseconds(1000);

// Loops because a write may take only part of the line; an interrupted one is repeated.
void writeToStandardOutput(QByteArrayView line)
{
    const char* data = line.data();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            std::_Exit(0); // the application is gone
        data += written;
        left -= written;
    }
}

} // namespace

BridgeCore::BridgeCore(BackendFactory makeBackend, EventOutput output)
    : makeBackend_(std::move(makeBackend)),
      output_(output ? std::move(output) : EventOutput(writeToStandardOutput))
{
}

void BridgeCore::begin()
{
    post({{ControlProtocol::kEvent, ControlProtocol::kConnecting}});
    attempt();
}

int BridgeCore::run()
{
    begin();
    while (!TerminationSignal::isRaised()) {
        const bool isConnected = backend_ && backend_->isConnected();
        const int phoneFd = isConnected ? backend_->watchedFd() : -1;
        pollfd fds[3] = {
            {STDIN_FILENO, POLLIN, 0}, {TerminationSignal::fd(), POLLIN, 0}, {phoneFd, POLLIN, 0}};
        // While connected there is nothing to retry, so poll waits without limit.
        int timeoutMs = -1;
        if (!isConnected) {
            // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and make the
            // loop spin until the time came. A time already past is clamped to 0.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(nextAttempt_ - Clock::now());
            timeoutMs = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
        }
        const int ready = ::poll(fds, phoneFd >= 0 ? 3 : 2, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return 1;
        if (ready < 0)
            continue;
        if (fds[1].revents & POLLIN)
            return 0;
        // A hang-up counts as readable too, so that the read meets the end of input and ends the
        // loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!readCommands())
                return 0;
        }
        // Checked again because a command handled just above may have ended the connection.
        if (phoneFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && backend_ &&
            backend_->isConnected())
            backend_->onReadable(*this);
        if (!(backend_ && backend_->isConnected()) && Clock::now() >= nextAttempt_)
            attempt();
    }
    return 0;
}

void BridgeCore::post(const QJsonObject& event)
{
    if (TerminationSignal::isRaised())
        return; // ending: whatever was cut short is not the phone's doing
    output_(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

void BridgeCore::touchAck()
{
    post({{ControlProtocol::kEvent, ControlProtocol::kTouchAck}});
}

void BridgeCore::commandError(const QString& message)
{
    post({{ControlProtocol::kEvent, ControlProtocol::kCommandError},
          {ControlProtocol::kMessage, message}});
}

void BridgeCore::lost(const QString& message)
{
    fail(message);
}

void BridgeCore::fail(const QString& message)
{
    // Set before the duplicate check, so a failure that repeats silently still waits a full
    // interval instead of being retried at once.
    nextAttempt_ = Clock::now() + kRetryInterval;
    if (reportedFailure_ == message)
        return;
    reportedFailure_ = message;
    post({{ControlProtocol::kEvent, ControlProtocol::kFailed},
          {ControlProtocol::kMessage, message}});
}

void BridgeCore::attempt()
{
    // The previous backend is destroyed only after the factory has returned the new one.
    backend_ = makeBackend_();
    const std::optional<QString> failure = backend_->connect(*this);
    if (TerminationSignal::isRaised())
        return;
    if (failure) {
        fail(*failure);
        return;
    }
    // Forgotten on success, so the same message is reported again if the phone fails later.
    reportedFailure_.reset();
    post({{ControlProtocol::kEvent, ControlProtocol::kReady}});
}

bool BridgeCore::readCommands()
{
    char chunk[16384];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    // An interrupted or empty read keeps the bridge running; any other error ends it like the end
    // of input.
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    return takeCommands(QByteArrayView(chunk, got));
}

bool BridgeCore::takeCommands(QByteArrayView bytes)
{
    bool goOn = true;
    // Once a line asks to stop, the lines after it in the same chunk are skipped.
    commands_.consume(bytes, [&](QByteArrayView line) {
        if (goOn)
            goOn = dispatch(line) && !TerminationSignal::isRaised();
    });
    return goOn;
}

bool BridgeCore::dispatch(QByteArrayView line)
{
    const ParsedCommand parsed = parseCommand(line);
    if (!parsed.isCommandLine)
        return true; // not a command at all: skipped
    if (parsed.command && parsed.command->kind == ControlCommand::Kind::Quit)
        return false;
    // Returns before the acknowledgement below: a connected backend sends its own, and a second
    // one would count a move twice.
    if (parsed.command && backend_ && backend_->isConnected()) {
        backend_->handle(*parsed.command, *this);
        return true;
    }
    if (!parsed.command)
        commandError(parsed.error);
    else
        commandError(backend_ ? backend_->notConnectedMessage() : QString());
    if (parsed.owesTouchAck)
        touchAck(); // the application waits for it, whatever became of the move
    return true;
}
