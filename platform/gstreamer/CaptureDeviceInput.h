#pragma once

#include "platform/gstreamer/CaptureDeviceMonitor.h"

#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

// The element that reads one capture device, ready to be put in a CaptureSession.
class CaptureDeviceInput
{
public:
    // Any thread. Empty, with a French description in `error`, when the device cannot be opened.
    static std::shared_ptr<CaptureDeviceInput> create(const CaptureDevice& device, QString* error);
    ~CaptureDeviceInput();

    CaptureDeviceInput(const CaptureDeviceInput&) = delete;
    CaptureDeviceInput& operator=(const CaptureDeviceInput&) = delete;

    const CaptureDevice& device() const { return device_; }
    // Owned by the input; lent to the session's pipeline.
    GstElement* element() const { return element_; }

private:
    CaptureDeviceInput(CaptureDevice device, GstElement* element);
    CaptureDevice device_;
    GstElement* element_;
};
