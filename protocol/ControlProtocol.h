#pragma once

#include <QLatin1String>

// The words of the control line protocol: the application ↔ control-bridge (one JSON object per
// line on the child's standard input and output) and control-bridge ↔ virtual phone (the phone's
// control socket). Every program that speaks it takes the words from here.
namespace ControlProtocol {

// Keys
inline constexpr QLatin1String kCommand{"command"};
inline constexpr QLatin1String kEvent{"event"};
inline constexpr QLatin1String kMessage{"message"};
inline constexpr QLatin1String kPhase{"phase"};
inline constexpr QLatin1String kX{"x"};
inline constexpr QLatin1String kY{"y"};
inline constexpr QLatin1String kText{"text"};
inline constexpr QLatin1String kUsage{"usage"};
inline constexpr QLatin1String kModifiers{"modifiers"};
inline constexpr QLatin1String kName{"name"};

// Commands (application → bridge → phone)
inline constexpr QLatin1String kTouch{"touch"};
inline constexpr QLatin1String kKey{"key"};
inline constexpr QLatin1String kButton{"button"};
inline constexpr QLatin1String kQuit{"quit"};
// kText doubles as the "text" command's name.

// Touch phases and button names
inline constexpr QLatin1String kDown{"down"};
inline constexpr QLatin1String kMove{"move"};
inline constexpr QLatin1String kUp{"up"};
inline constexpr QLatin1String kHome{"home"};

// Events (bridge → application)
inline constexpr QLatin1String kConnecting{"connecting"};
inline constexpr QLatin1String kReady{"ready"};
inline constexpr QLatin1String kFailed{"failed"};
inline constexpr QLatin1String kCommandError{"commandError"};
inline constexpr QLatin1String kTouchAck{"touchAck"};

// The virtual phone's control socket: a greeting, then one reply per command line.
inline constexpr QLatin1String kHello{"hello"};
inline constexpr QLatin1String kReply{"reply"};
inline constexpr QLatin1String kOk{"ok"};
inline constexpr QLatin1String kError{"error"};
inline constexpr QLatin1String kId{"id"};
inline constexpr QLatin1String kLocked{"locked"};
inline constexpr QLatin1String kWidth{"width"};
inline constexpr QLatin1String kHeight{"height"};

// The virtual phone's "describe" command, for tests and benchmarks: its reply tells what the
// phone shows (kScreen is kHome, kApp or kLocked) and how many touches it took.
inline constexpr QLatin1String kDescribe{"describe"};
inline constexpr QLatin1String kScreen{"screen"};
inline constexpr QLatin1String kPage{"page"};
inline constexpr QLatin1String kApp{"app"};
inline constexpr QLatin1String kTouches{"touches"};
inline constexpr QLatin1String kLastTouchNs{"lastTouchNs"};

// Environment variables through which the application names the device it mirrors to the
// control-bridge it launches (the child still takes no arguments).
inline constexpr char kDeviceIdVariable[] = "ZADEROVIVA_DEVICE_ID";
inline constexpr char kDeviceNameVariable[] = "ZADEROVIVA_DEVICE_NAME";
// What that id is (a DeviceKind's name: "virtual-phone", "usb-iphone", "capture-card"), so that
// the bridge never takes one kind of id for another.
inline constexpr char kDeviceKindVariable[] = "ZADEROVIVA_DEVICE_KIND";
// Set only when the user gave one: where control-bridge reaches the phone's WDA server.
inline constexpr char kWdaUrlVariable[] = "ZADEROVIVA_WDA_URL";

} // namespace ControlProtocol
