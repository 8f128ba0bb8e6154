/*
 * Turns the typed atoms carried in phone messages into Value trees and back. Parsing runs through
 * three mutually recursive functions: a dictionary reads its entries, each entry hands its value
 * atom to parseValue, and that descends again for a nested dictionary or format description,
 * carrying a depth count. A failure at a lower level is passed up with its own reason, and no
 * partial result is returned. The writers mirror the parsers, opening an atom, filling its body
 * and closing it. The CmTime helpers stand apart, since they handle a bare run of fields with no
 * atom around it.
 */
#include "devices/usbphone/protocol/MediaValues.h"

#include "devices/usbphone/protocol/FourCc.h"
#include "devices/usbphone/protocol/H264.h"

#include <limits>

namespace usbphone {

namespace {

// Keys of a video format description's extensions that hold the avcC record.
constexpr std::uint16_t kSampleDescriptionAtoms = 49;
constexpr std::uint16_t kAvcCAtom = 105;

Parsed<Value> parseValue(std::span<const std::uint8_t> atom, int depth);
Parsed<Dictionary> parseDictionaryAt(std::span<const std::uint8_t> atom, std::uint32_t magic,
                                     int depth);
Parsed<FormatDescription> parseFormatDescriptionAt(std::span<const std::uint8_t> atom, int depth);

// `data` must hold one whole atom and nothing more.
bool splitWholeAtom(std::span<const std::uint8_t> data, std::uint32_t expectedMagic, Atom& atom)
{
    ByteReader reader(data);
    return readAtom(reader, atom) && atom.magic == expectedMagic && reader.remaining() == 0;
}

// The first byte picks the type, and the rest must be exactly that type's payload: four bytes for
// Int32, eight for Int64 and Float64.
Parsed<Number> parseNumber(std::span<const std::uint8_t> body)
{
    ByteReader in(body);
    const auto kind = in.u8();
    Number number;
    switch (kind) {
    case std::uint8_t(Number::Kind::Int32):
        number = Number::int32(in.i32());
        break;
    case std::uint8_t(Number::Kind::Int64):
        number = Number::int64(in.i64());
        break;
    case std::uint8_t(Number::Kind::Float64):
        number = Number::float64(in.f64());
        break;
    default:
        return Parsed<Number>::failure("number of an unknown kind");
    }
    // One check serves all three cases. A payload that is too long is caught by remaining(): kind
    // 3 followed by eight bytes leaves four unread.
    if (!in.ok() || in.remaining() != 0)
        return Parsed<Number>::failure("number of the wrong size");
    return number;
}

Parsed<Value> parseValue(std::span<const std::uint8_t> atom, int depth)
{
    ByteReader reader(atom);
    Atom value;
    if (!readAtom(reader, value) || reader.remaining() != 0)
        return Parsed<Value>::failure("value atom runs past its entry");
    switch (value.magic) {
    case magic::kBoolValue:
        if (value.body.size() != 1)
            return Parsed<Value>::failure("boolean of the wrong size");
        // Any nonzero byte reads as true, but writeValue emits 1, so a body of 2 does not survive
        // a round trip byte for byte.
        return Value{value.body[0] != 0};
    case magic::kStringValue:
        return Value{std::string(value.body.begin(), value.body.end())};
    case magic::kDataValue:
        return Value{Bytes(value.body.begin(), value.body.end())};
    case magic::kNumberValue: {
        auto number = parseNumber(value.body);
        if (!number)
            return Parsed<Value>::failure(number.error());
        return Value{*number};
    }
    case magic::kDict: {
        // The whole atom goes down, not value.body, because parseDictionaryAt checks the header
        // again. The depth grows here, where a container is entered.
        auto dictionary = parseDictionaryAt(atom, magic::kDict, depth + 1);
        if (!dictionary)
            return Parsed<Value>::failure(dictionary.error());
        return Value{std::move(*dictionary)};
    }
    case magic::kFormatDesc: {
        auto description = parseFormatDescriptionAt(atom, depth + 1);
        if (!description)
            return Parsed<Value>::failure(description.error());
        return Value{std::move(*description)};
    }
    default:
        return Parsed<Value>::failure("value of an unknown type");
    }
}

Parsed<Dictionary> parseDictionaryAt(std::span<const std::uint8_t> atom, std::uint32_t magic,
                                     int depth)
{
    // Top-level calls start at 0, so depth 16 is still accepted and 17 is refused. Format
    // descriptions share the count: one found in a dictionary at depth 3 is parsed at 4, and its
    // extensions at 5.
    if (depth > kMaxDictionaryDepth)
        return Parsed<Dictionary>::failure("dictionaries nested too deeply");
    Atom whole;
    if (!splitWholeAtom(atom, magic, whole))
        return Parsed<Dictionary>::failure("dictionary atom malformed");
    Dictionary dictionary;
    ByteReader entries(whole.body);
    while (entries.remaining() > 0) {
        Atom entry;
        if (!readAtom(entries, entry) || entry.magic != magic::kKeyValue)
            return Parsed<Dictionary>::failure("dictionary entry malformed");
        ByteReader inEntry(entry.body);
        Atom key;
        if (!readAtom(inEntry, key))
            return Parsed<Dictionary>::failure("dictionary key malformed");
        DictionaryKey parsedKey;
        if (key.magic == magic::kStringKey) {
            parsedKey = std::string(key.body.begin(), key.body.end());
        } else if (key.magic == magic::kIndexKey && key.body.size() == 2) {
            // Index keys are little-endian: bytes 31 00 (hex) give 0x31, which is 49. An index key
            // of any other size than two bytes falls through to the failure below.
            parsedKey = std::uint16_t(key.body[0] | (key.body[1] << 8));
        } else {
            return Parsed<Dictionary>::failure("dictionary key of an unknown kind");
        }
        // Everything after the key must be a single value atom, as parseValue refuses leftover
        // bytes. The depth is passed unchanged because parseValue adds one only for containers.
        auto value = parseValue(inEntry.rest(), depth);
        if (!value)
            return Parsed<Dictionary>::failure(value.error());
        // Repeated keys are not merged. They stay in wire order, and find() later returns the
        // first.
        dictionary.entries.push_back({std::move(parsedKey), std::move(*value)});
    }
    return dictionary;
}

Parsed<FormatDescription> parseFormatDescriptionAt(std::span<const std::uint8_t> atom, int depth)
{
    using Result = Parsed<FormatDescription>;
    if (depth > kMaxDictionaryDepth)
        return Result::failure("format description nested too deeply");
    Atom whole;
    if (!splitWholeAtom(atom, magic::kFormatDesc, whole))
        return Result::failure("format description atom malformed");
    FormatDescription description;
    ByteReader in(whole.body);
    bool hasMediaType = false;
    while (in.remaining() > 0) {
        // Taken before readAtom moves the reader, so that the extensions case can cut out the part
        // with its header, which parseDictionaryAt needs.
        const std::size_t start = in.position();
        Atom part;
        if (!readAtom(in, part))
            return Result::failure("format description part malformed");
        ByteReader body(part.body);
        // Parts may come in any order, and a repeated one replaces what the earlier one set.
        switch (part.magic) {
        case magic::kMediaType:
            description.mediaType = body.u32();
            hasMediaType = true;
            break;
        case magic::kVideoDimensions:
            description.width = body.u32();
            description.height = body.u32();
            break;
        case magic::kCodec:
            description.codec = body.u32();
            break;
        case magic::kExtensions: {
            auto extensions = parseDictionaryAt(whole.body.subspan(start, in.position() - start),
                                                magic::kExtensions, depth + 1);
            if (!extensions)
                return Result::failure(extensions.error());
            description.extensions = std::move(*extensions);
            break;
        }
        case magic::kAudioDescription:
            description.audioDescription.assign(part.body.begin(), part.body.end());
            break;
        default:
            break; // parts we have no use for
        }
        // Checked once for all the fixed-size reads above. Bytes left over in a part are tolerated
        // here, unlike in parseNumber.
        if (!body.ok())
            return Result::failure("format description part too short");
    }
    // The media type is the one required part. Absent dimensions, codec, extensions or audio
    // description keep their zero or empty defaults.
    if (!hasMediaType)
        return Result::failure("format description without a media type");
    return description;
}

// Each branch must write the magic and layout that parseValue expects for the same type. The final
// else stands for FormatDescription, the only alternative not tested before it, so a type added to
// the variant needs its own branch above.
void writeValue(ByteWriter& out, const Value& value)
{
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                const auto atom = out.openAtom(magic::kBoolValue);
                out.u8(v ? 1 : 0);
                out.closeAtom(atom);
            } else if constexpr (std::is_same_v<T, std::string>) {
                const auto atom = out.openAtom(magic::kStringValue);
                out.append(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
                out.closeAtom(atom);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                const auto atom = out.openAtom(magic::kDataValue);
                out.append(v);
                out.closeAtom(atom);
            } else if constexpr (std::is_same_v<T, Number>) {
                const auto atom = out.openAtom(magic::kNumberValue);
                out.u8(std::uint8_t(v.kind));
                if (v.kind == Number::Kind::Int32)
                    out.i32(std::int32_t(v.integer));
                else if (v.kind == Number::Kind::Int64)
                    out.i64(v.integer);
                else
                    out.f64(v.real);
                out.closeAtom(atom);
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                writeDictionary(out, v, magic::kDict);
            } else {
                writeFormatDescription(out, v);
            }
        },
        value.data);
}

} // namespace

// The division truncates toward zero: value 1001 at timescale 30000 gives 33,366,666 ns. The epoch
// is not taken into account. isValid() has to come first, as it also rules out a timescale of
// zero.
std::optional<std::int64_t> CmTime::nanoseconds() const
{
    if (!isValid())
        return std::nullopt;
    // value * 1e9 / timescale without overflow for any realistic clock.
    const __int128 ns = __int128(value) * 1'000'000'000 / timescale;
    // The 128-bit product cannot overflow, but the result may still not fit 64 bits:
    // 10,000,000,000 at timescale 1 is 10^19 ns, above the limit of about 9.22 * 10^18, and gives
    // nullopt.
    if (ns > std::numeric_limits<std::int64_t>::max() ||
        ns < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return std::int64_t(ns);
}

// Writes 8 + 4 + 4 + 8 = 24 bytes in the order readCmTime reads them. Invalid times are written as
// they stand, flags included.
void writeCmTime(ByteWriter& out, const CmTime& time)
{
    out.i64(time.value);
    out.i32(time.timescale);
    out.u32(time.flags);
    out.i64(time.epoch);
}

// Reports no failure itself, so the caller must check the size beforehand or the reader's ok()
// afterwards.
CmTime readCmTime(ByteReader& in)
{
    CmTime time;
    time.value = in.i64();
    time.timescale = in.i32();
    time.flags = in.u32();
    time.epoch = in.i64();
    return time;
}

// A linear search in which the first match wins. The kind of key counts too: the string "49" does
// not match index 49. The pointer refers into entries, so adding to the dictionary may invalidate
// it.
const Value* Dictionary::find(const DictionaryKey& key) const
{
    for (const auto& entry : entries)
        if (entry.key == key)
            return &entry.value;
    return nullptr;
}

// Appends without looking for an existing key, so adding a key twice leaves the first value the
// one find() returns. Returns *this so that calls can be chained.
Dictionary& Dictionary::add(DictionaryKey key, Value value)
{
    entries.push_back({std::move(key), std::move(value)});
    return *this;
}

// Order matters: the same pairs in a different sequence compare unequal.
bool operator==(const Dictionary& a, const Dictionary& b)
{
    return a.entries == b.entries;
}
// The held types must match before contents are compared, so a string never equals a Bytes value
// with the same bytes.
bool operator==(const Value& a, const Value& b)
{
    return a.data == b.data;
}
bool operator==(const FormatDescription& a, const FormatDescription& b)
{
    return a.mediaType == b.mediaType && a.width == b.width && a.height == b.height &&
           a.codec == b.codec && a.extensions == b.extensions &&
           a.audioDescription == b.audioDescription;
}

// Nests two dictionaries: key 49 in the extensions holds a dictionary whose key 105 holds the
// record as Bytes. avcConfigRecord() walks the same path back. Width and height are stored as
// given and not compared with the sps.
FormatDescription FormatDescription::h264(std::uint32_t width, std::uint32_t height,
                                          const Bytes& sps, const Bytes& pps)
{
    FormatDescription description;
    description.mediaType = magic::kVideo;
    description.width = width;
    description.height = height;
    description.codec = magic::kAvc1;
    Dictionary atoms;
    atoms.add(kAvcCAtom, Value{h264::buildAvcConfig(sps, pps)});
    description.extensions.add(kSampleDescriptionAtoms, Value{std::move(atoms)});
    return description;
}

// Gives nullopt when either key is absent or holds another type. The record is returned as a copy,
// unparsed.
std::optional<Bytes> FormatDescription::avcConfigRecord() const
{
    const Value* atoms = extensions.find(kSampleDescriptionAtoms);
    if (!atoms || !atoms->as<Dictionary>())
        return std::nullopt;
    const Value* avcC = atoms->as<Dictionary>()->find(kAvcCAtom);
    if (!avcC || !avcC->as<Bytes>())
        return std::nullopt;
    return *avcC->as<Bytes>();
}

Parsed<Dictionary> parseDictionary(std::span<const std::uint8_t> atom, std::uint32_t atomMagic)
{
    return parseDictionaryAt(atom, atomMagic, 0);
}

// Entries go out in stored order, duplicates included. Key and value sit side by side inside one
// pair atom, key first, since parseDictionaryAt takes whatever follows the key as the value.
void writeDictionary(ByteWriter& out, const Dictionary& dictionary, std::uint32_t atomMagic)
{
    const auto atom = out.openAtom(atomMagic);
    for (const auto& entry : dictionary.entries) {
        const auto pair = out.openAtom(magic::kKeyValue);
        if (const auto* name = std::get_if<std::string>(&entry.key)) {
            const auto key = out.openAtom(magic::kStringKey);
            out.append(
                std::span(reinterpret_cast<const std::uint8_t*>(name->data()), name->size()));
            out.closeAtom(key);
        } else {
            const auto key = out.openAtom(magic::kIndexKey);
            out.u16(std::get<std::uint16_t>(entry.key));
            out.closeAtom(key);
        }
        writeValue(out, entry.value);
        out.closeAtom(pair);
    }
    out.closeAtom(atom);
}

Bytes serializeDictionary(const Dictionary& dictionary, std::uint32_t atomMagic)
{
    ByteWriter out;
    writeDictionary(out, dictionary, atomMagic);
    return out.take();
}

Parsed<FormatDescription> parseFormatDescription(std::span<const std::uint8_t> atom)
{
    return parseFormatDescriptionAt(atom, 0);
}

// The media type decides which fields are written. Sound carries only its audio description, and
// every other type is written as video, so fields belonging to the other kind are dropped and come
// back as defaults after a round trip.
void writeFormatDescription(ByteWriter& out, const FormatDescription& description)
{
    const auto atom = out.openAtom(magic::kFormatDesc);
    auto part = out.openAtom(magic::kMediaType);
    out.u32(description.mediaType);
    out.closeAtom(part);
    if (description.mediaType == magic::kSound) {
        part = out.openAtom(magic::kAudioDescription);
        out.append(description.audioDescription);
        out.closeAtom(part);
    } else {
        part = out.openAtom(magic::kVideoDimensions);
        out.u32(description.width);
        out.u32(description.height);
        out.closeAtom(part);
        part = out.openAtom(magic::kCodec);
        out.u32(description.codec);
        out.closeAtom(part);
        writeDictionary(out, description.extensions, magic::kExtensions);
    }
    out.closeAtom(atom);
}

} // namespace usbphone
