/*
 * Converts between a sample buffer atom and a SampleBuffer, one child atom per field. The parser
 * walks the children in whatever order they come, checks fixed-size ones against their expected
 * size and leaves dictionaries and format descriptions to their own parsers. The first bad child
 * fails the whole buffer, while unknown ones are skipped. The writer emits the children in a fixed
 * order.
 */
#include "devices/usbphone/protocol/SampleBuffer.h"

#include "devices/usbphone/protocol/FourCc.h"

namespace usbphone {

namespace {
constexpr std::size_t kCmTimeSize = 24;
// One timing entry is three times of 24 bytes, 72 in all.
constexpr std::size_t kTimingSize = 3 * kCmTimeSize;
} // namespace

// Only the first timing is consulted. Without one, or when its time is invalid, the buffer's
// output time is returned, which may itself be invalid.
CmTime SampleBuffer::presentationTime() const
{
    if (!timings.empty() && timings.front().presentation.isValid())
        return timings.front().presentation;
    return outputPresentation;
}

Parsed<SampleBuffer> parseSampleBuffer(std::span<const std::uint8_t> atom)
{
    using Result = Parsed<SampleBuffer>;
    ByteReader whole(atom);
    Atom sbuf;
    if (!readAtom(whole, sbuf) || sbuf.magic != magic::kSampleBuffer || whole.remaining() != 0)
        return Result::failure("sample buffer atom malformed");

    SampleBuffer buffer;
    ByteReader in(sbuf.body);
    while (in.remaining() > 0) {
        // Marks where the child's header begins, so partBytes can span the whole atom for parsers
        // that check the magic themselves.
        const std::size_t start = in.position();
        Atom part;
        if (!readAtom(in, part))
            return Result::failure("sample buffer part runs past the buffer");
        const auto partBytes = sbuf.body.subspan(start, in.position() - start);
        ByteReader body(part.body);
        switch (part.magic) {
        case magic::kOutputPts:
            if (part.body.size() != kCmTimeSize)
                return Result::failure("output presentation time of the wrong size");
            buffer.outputPresentation = readCmTime(body);
            break;
        case magic::kTimingInfo:
            // A body of 144 bytes gives two timings, and an empty one gives none. The check also
            // lets the loop below read whole entries until nothing remains.
            if (part.body.size() % kTimingSize != 0)
                return Result::failure("timing array of a wrong size");
            while (body.remaining() > 0) {
                SampleTiming timing;
                timing.duration = readCmTime(body);
                timing.presentation = readCmTime(body);
                timing.decode = readCmTime(body);
                buffer.timings.push_back(timing);
            }
            break;
        case magic::kSampleData:
            buffer.data.assign(part.body.begin(), part.body.end());
            break;
        case magic::kSampleCount:
            if (part.body.size() != 4)
                return Result::failure("sample count of the wrong size");
            // The count is stored as sent and not compared with the number of sizes or timings,
            // nor are the sizes summed against the data.
            buffer.sampleCount = body.u32();
            break;
        case magic::kSampleSizes:
            if (part.body.size() % 4 != 0)
                return Result::failure("sample size array of a wrong size");
            while (body.remaining() > 0)
                buffer.sampleSizes.push_back(body.u32());
            break;
        case magic::kFormatDesc: {
            auto format = parseFormatDescription(partBytes);
            if (!format)
                return Result::failure(format.error());
            buffer.format = std::move(*format);
            break;
        }
        case magic::kAttachments: {
            auto attachments = parseDictionary(partBytes, magic::kAttachments);
            if (!attachments)
                return Result::failure(attachments.error());
            buffer.attachments = std::move(*attachments);
            break;
        }
        case magic::kSampleArray: {
            // "sary" wraps one ordinary dictionary.
            auto inner = parseDictionary(part.body, magic::kDict);
            if (!inner)
                return Result::failure(inner.error());
            buffer.sampleArray = std::move(*inner);
            break;
        }
        default:
            break;
        }
        if (!body.ok())
            return Result::failure("sample buffer part too short");
    }
    return buffer;
}

// The first five children are written even when empty or zero; format, attachments and sample
// array appear only when set. The variable part can be reused because each child is closed before
// the next one opens, and sbuf is closed last so that it encloses them all.
void writeSampleBuffer(ByteWriter& out, const SampleBuffer& buffer)
{
    const auto sbuf = out.openAtom(magic::kSampleBuffer);
    auto part = out.openAtom(magic::kOutputPts);
    writeCmTime(out, buffer.outputPresentation);
    out.closeAtom(part);
    part = out.openAtom(magic::kTimingInfo);
    for (const auto& timing : buffer.timings) {
        writeCmTime(out, timing.duration);
        writeCmTime(out, timing.presentation);
        writeCmTime(out, timing.decode);
    }
    out.closeAtom(part);
    part = out.openAtom(magic::kSampleData);
    out.append(buffer.data);
    out.closeAtom(part);
    part = out.openAtom(magic::kSampleCount);
    out.u32(buffer.sampleCount);
    out.closeAtom(part);
    part = out.openAtom(magic::kSampleSizes);
    for (auto size : buffer.sampleSizes)
        out.u32(size);
    out.closeAtom(part);
    if (buffer.format)
        writeFormatDescription(out, *buffer.format);
    if (buffer.attachments)
        writeDictionary(out, *buffer.attachments, magic::kAttachments);
    if (buffer.sampleArray) {
        part = out.openAtom(magic::kSampleArray);
        writeDictionary(out, *buffer.sampleArray, magic::kDict);
        out.closeAtom(part);
    }
    out.closeAtom(sbuf);
}

} // namespace usbphone
