/*
 * Gives the protocol's four-character codes as u32 constants, computed at compile time so that
 * they can serve as case labels. ByteWriter writes such a value and ByteReader reads it back in
 * the same byte order, so a magic read from the phone compares directly with a constant here,
 * without swapping bytes.
 */
#pragma once
#include <cstdint>

namespace usbphone {

// A four-character code as the phone's protocol stores it: the name read big-endian into a
// u32, then written little-endian (so "sync" travels as the bytes "cnys").
constexpr std::uint32_t fourCc(const char (&name)[5])
{
    // Each char goes through uint8_t first: where char is signed, a byte above 0x7F would
    // otherwise be sign-extended and overwrite the higher bytes. "ping" becomes 0x70696E67, which
    // ByteWriter::u32() sends as 67 6E 69 70.
    return (std::uint32_t(std::uint8_t(name[0])) << 24) |
           (std::uint32_t(std::uint8_t(name[1])) << 16) |
           (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

namespace magic {
// Message kinds.
inline constexpr std::uint32_t kPing = fourCc("ping");
inline constexpr std::uint32_t kSync = fourCc("sync");
inline constexpr std::uint32_t kAsyn = fourCc("asyn");
inline constexpr std::uint32_t kReply = fourCc("rply");
// SYNC subtypes (each needs a reply carrying its correlation id).
inline constexpr std::uint32_t kCwpa = fourCc("cwpa");
inline constexpr std::uint32_t kAfmt = fourCc("afmt");
inline constexpr std::uint32_t kCvrp = fourCc("cvrp");
inline constexpr std::uint32_t kClok = fourCc("clok");
inline constexpr std::uint32_t kTime = fourCc("time");
inline constexpr std::uint32_t kSkew = fourCc("skew");
// The trailing space belongs to the code: fourCc() accepts just four characters and the closing
// NUL, so "go!" would not compile.
inline constexpr std::uint32_t kOg = fourCc("go! ");
inline constexpr std::uint32_t kStop = fourCc("stop");
// ASYN subtypes.
inline constexpr std::uint32_t kFeed = fourCc("feed");
inline constexpr std::uint32_t kEat = fourCc("eat!");
inline constexpr std::uint32_t kNeed = fourCc("need");
inline constexpr std::uint32_t kSprp = fourCc("sprp");
inline constexpr std::uint32_t kSrat = fourCc("srat");
inline constexpr std::uint32_t kTbas = fourCc("tbas");
inline constexpr std::uint32_t kTjmp = fourCc("tjmp");
inline constexpr std::uint32_t kRels = fourCc("rels");
inline constexpr std::uint32_t kHpd1 = fourCc("hpd1");
inline constexpr std::uint32_t kHpa1 = fourCc("hpa1");
// Differs from kHpd1 in the last character alone, hence by one in the lowest byte, which is the
// first byte sent: 0x68706430 against 0x68706431.
inline constexpr std::uint32_t kHpd0 = fourCc("hpd0");
inline constexpr std::uint32_t kHpa0 = fourCc("hpa0");
// Payload atoms.
inline constexpr std::uint32_t kDict = fourCc("dict");
inline constexpr std::uint32_t kKeyValue = fourCc("keyv");
inline constexpr std::uint32_t kStringKey = fourCc("strk");
inline constexpr std::uint32_t kIndexKey = fourCc("idxk");
inline constexpr std::uint32_t kBoolValue = fourCc("bulv");
inline constexpr std::uint32_t kStringValue = fourCc("strv");
inline constexpr std::uint32_t kDataValue = fourCc("datv");
inline constexpr std::uint32_t kNumberValue = fourCc("nmbv");
inline constexpr std::uint32_t kFormatDesc = fourCc("fdsc");
inline constexpr std::uint32_t kMediaType = fourCc("mdia");
inline constexpr std::uint32_t kVideoDimensions = fourCc("vdim");
inline constexpr std::uint32_t kCodec = fourCc("codc");
inline constexpr std::uint32_t kExtensions = fourCc("extn");
inline constexpr std::uint32_t kAudioDescription = fourCc("asbd");
inline constexpr std::uint32_t kSampleBuffer = fourCc("sbuf");
inline constexpr std::uint32_t kOutputPts = fourCc("opts");
inline constexpr std::uint32_t kTimingInfo = fourCc("stia");
inline constexpr std::uint32_t kSampleData = fourCc("sdat");
inline constexpr std::uint32_t kSampleCount = fourCc("nsmp");
inline constexpr std::uint32_t kSampleSizes = fourCc("ssiz");
inline constexpr std::uint32_t kAttachments = fourCc("satt");
inline constexpr std::uint32_t kSampleArray = fourCc("sary");
// Values.
inline constexpr std::uint32_t kVideo = fourCc("vide");
inline constexpr std::uint32_t kSound = fourCc("soun");
// MP4 files use the same code for H.264 whose parameter sets are held in an avcC record, the kind
// parseAvcConfig() reads.
inline constexpr std::uint32_t kAvc1 = fourCc("avc1");
inline constexpr std::uint32_t kLpcm = fourCc("lpcm");
} // namespace magic

// The clock reference the protocol uses for "no clock".
inline constexpr std::uint64_t kEmptyClockRef = 1;

} // namespace usbphone
