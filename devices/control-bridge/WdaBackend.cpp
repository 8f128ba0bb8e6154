/*
 * Drives an iPhone by turning control commands into HTTP calls to WebDriverAgent and their
 * outcomes into bridge events. connect() checks the lock, opens a session and learns the screen
 * size, which later scales touch coordinates to points. handle() then sends each command through
 * callInSession(), or through call() where no session is needed, and finish() turns the result
 * into silence, a command error or a lost phone. A touch is the exception: its samples gather in
 * gesture_ from press to release, and only the release makes a call.
 */
#include "devices/control-bridge/WdaBackend.h"

#include "devices/control-bridge/BridgeEvents.h"
#include "devices/control-bridge/BridgeLog.h"
#include "devices/control-bridge/WdaKey.h"

#include "protocol/ControlProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

using namespace std::chrono_literals;

constexpr auto kCallTimeout = 5000ms;
constexpr auto kSessionTimeout = 15000ms; // the first session wakes XCTest up
// Characters a second for the keys call: as fast as WDA types reliably.
constexpr int kTypingFrequency = 60;
// How long an arrow key is held, in seconds (what XCTest uses for a press).
constexpr double kKeyPressSeconds = 0.005;
constexpr double kMaximumCoordinate = ControlProtocol::kCoordinateMaximum;
// Samples kept of a gesture in progress: beyond, it is thinned finely on the way, so a long drag
// neither grows without bound nor makes the thinning on release slow.
constexpr qsizetype kMaximumSamples = 4096;

void logLine(const QString& text)
{
    qCInfo(lcBridge).noquote() << text;
}

// WDA's session ids are UUIDs; the id goes into request lines, so nothing else is let through.
bool isValidSessionId(QByteArrayView id)
{
    return !id.isEmpty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-';
    });
}

// Splits on user-perceived characters, so that a letter and its combining accent, or an emoji
// built from several code points, stay one entry. An "a" followed by "e" plus a combining acute
// gives two entries, one and two QChars long.
QJsonArray graphemes(const QString& text)
{
    QJsonArray result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    // toNextBoundary() returns -1 past the end of the text, which ends the loop; an empty text
    // therefore gives an empty array, which handle() does not send.
    while (finder.toNextBoundary() >= 0) {
        const qsizetype end = finder.position();
        if (end > start)
            result.append(text.mid(start, end - start));
        start = end;
    }
    return result;
}

} // namespace

WdaBackend::WdaBackend(HttpClient::Connector connector, QByteArray host, QString deviceLabel)
    : client_(std::make_unique<HttpClient>(std::move(connector), std::move(host))),
      deviceLabel_(std::move(deviceLabel))
{
}

std::unique_ptr<WdaBackend> WdaBackend::failing(QString failure)
{
    // Built with an empty connector that is dropped at once. The null client_ is what marks such a
    // backend: connect() returns standingFailure_ before using it, and watchedFd() gives -1.
    auto backend = std::make_unique<WdaBackend>(HttpClient::Connector(), QByteArray(), QString());
    backend->client_.reset();
    backend->standingFailure_ = std::move(failure);
    return backend;
}

QString WdaBackend::notConnectedMessage() const
{
    return QStringLiteral("L’iPhone n’est pas connecté.");
}

WdaBackend::Call WdaBackend::call(QByteArrayView method, const QByteArray& path,
                                  const QJsonObject& body, std::chrono::milliseconds timeout)
{
    using Outcome = HttpClient::Result::Outcome;
    // Only a POST carries `body`; for a GET it is ignored, so callers pass {}.
    const QByteArray json =
        method == "POST" ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
    const HttpClient::Result result = client_->request(method, path, json, timeout);
    // A new Call starts as Lost, so the cases below where the connection failed only fill in the
    // message.
    Call outcome;
    switch (result.outcome) {
    case Outcome::Answered:
        break;
    case Outcome::ConnectFailed:
        outcome.message = result.failure;
        return outcome;
    case Outcome::TimedOut:
        outcome.message = QStringLiteral("WebDriverAgent ne répond plus sur « %1 ». Relancez-le "
                                         "sur l’iPhone.")
                              .arg(deviceLabel_);
        return outcome;
    case Outcome::Closed:
    case Outcome::Terminated:
        outcome.message = QStringLiteral("La liaison avec WebDriverAgent sur « %1 » s’est "
                                         "interrompue. Vérifiez le câble et que WebDriverAgent "
                                         "tourne toujours.")
                              .arg(deviceLabel_);
        return outcome;
    // Unlike the cases above, something did answer here, so the command alone is given up and the
    // phone stays connected.
    case Outcome::Malformed:
        outcome.status = Call::Status::Refused;
        outcome.message = QStringLiteral("WebDriverAgent a envoyé une réponse illisible.");
        return outcome;
    case Outcome::TooLarge:
        outcome.status = Call::Status::Refused;
        outcome.message = QStringLiteral("La réponse de WebDriverAgent dépasse %1 Kio ; la "
                                         "commande est abandonnée.")
                              .arg(HttpClient::kMaximumBody / 1024);
        return outcome;
    }
    // A body that is not a JSON object becomes an empty one, so `error` is then empty and the HTTP
    // status alone decides.
    const QJsonObject answer = QJsonDocument::fromJson(result.body).object();
    outcome.value = answer.value(QStringLiteral("value"));
    const QJsonObject value = outcome.value.toObject();
    const QString error = value.value(QStringLiteral("error")).toString();
    // Both are required: an error named in the body makes the call fail even under status 200.
    if (result.status == 200 && error.isEmpty()) {
        outcome.status = Call::Status::Done;
        return outcome;
    }
    // A 404 that names no error is also taken as a forgotten session. A 404 that names another
    // error is an ordinary refusal and opens no new session.
    if (error == QLatin1String("invalid session id") || (result.status == 404 && error.isEmpty())) {
        outcome.status = Call::Status::SessionLost;
        return outcome;
    }
    outcome.status = Call::Status::Refused;
    // The most telling text wins: WDA's message, else its error name, else the bare HTTP status.
    outcome.message = value.value(QStringLiteral("message")).toString();
    if (outcome.message.isEmpty())
        outcome.message = error;
    if (outcome.message.isEmpty())
        outcome.message =
            QStringLiteral("WebDriverAgent a refusé la commande (HTTP %1).").arg(result.status);
    return outcome;
}

// Never returns SessionLost: a session that cannot be replaced, or is lost again right after,
// comes back as Lost. The retry happens once, so a WDA that keeps dropping sessions cannot make
// this loop.
WdaBackend::Call WdaBackend::callInSession(QByteArrayView method, const QByteArray& pathInSession,
                                           const QJsonObject& body,
                                           std::chrono::milliseconds timeout)
{
    Call result = call(method, "/session/" + sessionId_ + pathInSession, body, timeout);
    if (result.status != Call::Status::SessionLost)
        return result;
    logLine(QStringLiteral("WebDriverAgent forgot the session; opening another"));
    // Whatever the reason for this failure, even a mere refusal, it counts as Lost, since nothing
    // can be sent under a session that does not exist.
    if (const std::optional<QString> failure = openSession()) {
        result.status = Call::Status::Lost;
        result.message = *failure;
        return result;
    }
    // The path is built again because openSession() has replaced sessionId_.
    result = call(method, "/session/" + sessionId_ + pathInSession, body, timeout);
    if (result.status == Call::Status::SessionLost) {
        result.status = Call::Status::Lost;
        result.message = QStringLiteral("WebDriverAgent perd sa session sur « %1 ». Relancez-le "
                                        "sur l’iPhone.")
                             .arg(deviceLabel_);
    }
    return result;
}

// Creates the session, then reads the screen size and sets the waits under it, and returns the
// reason on failure. Used for the first connection and again by callInSession(), so the screen
// size is refreshed with each new session. It uses call() directly: going through callInSession()
// would let a lost session call back into this method.
std::optional<QString> WdaBackend::openSession()
{
    sessionId_.clear();
    const Call created = call("POST", "/session", {{QStringLiteral("capabilities"), QJsonObject()}},
                              kSessionTimeout);
    // The message is empty when call() reports SessionLost, which a plain 404 to this request
    // does, hence the text of our own.
    if (created.status != Call::Status::Done)
        return created.message.isEmpty()
                   ? QStringLiteral("WebDriverAgent refuse d’ouvrir une session sur « %1 ».")
                         .arg(deviceLabel_)
                   : created.message;
    sessionId_ = created.value.toObject().value(QStringLiteral("sessionId")).toString().toUtf8();
    if (sessionId_.isEmpty())
        return QStringLiteral("WebDriverAgent n’a pas donné de session sur « %1 ».")
            .arg(deviceLabel_);
    if (!isValidSessionId(sessionId_)) {
        sessionId_.clear();
        return QStringLiteral("WebDriverAgent a donné un identifiant de session invalide sur "
                              "« %1 ». Relancez-le sur l’iPhone.")
            .arg(deviceLabel_);
    }

    const Call size = call("GET", "/session/" + sessionId_ + "/window/size", {}, kCallTimeout);
    const QJsonObject points = size.value.toObject();
    widthPoints_ = points.value(QStringLiteral("width")).toDouble();
    heightPoints_ = points.value(QStringLiteral("height")).toDouble();
    // A missing width or height reads as 0, so this check also catches an answer without them.
    // Sizes below 1 would make sampleAt() produce useless points.
    if (size.status != Call::Status::Done || widthPoints_ < 1 || heightPoints_ < 1)
        return size.status == Call::Status::Lost
                   ? size.message
                   : QStringLiteral("WebDriverAgent ne donne pas la taille de l’écran de « %1 ».")
                         .arg(deviceLabel_);

    // Touches and keys at once, without waiting for the screen to settle.
    const QJsonObject settings{{QStringLiteral("animationCoolOffTimeout"), 0},
                               {QStringLiteral("waitForIdleTimeout"), 0}};
    const Call set = call("POST", "/session/" + sessionId_ + "/appium/settings",
                          {{QStringLiteral("settings"), settings}}, kCallTimeout);
    if (set.status == Call::Status::Lost)
        return set.message;
    // A refusal of these settings is only logged: the session works without them.
    if (set.status != Call::Status::Done)
        logLine(QStringLiteral("WebDriverAgent kept its waits: %1").arg(set.message));
    return std::nullopt;
}

std::optional<QString> WdaBackend::connect(BridgeEvents&)
{
    if (!client_)
        return standingFailure_;
    const Call locked = call("GET", "/wda/locked", {}, kCallTimeout);
    if (locked.status == Call::Status::Lost)
        return locked.message;
    // Only a clear "locked" stops here. If WDA refuses the question, the attempt goes on and
    // openSession() decides.
    if (locked.status == Call::Status::Done && locked.value.toBool())
        return QStringLiteral("« %1 » est verrouillé. Déverrouillez-le pour le contrôler.")
            .arg(deviceLabel_);
    if (std::optional<QString> failure = openSession())
        return failure;
    // Set only now, so isConnected() never reports a phone whose session failed to open.
    isConnected_ = true;
    logLine(QStringLiteral("driving « %1 » through WebDriverAgent (%2 × %3 points)")
                .arg(deviceLabel_)
                .arg(widthPoints_)
                .arg(heightPoints_));
    return std::nullopt;
}

void WdaBackend::finish(const Call& result, BridgeEvents& events)
{
    switch (result.status) {
    case Call::Status::Done:
        return;
    case Call::Status::Refused:
    case Call::Status::SessionLost:
        events.commandError(result.message);
        return;
    case Call::Status::Lost:
        // The state is changed and the client disconnected before the event goes out, so whoever
        // receives it already finds isConnected() false.
        isConnected_ = false;
        client_->disconnect();
        events.lost(result.message);
        return;
    }
}

void WdaBackend::onReadable(BridgeEvents& events)
{
    if (!client_->dropIfClosed())
        return;
    // An idle connection ended: WDA's keep-alive ran out, or the phone went away. Ask at once
    // so that a phone that is gone is reported as such.
    finish(call("GET", "/status", {}, kCallTimeout), events);
}

// Converts a position from the protocol's 0 to kMaximumCoordinate range into screen points,
// stamped with the time since the press. On a screen 390 points wide, half the range gives 195,
// and the maximum gives 390, brought back to 389.5.
TouchGesture::Sample WdaBackend::sampleAt(const ControlCommand& command) const
{
    const double x = command.x;
    const double y = command.y;
    TouchGesture::Sample sample;
    // Inside the screen: WDA refuses a point on its far edge.
    sample.x = std::min(x / kMaximumCoordinate * widthPoints_, widthPoints_ - 0.5);
    sample.y = std::min(y / kMaximumCoordinate * heightPoints_, heightPoints_ - 0.5);
    sample.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - touchStart_)
                    .count();
    return sample;
}

void WdaBackend::touch(const ControlCommand& command, BridgeEvents& events)
{
    switch (command.phase) {
    case TouchPhase::Down:
        isTouching_ = true;
        // Must come before sampleAt(), which measures from touchStart_. Assigning gesture_ afresh
        // also drops the samples of an earlier press that was never released.
        touchStart_ = std::chrono::steady_clock::now();
        gesture_ = {sampleAt(command)};
        return;
    case TouchPhase::Move:
        // Sent before the isTouching_ check, so a move without a press is acknowledged too and its
        // sender is not left waiting.
        events.touchAck(); // WDA cannot follow a finger live: the gesture is replayed on release
        if (isTouching_) {
            gesture_.append(sampleAt(command));
            // Reaching 4096 samples triggers a pass with a quarter of the usual tolerance and 4096
            // / 4 = 1024 as its count argument.
            if (gesture_.size() >= kMaximumSamples)
                gesture_ = TouchGesture::thin(gesture_, TouchGesture::kPathTolerance / 4,
                                              int(kMaximumSamples / 4));
        }
        return;
    case TouchPhase::Up:
        break;
    }
    if (!isTouching_) {
        events.commandError(QStringLiteral("Relâchement sans appui."));
        return;
    }
    // The touch is closed and gesture_ emptied before the call, so its outcome, good or bad,
    // leaves no old samples for the next press.
    isTouching_ = false;
    gesture_.append(sampleAt(command));
    const QList<TouchGesture::Sample> gesture = std::exchange(gesture_, {});
    // Replaying takes as long as the finger did, so that time is added to the limit: a drag of
    // 2000 ms gets 5000 + 2000 = 7000 ms. The release sample was just appended, so first() and
    // last() exist.
    const auto replay = std::chrono::milliseconds(gesture.last().ms - gesture.first().ms);
    finish(callInSession("POST", "/actions", TouchGesture::pointerActions(gesture),
                         kCallTimeout + replay),
           events);
}

void WdaBackend::handle(const ControlCommand& command, BridgeEvents& events)
{
    switch (command.kind) {
    case ControlCommand::Kind::Touch:
        touch(command, events);
        return;
    case ControlCommand::Kind::Text: {
        const QJsonArray characters = graphemes(command.text);
        if (characters.isEmpty())
            return;
        // The limit grows with the time the typing takes at kTypingFrequency: 120 characters need
        // 120000 / 60 = 2000 ms, so the call gets 7000 ms.
        finish(callInSession("POST", "/wda/keys",
                             {{QStringLiteral("value"), characters},
                              {QStringLiteral("frequency"), kTypingFrequency}},
                             kCallTimeout + std::chrono::milliseconds(1000 * characters.size() /
                                                                      kTypingFrequency)),
               events);
        return;
    }
    case ControlCommand::Kind::Key: {
        const WdaKey key = WdaKey::forUsage(command.usage, command.modifiers);
        switch (key.kind) {
        case WdaKey::Kind::Typed:
            finish(callInSession("POST", "/wda/keys",
                                 {{QStringLiteral("value"), QJsonArray{key.text}},
                                  {QStringLiteral("frequency"), kTypingFrequency}},
                                 kCallTimeout),
                   events);
            break;
        case WdaKey::Kind::HidEvent:
            finish(callInSession("POST", "/wda/performIoHidEvent",
                                 {{QStringLiteral("page"), WdaKey::kKeyboardPage},
                                  {QStringLiteral("usage"), key.usage},
                                  {QStringLiteral("duration"), kKeyPressSeconds}},
                                 kCallTimeout),
                   events);
            break;
        case WdaKey::Kind::Refused:
            events.commandError(key.reason);
            break;
        }
        return;
    }
    case ControlCommand::Kind::Button:
        // Goes through call() because this path is not under a session. The command's own fields
        // are not looked at: a button press means Home.
        finish(call("POST", "/wda/homescreen", {}, kCallTimeout), events);
        return;
    case ControlCommand::Kind::Quit:
        return; // the core's to carry out
    }
}
