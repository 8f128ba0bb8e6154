#pragma once
#include <cstdint>

namespace usbphone {

// A four-character code as the phone's protocol stores it: the name read big-endian into a
// u32, then written little-endian (so "sync" travels as the bytes "cnys").
constexpr std::uint32_t fourCc(const char (&name)[5])
{
    return (std::uint32_t(std::uint8_t(name[0])) << 24) |
           (std::uint32_t(std::uint8_t(name[1])) << 16) |
           (std::uint32_t(std::uint8_t(name[2])) << 8) | std::uint32_t(std::uint8_t(name[3]));
}

namespace magic {
// Message kinds.
inline constexpr std::uint32_t Ping = fourCc("ping");
inline constexpr std::uint32_t Sync = fourCc("sync");
inline constexpr std::uint32_t Asyn = fourCc("asyn");
inline constexpr std::uint32_t Reply = fourCc("rply");
// SYNC subtypes (each needs a reply carrying its correlation id).
inline constexpr std::uint32_t Cwpa = fourCc("cwpa");
inline constexpr std::uint32_t Afmt = fourCc("afmt");
inline constexpr std::uint32_t Cvrp = fourCc("cvrp");
inline constexpr std::uint32_t Clok = fourCc("clok");
inline constexpr std::uint32_t Time = fourCc("time");
inline constexpr std::uint32_t Skew = fourCc("skew");
inline constexpr std::uint32_t Og = fourCc("go! ");
inline constexpr std::uint32_t Stop = fourCc("stop");
// ASYN subtypes.
inline constexpr std::uint32_t Feed = fourCc("feed");
inline constexpr std::uint32_t Eat = fourCc("eat!");
inline constexpr std::uint32_t Need = fourCc("need");
inline constexpr std::uint32_t Sprp = fourCc("sprp");
inline constexpr std::uint32_t Srat = fourCc("srat");
inline constexpr std::uint32_t Tbas = fourCc("tbas");
inline constexpr std::uint32_t Tjmp = fourCc("tjmp");
inline constexpr std::uint32_t Rels = fourCc("rels");
inline constexpr std::uint32_t Hpd1 = fourCc("hpd1");
inline constexpr std::uint32_t Hpa1 = fourCc("hpa1");
inline constexpr std::uint32_t Hpd0 = fourCc("hpd0");
inline constexpr std::uint32_t Hpa0 = fourCc("hpa0");
// Payload atoms.
inline constexpr std::uint32_t Dict = fourCc("dict");
inline constexpr std::uint32_t KeyValue = fourCc("keyv");
inline constexpr std::uint32_t StringKey = fourCc("strk");
inline constexpr std::uint32_t IndexKey = fourCc("idxk");
inline constexpr std::uint32_t BoolValue = fourCc("bulv");
inline constexpr std::uint32_t StringValue = fourCc("strv");
inline constexpr std::uint32_t DataValue = fourCc("datv");
inline constexpr std::uint32_t NumberValue = fourCc("nmbv");
inline constexpr std::uint32_t FormatDesc = fourCc("fdsc");
inline constexpr std::uint32_t MediaType = fourCc("mdia");
inline constexpr std::uint32_t VideoDimensions = fourCc("vdim");
inline constexpr std::uint32_t Codec = fourCc("codc");
inline constexpr std::uint32_t Extensions = fourCc("extn");
inline constexpr std::uint32_t AudioDescription = fourCc("asbd");
inline constexpr std::uint32_t SampleBuffer = fourCc("sbuf");
inline constexpr std::uint32_t OutputPts = fourCc("opts");
inline constexpr std::uint32_t TimingInfo = fourCc("stia");
inline constexpr std::uint32_t SampleData = fourCc("sdat");
inline constexpr std::uint32_t SampleCount = fourCc("nsmp");
inline constexpr std::uint32_t SampleSizes = fourCc("ssiz");
inline constexpr std::uint32_t Attachments = fourCc("satt");
inline constexpr std::uint32_t SampleArray = fourCc("sary");
// Values.
inline constexpr std::uint32_t Video = fourCc("vide");
inline constexpr std::uint32_t Sound = fourCc("soun");
inline constexpr std::uint32_t Avc1 = fourCc("avc1");
inline constexpr std::uint32_t Lpcm = fourCc("lpcm");
} // namespace magic

// The clock reference the protocol uses for "no clock".
inline constexpr std::uint64_t kEmptyClockRef = 1;

} // namespace usbphone
