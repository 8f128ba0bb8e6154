#pragma once

#include "protocol/ControlCommand.h"

#include <QString>

#include <optional>

class BridgeEvents;

// One way of driving a phone. The core calls it on its one thread: connect() until it succeeds,
// then handle() with each command while isConnected(); a backend that loses its phone says so
// through BridgeEvents::lost and reports isConnected() false afterwards.
class PhoneBackend
{
public:
    virtual ~PhoneBackend() = default;

    // None once the phone can be driven, else a French text that tells the user what to do.
    virtual std::optional<QString> connect(BridgeEvents& events) = 0;
    virtual bool isConnected() const = 0;

    // A descriptor to watch while connected (-1 for none), and what to do when it is readable.
    virtual int watchedFd() const { return -1; }
    virtual void onReadable(BridgeEvents&) {}

    // A well-formed command other than "quit", only while connected.
    virtual void handle(const ControlCommand& command, BridgeEvents& events) = 0;

    // Why commands are refused while not connected.
    virtual QString notConnectedMessage() const = 0;
};
