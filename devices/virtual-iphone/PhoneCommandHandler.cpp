/*
 * Translates JSON commands into calls on the scene and turns the scene's refusals into the
 * handler's result. handle answers a description at once; any other command is parsed, carried out
 * if valid, and followed by onChanged_. The touch counters live here and not in the scene, and are
 * read back through describe.
 */
#include "devices/virtual-iphone/PhoneCommandHandler.h"
#include "platform/MonotonicClock.h"

#include "devices/virtual-iphone/PhoneScene.h"
#include "protocol/ControlCommand.h"
#include "protocol/ControlProtocol.h"

#include <QDateTime>

#include <ctime>

namespace {

QLatin1String screenName(PhoneScene::Screen screen)
{
    switch (screen) {
    case PhoneScene::Screen::Home:
        return ControlProtocol::kHome;
    case PhoneScene::Screen::App:
        return ControlProtocol::kApp;
    case PhoneScene::Screen::Locked:
        return ControlProtocol::kLocked;
    }
    return {};
}

} // namespace

PhoneCommandHandler::PhoneCommandHandler(PhoneScene& scene, std::function<void()> onChanged)
    : scene_(scene), onChanged_(std::move(onChanged))
{
}

std::optional<QJsonObject> PhoneCommandHandler::handle(const QJsonObject& command, QString& refusal)
{
    namespace P = ControlProtocol;
    const QString kind = command.value(P::kCommand).toString();
    // Returns before the counters and onChanged_, so asking for the state does not alter it.
    if (kind == P::kDescribe)
        return describe();

    if (kind == P::kTouch) {
        // Counted whether carried out or refused: benchmarks time every touch that arrives.
        lastTouchNs_ = monotonicNowNs();
        ++touchCount_;
    }
    const ParsedCommand parsed = parseCommand(command);
    // A command that fails to parse never reaches the scene: its error becomes the refusal.
    const PhoneScene::Refusal result =
        parsed.command ? carryOut(*parsed.command) : PhoneScene::Refusal(parsed.error);
    if (onChanged_)
        onChanged_();
    if (result) {
        refusal = *result;
        return std::nullopt;
    }
    // An empty object means success without extra fields; only nullopt means refusal.
    return QJsonObject();
}

// Returns nothing when the scene accepted the command, else the reason.
PhoneScene::Refusal PhoneCommandHandler::carryOut(const ControlCommand& command)
{
    switch (command.kind) {
    case ControlCommand::Kind::Touch:
        return scene_.touch(command.phase, command.x, command.y,
                            QDateTime::currentMSecsSinceEpoch());
    case ControlCommand::Kind::Text:
        return scene_.type(command.text);
    case ControlCommand::Kind::Key:
        return scene_.pressKey(command.usage);
    case ControlCommand::Kind::Button:
        return scene_.pressHomeButton();
    case ControlCommand::Kind::Quit:
        break; // the phone is not ended by those who drive it
    }
    // Only Quit leaves the switch by its break, hence the fixed word in the message.
    return QStringLiteral("Commande inconnue : « %1 ».").arg(ControlProtocol::kQuit);
}

QJsonObject PhoneCommandHandler::describe() const
{
    namespace P = ControlProtocol;
    QJsonObject state{
        {P::kScreen, screenName(scene_.screen())},
        {P::kPage, scene_.page()},
        {P::kText, scene_.typedText()},
        {P::kTouches, touchCount_},
        {P::kLastTouchNs, lastTouchNs_},
    };
    // The app's name is present only while one is open, so a reader must expect the field to be
    // missing.
    if (scene_.openApp())
        state.insert(P::kApp, PhoneScene::apps().at(*scene_.openApp()).name);
    return state;
}
