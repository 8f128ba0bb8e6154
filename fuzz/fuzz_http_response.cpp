// Feeds arbitrary bytes to the WDA client's response parser, as a whole and cut at a point the
// first byte chooses. A complete response never takes more than it was given nor a body over the
// bound, and bytes arriving after it change nothing about it (else the next answer would be read
// out of step); the sanitizers catch the rest.

#include "devices/control-bridge/HttpResponse.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool same(const HttpResponse& a, const HttpResponse& b)
{
    return a.parse == b.parse && a.status == b.status && a.body == b.body &&
           a.keepsConnection == b.keepsConnection && a.consumed == b.consumed;
}

void checkBounds(const HttpResponse& response, QByteArrayView input, qsizetype maximumBody)
{
    if (response.parse != HttpResponse::Parse::Complete)
        return;
    if (response.consumed <= 0 || response.consumed > input.size() ||
        response.body.size() > maximumBody || response.status < 100 || response.status > 999)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte: whether the peer closed after the input, and the bound on the body;
    // the second: where the input is cut.
    const bool isEndOfStream = data[0] & 1;
    const qsizetype maximumBody = qsizetype{data[0] >> 1} * 16;
    const QByteArrayView input(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));

    const HttpResponse whole = HttpResponse::parseFrom(input, isEndOfStream, maximumBody);
    checkBounds(whole, input, maximumBody);

    const QByteArrayView front = input.first(input.size() * data[1] / 256);
    const HttpResponse early = HttpResponse::parseFrom(front, false, maximumBody);
    checkBounds(early, front, maximumBody);
    if (early.parse == HttpResponse::Parse::Complete && !same(early, whole))
        std::abort(); // more bytes behind a complete response changed it
    return 0;
}
