#pragma once

#include "devices/control-bridge/BridgeEvents.h"
#include "devices/control-bridge/PhoneBackend.h"

#include "protocol/JsonLineSplitter.h"

#include <QJsonObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The bridge's side facing the application: commands from standard input, events to standard
// output, and the channel's state. It reaches for the phone through a backend made fresh by
// `makeBackend` at each attempt, reports each distinct failure once and tries again every second.
class BridgeCore final : private BridgeEvents
{
public:
    using BackendFactory = std::function<std::unique_ptr<PhoneBackend>()>;
    // Where event lines go; standard output unless told otherwise (the fuzz target keeps them).
    using EventOutput = std::function<void(QByteArrayView line)>;

    explicit BridgeCore(BackendFactory makeBackend, EventOutput output = {});

    // Until "quit", the end of standard input or the termination signal; the exit status.
    int run();

    // What run() does first: "connecting", then the first attempt to reach the phone.
    void begin();
    // What run() does with the bytes it reads: dispatches each complete line. False once the
    // bridge should end ("quit", or the termination signal).
    bool takeCommands(QByteArrayView bytes);

private:
    using Clock = std::chrono::steady_clock;

    void touchAck() override;
    void commandError(const QString& message) override;
    void lost(const QString& message) override;

    void post(const QJsonObject& event);
    void fail(const QString& message);
    void attempt();
    // False once the bridge should end.
    bool readCommands();
    bool dispatch(QByteArrayView line);

    BackendFactory makeBackend_;
    EventOutput output_;
    std::unique_ptr<PhoneBackend> backend_;
    JsonLineSplitter commands_;
    Clock::time_point nextAttempt_ = Clock::now();
    std::optional<QString> reportedFailure_;
};
