#pragma once

// Makes the system expose screen-capture devices (phones attached by USB) as capture devices.
// Nothing to do on Linux: any GStreamer device provider of "Video/Source" devices is listed.
// This is where a system that needs a switch plugs it in; the outcome is not reported.
inline void allowScreenCaptureDevices() {}
