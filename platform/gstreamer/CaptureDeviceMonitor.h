#pragma once

#include <QString>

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
    std::shared_ptr<GstDevice> device; // what CaptureDeviceInput opens
};

// The system's capture devices: every GStreamer device of class "Video/Source", from every
// provider registered when the monitor is made (V4L2, PipeWire, plugins on GST_PLUGIN_PATH,
// providers registered in-process).
class CaptureDeviceMonitor
{
public:
    // Main thread: the notifications arrive through the GLib main context, which Qt's event
    // dispatcher runs on Linux.
    CaptureDeviceMonitor();
    ~CaptureDeviceMonitor(); // any thread

    CaptureDeviceMonitor(const CaptureDeviceMonitor&) = delete;
    CaptureDeviceMonitor& operator=(const CaptureDeviceMonitor&) = delete;

    // Any thread; in the system's order. Whether a device is in use by another application is
    // probed where the kind allows (V4L2 nodes refuse to stream with EBUSY), except for
    // `ownDeviceID`, the device our own session streams from.
    std::vector<CaptureDevice> devices(const QString& ownDeviceID = {}) const;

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
