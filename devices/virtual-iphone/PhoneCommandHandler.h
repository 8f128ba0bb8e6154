#pragma once

#include "devices/virtual-iphone/PhoneScene.h"
#include "protocol/ControlCommand.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// Carries out the commands that arrive on the phone's control socket on its scene: touches,
// text, keys, the Home button, and "describe", which tells tests what the phone shows.
class PhoneCommandHandler
{
public:
    // `onChanged` runs after every command but "describe" (the picture may have to be redrawn:
    // touch circles show even for refused gestures' ends).
    PhoneCommandHandler(PhoneScene& scene, std::function<void()> onChanged);

    // The reply's extra fields, or none with the refusal (French, for the user) in `refusal`.
    std::optional<QJsonObject> handle(const QJsonObject& command, QString& refusal);

private:
    PhoneScene::Refusal carryOut(const ControlCommand& command);
    QJsonObject describe() const;

    PhoneScene& scene_;
    std::function<void()> onChanged_;
    qint64 touchCount_ = 0;
    qint64 lastTouchNs_ = 0; // CLOCK_MONOTONIC
};
