// Feeds arbitrary lines to the control command parser. Whatever it accepts must be written back
// as one line that reads as the same command; whatever it refuses must say why. Either failing
// aborts.

#include "protocol/ControlCommand.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ParsedCommand parsed =
        parseCommand(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!parsed.command) {
        if (parsed.error.isEmpty())
            std::abort();
        return 0;
    }
    const QByteArray line = parsed.command->toLine();
    if (line.count('\n') != 1 || !line.endsWith('\n'))
        std::abort();
    const ParsedCommand again = parseCommand(QByteArrayView(line).chopped(1));
    if (!again.command || !(*again.command == *parsed.command) ||
        again.owesTouchAck != parsed.owesTouchAck)
        std::abort();
    return 0;
}
