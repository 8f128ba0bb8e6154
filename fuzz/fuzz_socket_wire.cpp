// Feeds arbitrary bytes to the served phones' socket wire, as the bus and the server read it: a
// stream of frames whose headers are checked, each body read as the answer or request its
// operation names (the Info answer, a Read request, a SetMode request, a Result answer).
// Whatever parses must be written back into the same bytes' meaning; the sanitizers catch the
// rest.

#include "devices/usbphone/socket/SocketWire.h"

#include <cstdint>
#include <cstdlib>

using namespace usbphone;
using namespace usbphone::socketwire;

namespace {

void checkBody(Operation operation, std::span<const std::uint8_t> body)
{
    switch (operation) {
    case Operation::Info:
        if (const auto answer = parseInfoBody(body)) {
            const auto again = parseInfoBody(infoBody(answer->present, answer->info));
            if (!again || again->present != answer->present ||
                again->info.udid != answer->info.udid ||
                again->info.productName != answer->info.productName ||
                again->info.productId != answer->info.productId ||
                again->info.isScreenCaptureMode != answer->info.isScreenCaptureMode ||
                again->info.isAccessible != answer->info.isAccessible)
                std::abort();
        }
        break;
    case Operation::Read:
        if (const auto request = parseReadRequestBody(body)) {
            if (request->maximum > kMaxFrame - 16)
                std::abort(); // the answer would not fit in a frame
            const auto again =
                parseReadRequestBody(readRequestBody(request->timeout, request->maximum));
            if (!again || again->timeout != request->timeout || again->maximum != request->maximum)
                std::abort();
        }
        break;
    case Operation::SetMode:
        (void)parseSetModeBody(body);
        break;
    case Operation::Result:
        if (const auto result = parseResultBody(body)) {
            if (result->data.size() + 1 != body.size())
                std::abort();
        }
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const std::uint8_t> input(data, size);
    // Every operation's reading of the whole input, then the input as a stream of frames.
    for (int operation = 1; operation <= 7; ++operation)
        checkBody(Operation(operation), input);
    while (input.size() >= kFrameHeaderSize) {
        const auto header = parseFrameHeader(input.first<kFrameHeaderSize>());
        if (!header)
            return 0; // the connection is dropped
        if (header->bodySize > kMaxFrame)
            std::abort();
        input = input.subspan(kFrameHeaderSize);
        const std::size_t taken = std::min(header->bodySize, input.size());
        checkBody(header->operation, input.first(taken));
        input = input.subspan(taken);
    }
    return 0;
}
