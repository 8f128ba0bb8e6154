#pragma once

#include "devices/control-bridge/HttpClient.h"
#include "devices/control-bridge/PhoneBackend.h"
#include "devices/control-bridge/TouchGesture.h"

#include <QJsonValue>

#include <chrono>
#include <memory>

// A real iPhone through WebDriverAgent's HTTP interface: a session (made again when WDA has
// forgotten it), touches replayed whole as W3C pointer actions on release, text through the keys
// call, keys as characters or HID events, Home through the home-screen call. A refused call
// becomes "commandError"; a phone or WDA that stops answering, "failed".
class WdaBackend final : public PhoneBackend
{
public:
    // `connector` reaches WDA (over USB or the network); `deviceLabel` names the phone to the user.
    WdaBackend(HttpClient::Connector connector, QByteArray host, QString deviceLabel);
    // A backend whose every attempt fails with `failure` (a wrong address, say).
    static std::unique_ptr<WdaBackend> failing(QString failure);

    std::optional<QString> connect(BridgeEvents& events) override;
    bool isConnected() const override { return isConnected_; }
    int watchedFd() const override { return client_ ? client_->fd() : -1; }
    void onReadable(BridgeEvents& events) override;
    void handle(const ControlCommand& command, BridgeEvents& events) override;
    QString notConnectedMessage() const override;

private:
    struct Call
    {
        enum class Status
        {
            Done,
            Refused,
            SessionLost,
            Lost
        };
        Status status = Status::Lost;
        QJsonValue value;
        QString message; // why, when not done
    };

    Call call(QByteArrayView method, const QByteArray& path, const QJsonObject& body,
              std::chrono::milliseconds timeout);
    // A call under the session, made again once in a new session when WDA forgot the old one.
    Call callInSession(QByteArrayView method, const QByteArray& pathInSession,
                       const QJsonObject& body, std::chrono::milliseconds timeout);
    std::optional<QString> openSession();
    void finish(const Call& result, BridgeEvents& events);

    void touch(const ControlCommand& command, BridgeEvents& events);
    TouchGesture::Sample sampleAt(const ControlCommand& command) const;

    std::unique_ptr<HttpClient> client_;
    QString deviceLabel_;
    QString standingFailure_;
    bool isConnected_ = false;
    QByteArray sessionId_;
    double widthPoints_ = 0;
    double heightPoints_ = 0;
    bool isTouching_ = false;
    std::chrono::steady_clock::time_point touchStart_;
    QList<TouchGesture::Sample> gesture_;
};
