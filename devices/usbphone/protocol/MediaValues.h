#pragma once
// The value types the phone's messages carry (times, numbers, dictionaries, format
// descriptions) and their binary encoding. Parsers take exactly the bytes of one atom and never
// read outside them; a malformed atom gives a failure with a short English reason.
#include "devices/usbphone/protocol/ByteIo.h"
#include "devices/usbphone/protocol/Parsed.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace usbphone {

// A rational time: value / timescale seconds. 24 bytes on the wire.
struct CmTime
{
    static constexpr std::uint32_t kValid = 1;
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static CmTime fromNanoseconds(std::int64_t ns) { return {ns, 1'000'000'000, kValid, 0}; }
    bool isValid() const { return (flags & kValid) && timescale > 0; }
    // Nanoseconds, or nullopt when invalid or out of range.
    std::optional<std::int64_t> nanoseconds() const;
    friend bool operator==(const CmTime&, const CmTime&) = default;
};
void writeCmTime(ByteWriter& out, const CmTime& time);
CmTime readCmTime(ByteReader& in);

struct Number
{
    enum class Kind : std::uint8_t
    {
        Int32 = 3,
        Int64 = 4,
        Float64 = 6
    };
    Kind kind = Kind::Int32;
    std::int64_t integer = 0;
    double real = 0;

    static Number int32(std::int32_t v) { return {Kind::Int32, v, double(v)}; }
    static Number int64(std::int64_t v) { return {Kind::Int64, v, double(v)}; }
    static Number float64(double v) { return {Kind::Float64, std::int64_t(v), v}; }
    friend bool operator==(const Number&, const Number&) = default;
};

struct DictionaryEntry;
struct Value;
using DictionaryKey = std::variant<std::string, std::uint16_t>;

// A dictionary keyed by strings or by 16-bit indexes (one wire format for both; each entry
// says which).
struct Dictionary
{
    std::vector<DictionaryEntry> entries;

    const Value* find(const DictionaryKey& key) const;
    Dictionary& add(DictionaryKey key, Value value);
    friend bool operator==(const Dictionary&, const Dictionary&);
};

// A CMFormatDescription: video (dimensions, codec, extensions holding the avcC record) or sound
// (its AudioStreamBasicDescription, kept as bytes).
struct FormatDescription
{
    std::uint32_t mediaType = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t codec = 0;
    Dictionary extensions;
    Bytes audioDescription;

    // An H.264 video description whose extensions hold the avcC record made of sps and pps.
    static FormatDescription h264(std::uint32_t width, std::uint32_t height, const Bytes& sps,
                                  const Bytes& pps);
    // The avcC record of a video description (extension 49, atom 105), if any.
    std::optional<Bytes> avcConfigRecord() const;
    friend bool operator==(const FormatDescription&, const FormatDescription&);
};

struct Value
{
    std::variant<bool, std::string, Bytes, Number, Dictionary, FormatDescription> data;

    template <typename T> const T* as() const { return std::get_if<T>(&data); }
    friend bool operator==(const Value&, const Value&);
};

struct DictionaryEntry
{
    DictionaryKey key;
    Value value;
    friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

// `atom` is the whole atom (length and magic included); `atomMagic` is "dict" for ordinary
// dictionaries, "extn" for format extensions, "satt" for sample attachments.
Parsed<Dictionary> parseDictionary(std::span<const std::uint8_t> atom, std::uint32_t atomMagic);
void writeDictionary(ByteWriter& out, const Dictionary& dictionary, std::uint32_t atomMagic);
Bytes serializeDictionary(const Dictionary& dictionary, std::uint32_t atomMagic);

Parsed<FormatDescription> parseFormatDescription(std::span<const std::uint8_t> atom);
void writeFormatDescription(ByteWriter& out, const FormatDescription& description);

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDictionaryDepth = 16;

} // namespace usbphone
