#pragma once

#include <optional>
#include <string_view>

// Keys of the GstDevice properties through which our device providers (virtual phones, USB
// iPhones, test fakes) describe a device to the application.
namespace DeviceProperty {

// string: a stable id (the phone's id, an iPhone's UDID)
inline constexpr char kId[] = "zaderoviva.id";
// boolean: held by another application
inline constexpr char kInUse[] = "zaderoviva.in-use";
// boolean: present but not delivering (screen off, lid closed)
inline constexpr char kSuspended[] = "zaderoviva.suspended";
// boolean: a phone's screen, as opposed to a camera; only these are mirrored unless the user
// names a device on the command line
inline constexpr char kScreenCapture[] = "zaderoviva.screen-capture";
// string: what the device is, one of the DeviceKind names below; left out by every device that is
// not ours (a capture card, a camera)
inline constexpr char kKind[] = "zaderoviva.kind";

} // namespace DeviceProperty

// What a device id stands for, and so how the phone behind it is driven, if at all. The
// application passes it on to control-bridge by name (ControlProtocol::kDeviceKindVariable).
enum class DeviceKind
{
    CaptureCard,  // any device of no provider of ours: only its picture is known
    VirtualPhone, // the id is a virtual phone's
    UsbIphone,    // the id is the iPhone's UDID
};

inline constexpr std::string_view deviceKindName(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::VirtualPhone:
        return "virtual-phone";
    case DeviceKind::UsbIphone:
        return "usb-iphone";
    case DeviceKind::CaptureCard:
        break;
    }
    return "capture-card";
}

inline constexpr std::optional<DeviceKind> deviceKindNamed(std::string_view name)
{
    for (const DeviceKind kind :
         {DeviceKind::CaptureCard, DeviceKind::VirtualPhone, DeviceKind::UsbIphone}) {
        if (name == deviceKindName(kind))
            return kind;
    }
    return std::nullopt;
}

// The reference caps of the GstReferenceTimestampMeta that our sources attach to each buffer:
// when the frame was taken, in CLOCK_MONOTONIC nanoseconds.
inline constexpr char kMonotonicTimestampCaps[] = "timestamp/x-monotonic";

// The reference caps of a second GstReferenceTimestampMeta a phone's compressed frames carry:
// the phone's own presentation time, in nanoseconds from an origin of the phone's.
inline constexpr char kPhoneTimestampCaps[] = "timestamp/x-phone";

// The pad a device's element exposes, besides its raw video, for its compressed H.264 access
// units as the device sent them (a USB phone's), for recording without re-encoding.
inline constexpr char kCompressedPadName[] = "h264";

// The pad a device's element exposes for its sound, when it has one (a USB phone's): S16LE
// stereo 48 kHz chunks carrying the same two reference timestamps as its compressed frames, for
// recording. Fed whether or not the sound is played.
inline constexpr char kSoundPadName[] = "audio";
