#pragma once

#include "protocol/DeviceProperties.h"

#include <QSize>
#include <QString>

// Fake capture devices for tests: an in-process GStreamer device provider whose devices are
// "Video/Source" devices backed by videotestsrc. They are phones (screen-capture devices) unless
// `isScreenCapture` is false. The application's own classes find them
// through the device monitor exactly as they find real cameras and phones.
//
//   FakeDeviceProvider::install();          // once, before any capture coordinator exists
//   FakeDeviceProvider::add({.name = QStringLiteral("iPhone de Test"), .id = QStringLiteral("a")});
//   …
//   FakeDeviceProvider::remove(QStringLiteral("a"));   // an unplug: a device-removed notification
//
// Adding and removing post the monitor's device-added and device-removed notifications while a
// monitor runs. `update` changes a device's flags in place: the next listing sees the new
// values, without a connected or disconnected notification (as when another application lets
// go of a phone).
struct FakeDevice
{
    QString name;         // display name
    QString id;           // "zaderoviva.id"; unique among the fake devices
    QSize size{320, 240}; // frame size
    int framesPerSecond = 30;
    QString pattern = QStringLiteral("smpte"); // videotestsrc pattern: "red", "ball"…
    bool isSuspended = false;                  // "zaderoviva.suspended"
    bool isInUse = false;                      // "zaderoviva.in-use": held by another application
    bool failsToCreate = false;                // gst_device_create_element gives nothing
    bool failsToStart = false;   // the element cannot start: its device node cannot be opened
    int failsAfterFrames = -1;   // >= 0: the stream fails with an error after that many frames
    bool isIncompatible = false; // gives audio, not video
    bool isScreenCapture = true; // "zaderoviva.screen-capture": a phone; false: an ordinary camera
    // "zaderoviva.kind", given by phones only (a camera or capture card is no provider's of ours)
    DeviceKind kind = DeviceKind::UsbIphone;
    // "device.path", e.g. a video node; empty: none. A device with a path is a V4L2 device: like
    // those, it says nothing about being in use ("zaderoviva.in-use" is left out).
    QString devicePath = {};
    int createDelayMs = 0;       // gst_device_create_element takes this long (a slow device)
    bool throwsOnCreate = false; // gst_device_create_element throws std::bad_alloc
};

namespace FakeDeviceProvider {

// Initialises GStreamer and registers the provider (once per process). With
// `hideOtherProviders`, every other device provider is ranked out, so only fake devices are
// listed whatever cameras the machine has.
void install(bool hideOtherProviders = true);

// Any thread. Replaces a device of the same id.
void add(const FakeDevice& device);
void remove(const QString& id);
void update(const FakeDevice& device);
void removeAll();

} // namespace FakeDeviceProvider
