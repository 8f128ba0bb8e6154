#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

namespace usbphone {

// An H.264 decoder the GStreamer registry offers.
struct DecoderCandidate
{
    std::string name;
    unsigned rank = 0; // GST_RANK_*
    bool isHardware = false;
};

// The decoder to use: the highest rank (GStreamer's own order of preference, which puts a
// machine's hardware decoder, such as the va plugin's, above the software one); at equal rank a
// hardware one, then the first listed. Ranks below marginal are never picked: such elements ask
// not to be chosen automatically. Nothing when no candidate is left.
std::optional<std::string> chooseDecoder(const std::vector<DecoderCandidate>& candidates);

// The registry's video decoders that take H.264 byte-stream access units.
std::vector<DecoderCandidate> h264Decoders();

// The chosen decoder, set up for a live picture (see DecoderChoice.cpp), floating; null when
// the machine has none.
GstElement* makeH264Decoder();

} // namespace usbphone
