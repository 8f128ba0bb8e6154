#include "capture/CaptureCoordinator.h"

#include "capture/CaptureLog.h"
#include "capture/ConnectionDecision.h"
#include "capture/LatestFrame.h"
#include "capture/ScreenshotError.h"
#include "capture/ScreenshotFile.h"
#include "platform/AppIdentifier.h"
#include "platform/MainQueue.h"
#include "platform/MemoryUse.h"
#include "platform/SerialQueue.h"
#include "platform/gstreamer/CameraPermission.h"
#include "platform/gstreamer/CaptureDeviceInput.h"
#include "platform/gstreamer/CaptureDeviceMonitor.h"
#include "platform/gstreamer/CaptureSession.h"
#include "platform/gstreamer/ScreenCaptureDevices.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

constexpr std::chrono::milliseconds kRefreshInterval{1500};
// The frame callback runs on the session's streaming thread, which serves as this queue.
constexpr char kFrameQueueSuffix[] = ".screenshot-frame";

QString streamInterrupted()
{
    return QStringLiteral("Le flux vidéo s’est interrompu.");
}

// What an attempt that threw reports: it has no system error to show.
QString internalFailure()
{
    return QStringLiteral("Une erreur interne a empêché la connexion.");
}

std::vector<CaptureDeviceDescriptor> descriptorsOf(const std::vector<CaptureDevice>& devices)
{
    std::vector<CaptureDeviceDescriptor> descriptors;
    descriptors.reserve(devices.size());
    for (const CaptureDevice& device : devices)
        descriptors.push_back({device.uniqueID, device.localizedName, device.isConnected,
                               device.isSuspended, device.isInUseByAnotherApplication,
                               device.kind});
    return descriptors;
}

CaptureDeviceDescriptor descriptorOf(const CaptureDevice& device, const QString& name)
{
    return {device.uniqueID,
            name,
            device.isConnected,
            device.isSuspended,
            device.isInUseByAnotherApplication,
            device.kind};
}

} // namespace

void CaptureCoordinator::TimerDeleter::operator()(QTimer* timer) const
{
    // The timer belongs to the main thread; the last owner may let go on the session queue.
    if (MainQueue::isMainThread())
        delete timer;
    else
        timer->deleteLater();
}

std::shared_ptr<CaptureCoordinator> CaptureCoordinator::create(Options options)
{
    std::shared_ptr<CaptureCoordinator> coordinator(new CaptureCoordinator(std::move(options)));
    coordinator->registerForNotifications();
    return coordinator;
}

CaptureCoordinator::CaptureCoordinator(Options options)
    : options_(std::move(options)), session_(CaptureSession::create()),
      sessionQueue_(std::make_unique<SerialQueue>(".capture-session")),
      screenshotQueue_(std::make_unique<SerialQueue>(".screenshot-write")),
      screenshotOutput_(std::make_shared<CaptureVideoDataOutput>()),
      latestFrame_(std::make_shared<LatestFrame>()),
      publisher_(
          [this](const MirrorState& state, const std::optional<CaptureDeviceDescriptor>& device) {
              MainQueue::async([weak = weak_from_this(), state, device] {
                  auto self = weak.lock();
                  if (!self)
                      return;
                  // Set with the state itself, so the listener reads the device of the state it is
                  // given.
                  self->mirroredDevice_ = device;
                  if (self->onStateChange_)
                      self->onStateChange_(state);
              });
          })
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

void CaptureCoordinator::setRecordingFolder(const QString& folder)
{
    sessionQueue_->async([weak = weak_from_this(), folder] {
        if (auto self = weak.lock())
            self->recordingFolder_ = folder;
    });
}

void CaptureCoordinator::setOnRecordingChange(
    std::function<void(RecordingIndicator, const QString&)> callback)
{
    onRecordingChange_ = std::move(callback);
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
        qCInfo(lcCapture) << "the stream stopped:" << message;
        self->publish(MirrorState::failed(message.isEmpty() ? streamInterrupted() : message));
        self->refreshDevices();
    });
}

QStringList CaptureCoordinator::candidateDeviceNodes() const
{
    QStringList nodes;
    for (const CaptureDevice& device : deviceMonitor_->devices({options_.optedInDeviceNames}))
        if (!device.nodePath.isEmpty())
            nodes.append(device.nodePath);
    return nodes;
}

void CaptureCoordinator::start()
{
    Q_ASSERT(MainQueue::isMainThread());
    if (isStarted_) {
        refreshDevices();
        return;
    }
    isStarted_ = true;
    allowScreenCaptureDevices();
    publish(MirrorState::searching());
    // Judged on the devices that may be mirrored: a camera we never open does not count.
    const QStringList nodes = candidateDeviceNodes();
    switch (cameraAuthorizationStatus(nodes)) {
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
            nodes);
        break;
    default:
        qCInfo(lcCapture) << "camera access denied to" << nodes;
        publish(MirrorState::permissionDenied());
        break;
    }
}

void CaptureCoordinator::beginMonitoring()
{
    Q_ASSERT(MainQueue::isMainThread());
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
    // An attempt can take seconds (a device slow to start); requests meanwhile, from the poll,
    // notifications or the user, join the one already waiting instead of piling up.
    if (isAttemptQueued_.exchange(true))
        return;
    sessionQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->runConnectionAttempt();
    });
}

void CaptureCoordinator::runConnectionAttempt()
{
    Q_ASSERT(sessionQueue_->isCurrent());
    // Cleared first: a request made while this attempt runs gets an attempt of its own after it.
    isAttemptQueued_ = false;
    try {
        connectBestAvailableDevice();
    } catch (const std::exception& error) {
        qCWarning(lcCapture) << "connection attempt failed:" << error.what();
        failAttempt();
    } catch (...) {
        qCWarning(lcCapture) << "connection attempt failed";
        failAttempt();
    }
}

void CaptureCoordinator::failAttempt()
{
    // Whatever the attempt had set up goes, so that the next one starts from nothing.
    try {
        stopCurrentSession();
    } catch (...) {
        currentInput_.reset();
    }
    publish(MirrorState::failed(internalFailure()));
}

void CaptureCoordinator::connectBestAvailableDevice()
{
    Q_ASSERT(sessionQueue_->isCurrent());
    const QString heldID = currentInput_ ? currentInput_->device().uniqueID : QString();
    const std::vector<CaptureDevice> devices =
        deviceMonitor_->devices({options_.optedInDeviceNames}, heldID);
    const ConnectionDecision decision = decideConnection(
        descriptorsOf(devices), heldID, session_->isRunning(), publisher_.lastPublished());
    using Action = ConnectionDecision::Action;
    switch (decision.action) {
    case Action::keep:
        return;
    case Action::announceMirroring:
        publish(MirrorState::mirroring(decision.device.name), decision.device);
        return;
    case Action::search:
        stopCurrentSession();
        publish(MirrorState::searching());
        return;
    case Action::reportBusy:
        qCInfo(lcCapture) << "best device is busy:" << decision.device.name;
        stopCurrentSession();
        publish(MirrorState::deviceBusy(decision.device.name));
        return;
    case Action::connect:
        break;
    }
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const CaptureDevice& d) {
        return d.uniqueID == decision.device.id;
    });
    Q_ASSERT(device != devices.end()); // the descriptors were made from these devices
    qCInfo(lcCapture) << "device chosen:" << decision.device.name << decision.device.id;
    // The texts use the name as listed in this attempt.
    connectDevice(*device, decision.device.name);
}

void CaptureCoordinator::connectDevice(const CaptureDevice& device, const QString& name)
{
    publish(MirrorState::connecting(name));
    stopCurrentSession();

    QString inputError;
    std::shared_ptr<CaptureDeviceInput> input = CaptureDeviceInput::create(device, &inputError);
    if (!input) {
        qCInfo(lcCapture) << "start failed:" << inputError;
        publish(MirrorState::failed(inputError));
        return;
    }

    session_->beginConfiguration();
    if (!session_->canAddInput(*input)) {
        session_->commitConfiguration();
        qCInfo(lcCapture) << "start failed: no raw video from" << name;
        publish(
            MirrorState::failed(QStringLiteral("Le flux de %1 n’est pas compatible.").arg(name)));
        return;
    }
    session_->addInput(input);
    currentInput_ = input; // from here on, stopCurrentSession() takes it out again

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
    startRecording();
    session_->commitConfiguration();

    // A start that fails is reported as such, not as mirroring; the next attempt retries.
    QString startError;
    if (!session_->startRunning(&startError)) {
        qCInfo(lcCapture) << "start failed:" << startError;
        stopCurrentSession();
        publish(MirrorState::failed(startError.isEmpty() ? streamInterrupted() : startError));
        return;
    }
    publish(MirrorState::mirroring(name), descriptorOf(device, name));
}

void CaptureCoordinator::stopCurrentSession()
{
    const bool hadSession = session_->isRunning() || currentInput_;
    if (session_->isRunning())
        session_->stopRunning();
    // The pipeline has stopped: no picture comes any more, the file gets its final index.
    if (currentRecording_) {
        currentRecording_->end();
        currentRecording_.reset();
    }
    if (currentInput_) {
        session_->beginConfiguration();
        session_->removeInput(currentInput_);
        session_->commitConfiguration();
        currentInput_.reset();
    }
    // The session's buffers may be the device's memory: the newest frame stays, as a copy.
    latestFrame_->keepCopy();
    // The pipeline's frames have just been freed, on its streaming threads.
    if (hadSession)
        returnFreedMemoryToSystem();
}

void CaptureCoordinator::startRecording()
{
    if (recordingFolder_.isEmpty()) {
        session_->setRecordingTap(nullptr);
        session_->setRecordingSoundTap(nullptr);
        return;
    }
    auto recording = std::make_shared<SessionRecording>(
        recordingFolder_,
        [weak = weak_from_this()](RecordingIndicator indicator, const QString& path) {
            MainQueue::async([weak, indicator, path] {
                auto self = weak.lock();
                if (self && self->onRecordingChange_)
                    self->onRecordingChange_(indicator, path);
            });
        });
    currentRecording_ = recording;
    // The tap holds the recording, not the coordinator: a streaming thread never owns it.
    session_->setRecordingTap([recording](GstSample* sample, bool isCompressed) {
        recording->take(sample, isCompressed);
    });
    session_->setRecordingSoundTap(
        [recording](GstSample* sample) { recording->takeSound(sample); });
}

void CaptureCoordinator::publish(const MirrorState& state,
                                 const std::optional<CaptureDeviceDescriptor>& device)
{
    publisher_.publish(state, device);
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
        ScreenshotResult result;
        try {
            result = writeScreenshot(*frame, folder);
        } catch (...) {
            // Memory or threads ran out while encoding.
            result = ScreenshotResult::failure(errorDescription(ScreenshotError::encodingFailed));
        }
        returnFreedMemoryToSystem(); // the encoder's buffers
        MainQueue::async([completion, result] { completion(result); });
    });
}

void CaptureCoordinator::waitForSessionQueue()
{
    sessionQueue_->waitUntilIdle();
}
