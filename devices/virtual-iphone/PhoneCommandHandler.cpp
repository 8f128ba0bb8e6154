#include "devices/virtual-iphone/PhoneCommandHandler.h"
#include "platform/MonotonicClock.h"

#include "devices/virtual-iphone/PhoneScene.h"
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

bool isPosition(const QJsonValue& value)
{
    return value.isDouble() && value.toDouble() >= 0 && value.toDouble() <= 65535;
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
    if (kind == P::kDescribe)
        return describe();

    PhoneScene::Refusal result;
    if (kind == P::kTouch) {
        lastTouchNs_ = monotonicNowNs();
        ++touchCount_;
        const QJsonValue x = command.value(P::kX);
        const QJsonValue y = command.value(P::kY);
        if (!isPosition(x) || !isPosition(y))
            result = QStringLiteral("Position de contact invalide.");
        else
            result = scene_.touch(command.value(P::kPhase).toString(), x.toInt(), y.toInt(),
                                  QDateTime::currentMSecsSinceEpoch());
    } else if (kind == P::kText) {
        result = scene_.type(command.value(P::kText).toString());
    } else if (kind == P::kKey) {
        const QJsonValue usage = command.value(P::kUsage);
        result = usage.isDouble() ? scene_.pressKey(usage.toInt())
                                  : PhoneScene::Refusal(QStringLiteral("Touche invalide."));
    } else if (kind == P::kButton) {
        result = scene_.pressButton(command.value(P::kName).toString());
    } else {
        result = QStringLiteral("Commande inconnue : « %1 ».").arg(kind);
    }
    if (onChanged_)
        onChanged_();
    if (result) {
        refusal = *result;
        return std::nullopt;
    }
    return QJsonObject();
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
    if (scene_.openApp())
        state.insert(P::kApp, PhoneScene::apps().at(*scene_.openApp()).name);
    return state;
}
