/*
 * Turns a listed device into a GStreamer element and owns one reference to it for the life of the
 * input.
 */
#include "platform/gstreamer/CaptureDeviceInput.h"

#include "platform/gstreamer/GStreamer.h"

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::create(const CaptureDevice& device,
                                                               QString* error)
{
    GstElement* element =
        device.device ? gst_device_create_element(device.device.get(), nullptr) : nullptr;
    if (!element) {
        if (error)
            *error = QStringLiteral("Impossible d’ouvrir « %1 ».").arg(device.localizedName);
        return nullptr;
    }
    // A floating reference would be taken over by the first bin the element is added to; sinking
    // it makes it ours, to match the unref in the destructor.
    if (g_object_is_floating(element))
        gst_object_ref_sink(element);
    return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(device, element));
}

CaptureDeviceInput::CaptureDeviceInput(CaptureDevice device, GstElement* element)
    : device_(std::move(device)), element_(element)
{
}

CaptureDeviceInput::~CaptureDeviceInput()
{
    // GStreamer requires an element to be in the NULL state before its last reference goes.
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_object_unref(element_);
}
