#pragma once

#include <QString>

// What the capture coordinator publishes to the window: a value, copied freely.
struct MirrorState
{
    enum class Kind
    {
        Searching,
        PermissionDenied,
        Connecting,
        Mirroring,
        DeviceBusy,
        Failed
    };

    Kind kind = Kind::Searching;
    // The device's name (Connecting, Mirroring, DeviceBusy) or the message (Failed).
    QString text;

    static MirrorState searching() { return {Kind::Searching, {}}; }
    static MirrorState permissionDenied() { return {Kind::PermissionDenied, {}}; }
    static MirrorState connecting(const QString& name) { return {Kind::Connecting, name}; }
    static MirrorState mirroring(const QString& name) { return {Kind::Mirroring, name}; }
    static MirrorState deviceBusy(const QString& name) { return {Kind::DeviceBusy, name}; }
    static MirrorState failed(const QString& message) { return {Kind::Failed, message}; }

    bool hasPayload() const { return kind != Kind::Searching && kind != Kind::PermissionDenied; }

    friend bool operator==(const MirrorState& l, const MirrorState& r)
    {
        return l.kind == r.kind && (!l.hasPayload() || l.text == r.text);
    }
};

// "connecting(iPhone)"…, for logs and test output.
QString describe(const MirrorState& state);
