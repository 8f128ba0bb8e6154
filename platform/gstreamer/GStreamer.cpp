/*
 * Starts GStreamer on demand, whichever caller comes first.
 */
#include "platform/gstreamer/GStreamer.h"

#include <mutex>

void initGStreamer()
{
    static std::once_flag once;
    // Concurrent callers wait until gst_init returns; its failure ends the process.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}
