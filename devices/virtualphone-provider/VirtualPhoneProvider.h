#pragma once

// Makes the running virtual phones (devices/virtual-iphone) visible to GStreamer's device
// monitor as "Video/Source" devices, as if they were phones plugged in by USB.
//
// Each device carries the string property "zaderoviva.id" (the phone's id) and the boolean
// "zaderoviva.in-use" (true for a phone started with --busy). Its element is a bin that reads
// the phone's frames from shared memory and stamps each buffer with the time the phone drew it
// (a GstReferenceTimestampMeta with reference caps "timestamp/x-monotonic", CLOCK_MONOTONIC ns).
//
// Call once, before any device monitor is created; later calls do nothing. Thread-safe.
void registerVirtualPhoneProvider();
