#pragma once

#include "control/ControlBridgeState.h"
#include "control/ControlEventParser.h"
#include "control/ControlTarget.h"
#include "control/TouchFlow.h"
#include "platform/SerialQueue.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class ChildProcess;

// The application's side of the control channel: launches and stops the `control-bridge` child,
// writes commands to it as JSON lines, reads its events and carries the flow control of touches.
//
// Every public operation may be called from any thread and returns at once; the work runs on
// `ioQueue`. States reach `onStateChange` on the main thread, in publishing order, never
// deduplicated, and never after the bridge is destroyed. States published in a burst reach the
// main thread together, in one task.
//
// A child that fails (a write that does not go through whole, a launch that goes wrong half-way)
// is ended and no longer held: the next start launches a fresh one.
class ControlBridge : public std::enable_shared_from_this<ControlBridge>
{
public:
    // `startReader` starts the thread that reads each child's output (a thread of its own when
    // not given).
    static std::shared_ptr<ControlBridge>
    create(std::function<void(std::function<void()>)> startReader = {});
    ~ControlBridge(); // stops a running child ("quit" + SIGTERM)

    ControlBridge(const ControlBridge&) = delete;
    ControlBridge& operator=(const ControlBridge&) = delete;

    // Main thread only; invoked on the main thread.
    void setOnStateChange(std::function<void(const ControlBridgeState&)> callback);
    // The state last published. Safe from any thread.
    ControlBridgeState state() const;

    // Launches control-bridge for `target`, unless a child is held.
    void start(const ControlTarget& target);
    void stop();

    // x and y are normalised positions (0…ControlProtocol::kCoordinateMaximum).
    void touch(TouchPhase phase, quint16 x, quint16 y);
    void type(const QString& text);
    void pressKey(HidUsage usage, const QList<int>& modifiers);
    void pressHomeButton();

private:
    explicit ControlBridge(std::function<void(std::function<void()>)> startReader);

    // Which failure text an exception escaping a queued task turns into.
    enum class TaskKind
    {
        Launch,
        Command
    };
    // Queues `work` on ioQueue, holding the bridge weakly; exceptions end at this boundary as
    // a `failed` state.
    void perform(TaskKind kind, std::function<void(ControlBridge&)> work);

    // All of these run on ioQueue.
    void startNow(const ControlTarget& target);
    void stopNow();
    void publish(const ControlBridgeState& newState);
    void consume(quint64 launch, const QByteArray& chunk);
    void handleEvent(const ControlEvent& event);
    void childTerminated(quint64 launch);
    void endChild(); // asks the held child to end and lets it go
    void sendNow(const ControlCommand& command);
    void send(ControlCommand command);
    void deliverStates(); // main thread
    void touchStep(TouchPhase phase, quint16 x, quint16 y);
    void acknowledgeTouch();
    bool isReady() const { return state_.kind == ControlBridgeState::Kind::Ready; }
    std::optional<QString> bridgeExecutablePath() const;

    std::function<void(const ControlBridgeState&)> onStateChange_; // main thread only
    QString resourceDirectory_; // fixed at construction: the installed layout's lib folder
    std::function<void(std::function<void()>)> startReader_; // fixed at construction

    // ioQueue only.
    std::shared_ptr<ChildProcess> process_; // the child together with its input pipe
    quint64 launchCount_ = 0;               // identifies the child in process_
    ControlEventParser outputParser_;       // holds outputBuffer
    TouchFlow touchFlow_;

    // Written on ioQueue under the lock; read there freely and elsewhere under the lock.
    mutable std::mutex stateMutex_;
    ControlBridgeState state_;

    // States published and not yet delivered, with how many times each came in a row. A task
    // to deliver them is on the main queue whenever this is not empty.
    std::mutex deliveryMutex_;
    std::vector<std::pair<ControlBridgeState, qsizetype>> undelivered_;

    // Last, so that it is destroyed first: tasks still queued run (and find the bridge gone)
    // while the fields above are intact.
    SerialQueue ioQueue_{".control-bridge"};
};
