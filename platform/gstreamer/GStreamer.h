#pragma once

// GStreamer start-up and the RAII handles of GStreamer objects, for every folder that talks to
// GStreamer (file descriptors have theirs in platform/FileDescriptor.h).

#include <gst/gst.h>

#include <memory>
#include <type_traits>

// Initialises GStreamer once per process; safe from any thread.
void initGStreamer();

namespace gst {

struct ObjectUnref
{
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct CapsUnref
{
    void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct StructureFree
{
    void operator()(GstStructure* structure) const { gst_structure_free(structure); }
};
struct MessageUnref
{
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct QueryUnref
{
    void operator()(GstQuery* query) const { gst_query_unref(query); }
};
struct MemoryUnref
{
    void operator()(GstMemory* memory) const { gst_memory_unref(memory); }
};
struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
struct GFree
{
    void operator()(gpointer memory) const { g_free(memory); }
};

// An owned reference to a GstObject subclass (element, bus, pad, device, monitor…).
template <typename T> using Ptr = std::unique_ptr<T, ObjectUnref>;
// A shared reference, for objects several owners hold (devices in snapshots).
template <typename T> std::shared_ptr<T> share(T* owned)
{
    return std::shared_ptr<T>(owned, [](T* object) {
        if (object)
            gst_object_unref(object);
    });
}

using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using QueryPtr = std::unique_ptr<GstQuery, QueryUnref>;
using MemoryPtr = std::unique_ptr<GstMemory, MemoryUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// Owns what a (transfer full) call returned, sinking it when it came floating.
template <typename T> Ptr<T> adopt(T* object)
{
    if (object && g_object_is_floating(object))
        gst_object_ref_sink(object);
    return Ptr<T>(object);
}

} // namespace gst
