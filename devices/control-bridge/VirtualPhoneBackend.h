#pragma once

#include "devices/control-bridge/PhoneBackend.h"
#include "platform/FileDescriptor.h"

#include "devices/virtualphone-registry/VirtualPhoneDirectory.h"
#include "protocol/JsonLineSplitter.h"

#include <deque>
#include <optional>

// A virtual phone, through its control socket: commands go to it unchanged, it answers each with
// one reply; a refusal becomes "commandError" and a "move" is acknowledged once the phone has
// taken it. Writes to the phone are bounded in time, so a frozen phone is given up on, and the
// termination signal ends them at once.
class VirtualPhoneBackend final : public PhoneBackend
{
public:
    // Without a phone, every attempt fails with "no phone answers".
    explicit VirtualPhoneBackend(std::optional<VirtualPhoneDescription> phone);

    std::optional<QString> connect(BridgeEvents& events) override;
    bool isConnected() const override { return socket_.isValid(); }
    int watchedFd() const override { return socket_.get(); }
    void onReadable(BridgeEvents& events) override;
    void handle(const ControlCommand& command, BridgeEvents& events) override;
    QString notConnectedMessage() const override;

private:
    std::optional<QJsonObject> readGreeting();
    void disconnect(BridgeEvents& events);

    std::optional<VirtualPhoneDescription> phone_;
    FileDescriptor socket_;
    JsonLineSplitter replies_;
    std::deque<bool> pendingIsMove_; // one entry per command awaiting its reply
};
