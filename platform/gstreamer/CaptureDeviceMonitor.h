#pragma once

#include "protocol/DeviceProperties.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

typedef struct _GstDevice GstDevice;

// One capture device as the system lists it at this moment.
struct CaptureDevice
{
    QString uniqueID;
    QString localizedName;
    bool isConnected = true; // listed devices are connected
    bool isSuspended = false;
    bool isInUseByAnotherApplication = false;
    bool isScreenCapture = false; // a phone's screen, not a camera
    DeviceKind kind = DeviceKind::CaptureCard;
    QString nodePath;                  // its V4L2 node (/dev/video…), empty when it has none
    std::shared_ptr<GstDevice> device; // what CaptureDeviceInput opens
};

// Which devices may be mirrored: phones' screens, which their providers mark as screen-capture
// devices, and the capture devices that the user named (a capture card behind an HDMI adapter),
// by their exact display name. Never an ordinary camera.
struct CaptureDeviceFilter
{
    QStringList optedInNames;

    bool accepts(bool isScreenCapture, const QString& name) const
    {
        return isScreenCapture || optedInNames.contains(name);
    }
};

// The system's capture devices: GStreamer devices of class "Video/Source", from every provider
// registered when the monitor is made (V4L2, PipeWire, plugins on GST_PLUGIN_PATH, providers
// registered in-process). Notifications come for every such device, listings give the ones a
// filter accepts.
class CaptureDeviceMonitor
{
public:
    // Main thread: the notifications arrive through the GLib main context, which Qt's event
    // dispatcher runs on Linux.
    CaptureDeviceMonitor();
    ~CaptureDeviceMonitor(); // any thread

    CaptureDeviceMonitor(const CaptureDeviceMonitor&) = delete;
    CaptureDeviceMonitor& operator=(const CaptureDeviceMonitor&) = delete;

    // Any thread; the devices `filter` accepts, in the system's order. Whether one is in use by
    // another application comes from its provider; without that, it is probed where the kind
    // allows (V4L2 nodes refuse to stream with EBUSY), except for `ownDeviceID`, the device our
    // own session streams from. Devices the filter leaves out are never opened.
    std::vector<CaptureDevice> devices(const CaptureDeviceFilter& filter = {},
                                       const QString& ownDeviceID = {}) const;

    // Main thread; the callbacks run on the main thread.
    void setOnDeviceConnected(std::function<void()> callback);
    void setOnDeviceDisconnected(std::function<void()> callback);

    struct Handlers; // the notification callbacks, shared with the bus watch

private:
    struct Private;
    std::shared_ptr<Handlers> handlers_;
    std::unique_ptr<Private> d_;
};

// Any thread: the V4L2 node at `path` refuses to stream because another process streams from it.
bool isV4l2NodeBusy(const QString& path);
