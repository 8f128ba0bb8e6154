#pragma once

#include "capture/CaptureDeviceDescriptor.h"
#include "capture/MirrorState.h"
#include "capture/MirrorStatePublisher.h"
#include "capture/ScreenshotResult.h"
#include "capture/SessionRecording.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class CaptureDeviceInput;
class CaptureDeviceMonitor;
struct CaptureDevice;
struct ConnectionDecision;
class CaptureSession;
class CaptureVideoDataOutput;
class LatestFrame;
class QTimer;
class SerialQueue;

// Owns the one capture session: finds the attached phones every 1.5 s and whenever a device
// comes or goes, connects the best one, publishes each MirrorState to its one listener on the
// main thread, and keeps the newest frame for screenshots.
class CaptureCoordinator : public std::enable_shared_from_this<CaptureCoordinator>
{
public:
    struct Options
    {
        // Capture devices mirrored besides phones' screens, by exact display name (a capture
        // card behind an HDMI adapter); from the command line.
        QStringList optedInDeviceNames;
    };

    // Main thread. Registers the device notifications.
    static std::shared_ptr<CaptureCoordinator> create(Options options = {});
    ~CaptureCoordinator();

    CaptureCoordinator(const CaptureCoordinator&) = delete;
    CaptureCoordinator& operator=(const CaptureCoordinator&) = delete;

    // Main thread. Called on the main thread, in publishing order, repeated values included.
    void setOnStateChange(std::function<void(const MirrorState&)> callback);
    std::shared_ptr<CaptureSession> session() const { return session_; }
    // Main thread. The device of the `mirroring` state last delivered to the listener; none
    // after any other state.
    const std::optional<CaptureDeviceDescriptor>& mirroredDevice() const { return mirroredDevice_; }

    // Main thread. Where the next sessions are recorded, each into a new file (--record; empty:
    // not recorded), and what the picture shows of it, called on the main thread.
    void setRecordingFolder(const QString& folder);
    void setOnRecordingChange(
        std::function<void(RecordingIndicator indicator, const QString& path)> callback);

    // Main thread. The first call begins mirroring; later calls only refresh.
    void start();
    // Main thread. Queues one fresh connection attempt.
    void refreshDevices();

    // Main thread. Writes the newest frame as a PNG into `folder` (created with its parents).
    // The completion runs on the main thread: at once, before this returns, when no frame has
    // arrived yet; otherwise once the file is written or the attempt has failed.
    void captureScreenshot(const QString& folder,
                           std::function<void(const ScreenshotResult&)> completion);

    // For tests and benchmarks: blocks until the queued connection attempts have run.
    void waitForSessionQueue();

private:
    explicit CaptureCoordinator(Options options);
    void registerForNotifications();
    void beginMonitoring();
    QStringList candidateDeviceNodes() const;
    void runConnectionAttempt();                                          // session queue
    void connectBestAvailableDevice();                                    // session queue
    void connectDevice(const CaptureDevice& device, const QString& name); // session queue
    void failAttempt();                                                   // session queue
    void stopCurrentSession();                                            // session queue
    void startRecording(); // session queue, while the session is being configured
    // Any thread. `device` goes with a `mirroring` state.
    void publish(const MirrorState& state,
                 const std::optional<CaptureDeviceDescriptor>& device = std::nullopt);

    struct TimerDeleter
    {
        void operator()(QTimer* timer) const;
    };

    const Options options_;
    std::function<void(const MirrorState&)> onStateChange_;
    std::optional<CaptureDeviceDescriptor> mirroredDevice_; // main thread
    std::shared_ptr<CaptureSession> session_;
    std::unique_ptr<SerialQueue> sessionQueue_;
    std::unique_ptr<SerialQueue> screenshotQueue_;
    std::shared_ptr<CaptureVideoDataOutput> screenshotOutput_;
    std::shared_ptr<LatestFrame> latestFrame_; // with frameLock
    std::shared_ptr<CaptureDeviceInput> currentInput_;
    QString recordingFolder_;                            // read on the session queue
    std::shared_ptr<SessionRecording> currentRecording_; // session queue
    std::function<void(RecordingIndicator, const QString&)> onRecordingChange_; // main thread
    std::unique_ptr<CaptureDeviceMonitor> deviceMonitor_;
    std::unique_ptr<QTimer, TimerDeleter> refreshTimer_;
    bool isStarted_ = false;
    // Set while an attempt waits on the session queue: later requests join it.
    std::atomic<bool> isAttemptQueued_{false};
    MirrorStatePublisher publisher_; // published from the main thread and the session queue
};
