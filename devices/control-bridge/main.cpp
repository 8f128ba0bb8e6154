// control-bridge: drives the phone that the application mirrors.
//
// Standard input: the application's commands, one JSON object per line ("touch", "text", "key",
// "button", "quit"). Standard output: events, one JSON object per line ("connecting", "ready",
// "failed", "commandError", "touchAck"). Standard error: free-form diagnostics.
//
// Which phone: the one named by ZADEROVIVA_DEVICE_ID (its display name in
// ZADEROVIVA_DEVICE_NAME, what it is in ZADEROVIVA_DEVICE_KIND), which the application sets when
// it launches the bridge. A virtual phone is driven through its control socket; a capture card is
// not driven at all; a USB iPhone's id is its UDID (so is any id of no stated kind that no running
// virtual phone has), driven through WebDriverAgent on the phone's port 8100, reached through
// usbmuxd (USBMUXD_SOCKET_ADDRESS picks another usbmuxd socket) or, when ZADEROVIVA_WDA_URL
// holds an http://host:port address, over the network. Without an id, the free virtual phone
// whose name orders first, as the application picks devices, else WebDriverAgent at that
// address when one is set.
//
// Virtual phones get the commands unchanged and answer each; a "move" is acknowledged once the
// phone has taken it. WebDriverAgent cannot follow a finger live: every "move" is acknowledged
// at once, the gesture is collected and replayed whole, with its timing, on the release. Refused
// commands become "commandError". When the phone cannot be reached, "failed" says in French what
// to do, once per distinct reason, and the bridge tries again every second, so that starting
// the phone (or WebDriverAgent) later makes control ready without a restart. "quit", the end of
// standard input and SIGTERM end it, also in the middle of a write to a frozen phone.

#include "devices/control-bridge/BackendChoice.h"
#include "devices/control-bridge/BridgeCore.h"
#include "devices/control-bridge/VirtualPhoneBackend.h"
#include "devices/control-bridge/WdaAddress.h"
#include "devices/control-bridge/WdaBackend.h"
#include "devices/control-bridge/WdaConnection.h"
#include "platform/TerminationSignal.h"

#include "protocol/ControlProtocol.h"

#include <csignal>
#include <cstdio>

namespace {

// A device whose picture is all there is (a capture card): every attempt fails with why.
class UncontrollableBackend final : public PhoneBackend
{
public:
    explicit UncontrollableBackend(QString label) : label_(std::move(label)) {}
    std::optional<QString> connect(BridgeEvents&) override
    {
        return QStringLiteral("« %1 » est une carte d’acquisition : son image est recopiée, "
                              "mais elle ne se contrôle pas.")
            .arg(label_);
    }
    bool isConnected() const override { return false; }
    void handle(const ControlCommand&, BridgeEvents&) override {}
    QString notConnectedMessage() const override
    {
        return QStringLiteral("Une carte d’acquisition ne se contrôle pas.");
    }

private:
    QString label_;
};

std::optional<DeviceKind> wantedKind()
{
    return deviceKindNamed(qgetenv(ControlProtocol::kDeviceKindVariable).toStdString());
}

std::unique_ptr<PhoneBackend> makeWdaBackend(const QString& udid, const QString& wdaAddress)
{
    QString label = qEnvironmentVariable(ControlProtocol::kDeviceNameVariable);
    if (label.isEmpty())
        label = udid.isEmpty() ? QStringLiteral("iPhone") : udid;
    if (wdaAddress.isEmpty()) {
        return std::make_unique<WdaBackend>(WdaConnection::overUsb(udid, label),
                                            QByteArrayLiteral("localhost:8100"), label);
    }
    QString error;
    const std::optional<WdaAddress> address = WdaAddress::parse(wdaAddress, &error);
    if (!address)
        return WdaBackend::failing(error);
    if (!address->isLoopback())
        std::fprintf(stderr,
                     "control-bridge: warning: WebDriverAgent at %s is reached in plain HTTP "
                     "over the network: every typed character crosses it in clear; prefer USB "
                     "(usbmuxd)\n",
                     wdaAddress.toUtf8().constData());
    QString host = address->host;
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return std::make_unique<WdaBackend>(
        WdaConnection::overNetwork(*address, label),
        QStringLiteral("%1:%2").arg(host).arg(address->port).toUtf8(), label);
}

std::unique_ptr<PhoneBackend> makeBackend()
{
    const QString wantedId = qEnvironmentVariable(ControlProtocol::kDeviceIdVariable);
    const QString wdaAddress = qEnvironmentVariable(ControlProtocol::kWdaUrlVariable).trimmed();
    const BackendChoice choice = chooseBackend(wantedId, wantedKind(), !wdaAddress.isEmpty(),
                                               VirtualPhoneDirectory::runningPhones());
    switch (choice.kind) {
    case BackendChoice::Kind::VirtualPhone:
        return std::make_unique<VirtualPhoneBackend>(choice.phone);
    case BackendChoice::Kind::Wda:
        return makeWdaBackend(choice.udid, wdaAddress);
    case BackendChoice::Kind::Uncontrollable: {
        const QString name = qEnvironmentVariable(ControlProtocol::kDeviceNameVariable);
        return std::make_unique<UncontrollableBackend>(name.isEmpty() ? wantedId : name);
    }
    case BackendChoice::Kind::None:
        break;
    }
    return std::make_unique<VirtualPhoneBackend>(std::nullopt);
}

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    // The lines the application copies into its log name their program.
    qSetMessagePattern(QStringLiteral("control-bridge: %{message}"));
    if (!TerminationSignal::install())
        return 1;
    return BridgeCore(makeBackend).run();
}
