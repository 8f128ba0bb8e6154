#pragma once

#include <gst/gst.h>

// "zvusbscreensrc": a live source of H.264 (Annex-B byte stream, one access unit per buffer,
// SPS/PPS before each key frame) from the screen of the iPhone whose UDID is the "udid"
// property, over the bus of usbPhoneRegistry(). Each buffer carries the time its last byte was
// read (CLOCK_MONOTONIC) as a "timestamp/x-monotonic" reference timestamp.
//
// The phone's sound, besides being played (PhoneSoundSink), goes to the appsrc given as
// "sound-src", if any: S16LE stereo 48 kHz chunks with the phone's and the arrival times.
//
// Failures are element errors with a French message: GST_RESOURCE_ERROR_BUSY when another
// process holds the phone, GST_RESOURCE_ERROR_OPEN_READ_WRITE when its node may not be opened,
// GST_STREAM_ERROR_FAILED for the protocol.
G_BEGIN_DECLS
GType zv_usb_screen_source_get_type(void);
G_END_DECLS

// Registers the element under "zvusbscreensrc"; safe to call more than once.
void registerUsbScreenSource();

// When decoding falls behind, the source skips frames to a key frame for the decoder, yet
// still pushes them, so a recording keeps every frame the phone sent: such a frame carries this
// mark (a reference timestamp with these caps, which parsers pass on), and the device's bin
// drops it before its decoder.
inline constexpr char kNotDecodedTimestampCaps[] = "timestamp/x-zaderoviva-not-decoded";
bool isMarkedNotDecoded(GstBuffer* buffer);
