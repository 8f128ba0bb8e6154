// Feeds arbitrary bytes to control-bridge's core as the application would on its standard input
// (cut in two where the second byte says, as reads may cut them), against a phone that may drop
// off after a number of commands the first byte chooses. Every line the bridge writes must be an
// event, and every "move" it was given before "quit" must be acknowledged exactly once, whether a
// phone took it or not: the application waits for those acknowledgements. The sanitizers catch the
// rest.

#include "devices/control-bridge/BridgeCore.h"
#include "devices/control-bridge/BridgeEvents.h"
#include "devices/control-bridge/PhoneBackend.h"
#include "protocol/ControlProtocol.h"
#include "protocol/JsonLineSplitter.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

namespace P = ControlProtocol;

bool isMove(const QJsonObject& command)
{
    return command.value(P::kCommand).toString() == P::kTouch &&
           command.value(P::kPhase).toString() == P::kMove;
}

// A phone that takes `commandsBeforeLoss` commands, acknowledging each move as the real backends
// do, then drops off.
class Phone final : public PhoneBackend
{
public:
    explicit Phone(int commandsBeforeLoss) : left_(commandsBeforeLoss) {}

    std::optional<QString> connect(BridgeEvents&) override
    {
        if (left_ < 0)
            return QStringLiteral("Pas de téléphone.");
        connected_ = true;
        return std::nullopt;
    }
    bool isConnected() const override { return connected_; }
    void handle(const ControlCommand& command, BridgeEvents& events) override
    {
        if (command.kind == ControlCommand::Kind::Touch && command.phase == TouchPhase::Move)
            events.touchAck();
        if (left_-- == 0) {
            connected_ = false;
            events.lost(QStringLiteral("Perdu."));
        }
    }
    QString notConnectedMessage() const override { return QStringLiteral("Non connecté."); }

private:
    int left_;
    bool connected_ = false;
};

// What the bridge should acknowledge: the moves among the command lines before "quit".
int movesBeforeQuit(QByteArrayView input)
{
    JsonLineSplitter lines;
    int moves = 0;
    bool quit = false;
    lines.consume(input, [&](QByteArrayView line) {
        const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray());
        const QJsonObject command = document.object();
        if (quit || !document.isObject() || !command.value(P::kCommand).isString())
            return;
        if (command.value(P::kCommand).toString() == P::kQuit)
            quit = true;
        else if (isMove(command))
            ++moves;
    });
    return moves;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    const int commandsBeforeLoss = int(data[0]) - 16; // below zero: no phone at all
    const QByteArrayView input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    const qsizetype cut = std::min<qsizetype>(data[1], input.size());

    QByteArray written;
    {
        BridgeCore core(
            [commandsBeforeLoss] { return std::make_unique<Phone>(commandsBeforeLoss); },
            [&written](QByteArrayView line) { written.append(line); });
        core.begin();
        if (core.takeCommands(input.first(cut)))
            core.takeCommands(input.sliced(cut));
    }

    int acknowledgements = 0;
    const QList<QByteArray> lines = written.split('\n');
    if (!lines.last().isEmpty())
        std::abort(); // an event cut short
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QJsonObject event = QJsonDocument::fromJson(lines[i]).object();
        if (!event.value(P::kEvent).isString())
            std::abort();
        acknowledgements += event.value(P::kEvent).toString() == P::kTouchAck;
    }
    if (acknowledgements != movesBeforeQuit(input))
        std::abort();
    return 0;
}
