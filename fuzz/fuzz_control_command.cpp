// Feeds arbitrary lines to the control command parser. Whatever it accepts must be written back
// as one line that reads as the same command; whatever it refuses must say why. Either failing
// aborts.
//
// Random bytes are seldom a JSON object, so each input is also read as the values of one: parts
// separated by 0x1F give "command", "phase", "x", "y", "text", "usage", "modifiers" and "name",
// each taken as JSON when it is some, else as a string.

#include "protocol/ControlCommand.h"
#include "protocol/ControlProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

namespace {

void check(const ParsedCommand& parsed)
{
    if (!parsed.command) {
        if (parsed.error.isEmpty())
            std::abort();
        return;
    }
    const QByteArray line = parsed.command->toLine();
    if (line.count('\n') != 1 || !line.endsWith('\n'))
        std::abort();
    const ParsedCommand again = parseCommand(QByteArrayView(line).chopped(1));
    if (!again.command || !(*again.command == *parsed.command) ||
        again.owesTouchAck != parsed.owesTouchAck || !again.isCommandLine)
        std::abort();
}

QJsonValue valueOf(const QByteArray& part)
{
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + part + ']');
    const QJsonArray array = wrapped.array();
    if (wrapped.isArray() && array.size() == 1)
        return array.first();
    return QString::fromUtf8(part);
}

QJsonObject objectOf(QByteArrayView input)
{
    namespace P = ControlProtocol;
    const QLatin1String keys[] = {P::kCommand, P::kPhase, P::kX,         P::kY,
                                  P::kText,    P::kUsage, P::kModifiers, P::kName};
    const QList<QByteArray> parts = input.toByteArray().split('\x1f');
    QJsonObject object;
    for (qsizetype i = 0; i < parts.size() && i < qsizetype(std::size(keys)); ++i)
        object.insert(keys[i], valueOf(parts[i]));
    return object;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    check(parseCommand(input));
    check(parseCommand(objectOf(input)));
    return 0;
}
