#include "capture/CaptureCoordinator.h"

#include "capture/CaptureDeviceSelector.h"
#include "capture/LatestFrame.h"
#include "capture/ScreenshotError.h"
#include "capture/ScreenshotFile.h"
#include "platform/AppIdentifier.h"
#include "platform/gstreamer/CameraPermission.h"
#include "platform/gstreamer/CaptureDeviceInput.h"
#include "platform/gstreamer/CaptureDeviceMonitor.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/MainQueue.h"
#include "platform/gstreamer/ScreenCaptureDevices.h"
#include "platform/SerialQueue.h"

#include <QTimer>

#include <chrono>

namespace {

constexpr std::chrono::milliseconds kRefreshInterval{1500};
// The frame callback runs on the session's streaming thread, which serves as this queue.
constexpr char kFrameQueueSuffix[] = ".screenshot-frame";

} // namespace

void CaptureCoordinator::TimerDeleter::operator()(QTimer* timer) const
{
    // The timer belongs to the main thread; the last owner may let go on the session queue.
    if (MainQueue::isMainThread())
        delete timer;
    else
        timer->deleteLater();
}

std::shared_ptr<CaptureCoordinator> CaptureCoordinator::create()
{
    return create(QStringLiteral("/dev"));
}

std::shared_ptr<CaptureCoordinator> CaptureCoordinator::create(const QString& videoDeviceDirectory)
{
    std::shared_ptr<CaptureCoordinator> coordinator(new CaptureCoordinator(videoDeviceDirectory));
    coordinator->registerForNotifications();
    return coordinator;
}

CaptureCoordinator::CaptureCoordinator(QString videoDeviceDirectory)
    : videoDeviceDirectory_(std::move(videoDeviceDirectory)), session_(CaptureSession::create()),
      sessionQueue_(std::make_unique<SerialQueue>(".capture-session")),
      screenshotQueue_(std::make_unique<SerialQueue>(".screenshot-write")),
      screenshotOutput_(std::make_shared<CaptureVideoDataOutput>()),
      latestFrame_(std::make_shared<LatestFrame>())
{
}

CaptureCoordinator::~CaptureCoordinator()
{
    refreshTimer_.reset();
    deviceMonitor_.reset();
    session_->setOnRuntimeError(nullptr);
    // No session task runs now: each holds the coordinator while it runs.
    stopCurrentSession();
}

void CaptureCoordinator::setOnStateChange(std::function<void(const MirrorState&)> callback)
{
    onStateChange_ = std::move(callback);
}

void CaptureCoordinator::registerForNotifications()
{
    std::weak_ptr<CaptureCoordinator> weak = weak_from_this();
    deviceMonitor_ = std::make_unique<CaptureDeviceMonitor>();
    deviceMonitor_->setOnDeviceConnected([weak] {
        if (auto self = weak.lock())
            self->refreshDevices();
    });
    deviceMonitor_->setOnDeviceDisconnected([weak] {
        if (auto self = weak.lock())
            self->refreshDevices();
    });
    // Only this coordinator's session: each session reports its own failures.
    session_->setOnRuntimeError([weak](const QString& message) {
        auto self = weak.lock();
        if (!self)
            return;
        self->publish(MirrorState::failed(
            message.isEmpty() ? QStringLiteral("Le flux vidéo s’est interrompu.") : message));
        self->refreshDevices();
    });
}

void CaptureCoordinator::start()
{
    if (isStarted_) {
        refreshDevices();
        return;
    }
    isStarted_ = true;
    allowScreenCaptureDevices();
    publish(MirrorState::searching());
    switch (cameraAuthorizationStatus(videoDeviceDirectory_)) {
    case CameraAuthorizationStatus::Authorized:
        beginMonitoring();
        break;
    case CameraAuthorizationStatus::NotDetermined:
        requestCameraAccess(
            [weak = weak_from_this()](bool granted) {
                MainQueue::async([weak, granted] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    if (granted)
                        self->beginMonitoring();
                    else
                        self->publish(MirrorState::permissionDenied());
                });
            },
            videoDeviceDirectory_);
        break;
    default:
        publish(MirrorState::permissionDenied());
        break;
    }
}

void CaptureCoordinator::beginMonitoring()
{
    refreshTimer_.reset(new QTimer);
    refreshTimer_->setInterval(kRefreshInterval);
    QObject::connect(refreshTimer_.get(), &QTimer::timeout, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->refreshDevices();
    });
    refreshTimer_->start();
    refreshDevices();
}

void CaptureCoordinator::refreshDevices()
{
    allowScreenCaptureDevices();
    sessionQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->connectBestAvailableDevice();
    });
}

void CaptureCoordinator::connectBestAvailableDevice()
{
    const QString ownDeviceID = currentInput_ ? currentInput_->device().uniqueID : QString();
    const std::vector<CaptureDevice> devices = deviceMonitor_->devices(ownDeviceID);
    std::vector<CaptureDeviceDescriptor> descriptors;
    descriptors.reserve(devices.size());
    for (const CaptureDevice& device : devices)
        descriptors.push_back({device.uniqueID, device.localizedName, device.isConnected,
                               device.isSuspended, device.isInUseByAnotherApplication});

    const std::optional<CaptureDeviceDescriptor> best = CaptureDeviceSelector::best(descriptors);
    const auto device =
        best ? std::find_if(devices.begin(), devices.end(),
                            [&](const CaptureDevice& d) { return d.uniqueID == best->id; })
             : devices.end();
    if (device == devices.end()) {
        if (currentInput_)
            stopCurrentSession();
        publish(MirrorState::searching());
        return;
    }

    if (currentInput_ && currentInput_->device().uniqueID == device->uniqueID &&
        session_->isRunning()) {
        // Steady mirroring publishes nothing, unless something else was published since the
        // connection (start() announces `searching` even when a device notification has
        // already connected the phone): the window would then say "searching" for good.
        const MirrorState mirroring = MirrorState::mirroring(best->name);
        if (lastPublished() != mirroring)
            publish(mirroring, *best);
        return;
    }

    if (best->isInUseByAnotherApplication) {
        stopCurrentSession();
        publish(MirrorState::deviceBusy(best->name));
        return;
    }

    publish(MirrorState::connecting(best->name));
    stopCurrentSession();

    QString inputError;
    std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(*device, &inputError);
    if (!input) {
        publish(MirrorState::failed(inputError));
        return;
    }

    session_->beginConfiguration();
    if (!session_->canAddInput(*input)) {
        session_->commitConfiguration();
        publish(MirrorState::failed(
            QStringLiteral("Le flux de %1 n’est pas compatible.").arg(best->name)));
        return;
    }
    session_->addInput(input);

    const auto& outputs = session_->outputs();
    const bool hasOutput =
        std::find(outputs.begin(), outputs.end(), screenshotOutput_) != outputs.end();
    if (!hasOutput && session_->canAddOutput(*screenshotOutput_)) {
        screenshotOutput_->setAlwaysDiscardsLateVideoFrames(true);
        // The delegate holds the frame slot, not the coordinator: a streaming thread never owns it.
        screenshotOutput_->setSampleBufferDelegate(
            [slot = latestFrame_](const VideoFramePtr& frame) { slot->replace(frame); },
            QString::fromLatin1(kApplicationIdentifier) + QLatin1String(kFrameQueueSuffix));
        session_->addOutput(screenshotOutput_);
    }
    session_->commitConfiguration();
    currentInput_ = input;

    // A start that fails is reported as such, not as mirroring; the next attempt retries.
    QString startError;
    if (!session_->startRunning(&startError)) {
        stopCurrentSession();
        publish(MirrorState::failed(
            startError.isEmpty() ? QStringLiteral("Le flux vidéo s’est interrompu.") : startError));
        return;
    }
    publish(MirrorState::mirroring(best->name), *best);
}

void CaptureCoordinator::stopCurrentSession()
{
    if (session_->isRunning())
        session_->stopRunning();
    if (currentInput_) {
        session_->beginConfiguration();
        session_->removeInput(currentInput_);
        session_->commitConfiguration();
        currentInput_.reset();
    }
}

MirrorState CaptureCoordinator::lastPublished() const
{
    std::lock_guard lock(lastPublishedMutex_);
    return lastPublished_;
}

void CaptureCoordinator::publish(const MirrorState& state,
                                 const std::optional<CaptureDeviceDescriptor>& device)
{
    {
        std::lock_guard lock(lastPublishedMutex_);
        lastPublished_ = state;
    }
    MainQueue::async([weak = weak_from_this(), state, device] {
        auto self = weak.lock();
        if (!self)
            return;
        // Set with the state itself, so the listener reads the device of the state it is given.
        self->mirroredDevice_ = device;
        if (self->onStateChange_)
            self->onStateChange_(state);
    });
}

void CaptureCoordinator::captureScreenshot(const QString& folder,
                                           std::function<void(const ScreenshotResult&)> completion)
{
    VideoFramePtr frame = latestFrame_->get();
    if (!frame) {
        completion(ScreenshotResult::failure(errorDescription(ScreenshotError::noFrame)));
        return;
    }
    // The task refers to the frame and the completion, not to the coordinator.
    screenshotQueue_->async([folder, frame = std::move(frame), completion = std::move(completion)] {
        ScreenshotResult result = writeScreenshot(*frame, folder);
        MainQueue::async([completion, result] { completion(result); });
    });
}

void CaptureCoordinator::waitForSessionQueue()
{
    sessionQueue_->waitUntilIdle();
}
