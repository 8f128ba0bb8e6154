#pragma once

#include <QString>

// The control channel's state. A value: equal when the kind matches and, for Failed, the message.
struct ControlBridgeState
{
    enum class Kind
    {
        Stopped,
        Connecting,
        Ready,
        Failed
    };
    Kind kind = Kind::Stopped;
    QString message; // Failed only: shown to the user

    static ControlBridgeState stopped() { return {}; }
    static ControlBridgeState connecting() { return {Kind::Connecting, {}}; }
    static ControlBridgeState ready() { return {Kind::Ready, {}}; }
    static ControlBridgeState failed(const QString& message) { return {Kind::Failed, message}; }

    friend bool operator==(const ControlBridgeState& a, const ControlBridgeState& b)
    {
        return a.kind == b.kind && (a.kind != Kind::Failed || a.message == b.message);
    }
};
