// Feeds arbitrary bytes to control-bridge as the application would, on its standard input, and
// runs its core until the input ends, against a phone that may drop off after a number of
// commands the first byte chooses. Every line the bridge writes must be an event, and every
// "move" it was given before "quit" must be acknowledged exactly once, whether a phone took it or
// not: the application waits for those acknowledgements. The sanitizers catch the rest.

#include "devices/control-bridge/BridgeCore.h"
#include "devices/control-bridge/BridgeEvents.h"
#include "devices/control-bridge/PhoneBackend.h"
#include "protocol/ControlProtocol.h"
#include "protocol/JsonLineSplitter.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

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

class Redirected
{
public:
    Redirected(int fd, int to) : fd_(fd), saved_(::dup(fd)) { ::dup2(to, fd); }
    ~Redirected()
    {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }

private:
    int fd_;
    int saved_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // What the bridge writes for 4 KiB of commands (a few events per line at most) fits in a
    // pipe's default 64 KiB, so that nothing waits for a reader.
    if (size == 0 || size > 4096)
        return 0;
    const int commandsBeforeLoss = int(data[0]) - 16; // below zero: no phone at all
    const QByteArrayView input(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    int commands[2], events[2];
    if (::pipe2(commands, O_CLOEXEC) != 0)
        std::abort();
    if (::pipe2(events, O_CLOEXEC | O_NONBLOCK) != 0)
        std::abort();
    if (::write(commands[1], input.data(), size_t(input.size())) != input.size())
        std::abort();
    ::close(commands[1]);
    {
        Redirected in(STDIN_FILENO, commands[0]);
        Redirected out(STDOUT_FILENO, events[1]);
        BridgeCore core(
            [commandsBeforeLoss] { return std::make_unique<Phone>(commandsBeforeLoss); });
        if (core.run() != 0)
            std::abort();
    }
    ::close(commands[0]);
    ::close(events[1]);

    QByteArray written;
    char chunk[65536];
    for (ssize_t got; (got = ::read(events[0], chunk, sizeof chunk)) > 0;)
        written.append(chunk, got);
    ::close(events[0]);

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
