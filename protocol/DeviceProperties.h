#pragma once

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

} // namespace DeviceProperty
