#pragma once
// The MessagePack markers (the first byte of every value) and the limits shared by the reader
// and the writer. Every length and number after a marker is big-endian.
//
//   00-7F positive fixint   80-8F fixmap      90-9F fixarray    A0-BF fixstr
//   C0 nil   C1 never used   C2 false   C3 true
//   C4-C6 bin 8/16/32       C7-C9 ext 8/16/32  CA float 32      CB float 64
//   CC-CF uint 8/16/32/64   D0-D3 int 8/16/32/64                D4-D8 fixext 1/2/4/8/16
//   D9-DB str 8/16/32       DC-DD array 16/32  DE-DF map 16/32  E0-FF negative fixint

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavlo::records::msgpack {

namespace marker {
inline constexpr std::uint8_t positive_fixint_max = 0x7F;
inline constexpr std::uint8_t fixmap = 0x80;    // low four bits: entry count
inline constexpr std::uint8_t fixarray = 0x90;  // low four bits: element count
inline constexpr std::uint8_t fixstr = 0xA0;    // low five bits: length in bytes
inline constexpr std::uint8_t nil = 0xC0;
inline constexpr std::uint8_t never_used = 0xC1;
inline constexpr std::uint8_t false_value = 0xC2;
inline constexpr std::uint8_t true_value = 0xC3;
inline constexpr std::uint8_t bin8 = 0xC4;
inline constexpr std::uint8_t bin16 = 0xC5;
inline constexpr std::uint8_t bin32 = 0xC6;
inline constexpr std::uint8_t ext8 = 0xC7;
inline constexpr std::uint8_t ext16 = 0xC8;
inline constexpr std::uint8_t ext32 = 0xC9;
inline constexpr std::uint8_t float32 = 0xCA;
inline constexpr std::uint8_t float64 = 0xCB;
inline constexpr std::uint8_t uint8 = 0xCC;
inline constexpr std::uint8_t uint16 = 0xCD;
inline constexpr std::uint8_t uint32 = 0xCE;
inline constexpr std::uint8_t uint64 = 0xCF;
inline constexpr std::uint8_t int8 = 0xD0;
inline constexpr std::uint8_t int16 = 0xD1;
inline constexpr std::uint8_t int32 = 0xD2;
inline constexpr std::uint8_t int64 = 0xD3;
inline constexpr std::uint8_t fixext1 = 0xD4;
inline constexpr std::uint8_t fixext16 = 0xD8;
inline constexpr std::uint8_t str8 = 0xD9;
inline constexpr std::uint8_t str16 = 0xDA;
inline constexpr std::uint8_t str32 = 0xDB;
inline constexpr std::uint8_t array16 = 0xDC;
inline constexpr std::uint8_t array32 = 0xDD;
inline constexpr std::uint8_t map16 = 0xDE;
inline constexpr std::uint8_t map32 = 0xDF;
inline constexpr std::uint8_t negative_fixint_min = 0xE0;
}  // namespace marker

// The family a marker belongs to; the reader's rules are stated per family.
enum class Family : std::uint8_t {
  nil,
  never_used,
  boolean,
  unsigned_integer,  // positive fixint, uint 8 to uint 64
  signed_integer,    // negative fixint, int 8 to int 64 (whatever the sign of the value)
  float32,
  float64,
  text,       // fixstr, str 8 to str 32
  binary,     // bin 8 to bin 32
  array,      // fixarray, array 16, array 32
  map,        // fixmap, map 16, map 32
  extension,  // fixext 1 to 16, ext 8 to ext 32
};

constexpr Family family_of(std::uint8_t m) {
  if (m <= marker::positive_fixint_max) return Family::unsigned_integer;
  if (m < marker::fixarray) return Family::map;
  if (m < marker::fixstr) return Family::array;
  if (m < marker::nil) return Family::text;
  if (m >= marker::negative_fixint_min) return Family::signed_integer;
  switch (m) {
    case marker::nil:
      return Family::nil;
    case marker::never_used:
      return Family::never_used;
    case marker::false_value:
    case marker::true_value:
      return Family::boolean;
    case marker::bin8:
    case marker::bin16:
    case marker::bin32:
      return Family::binary;
    case marker::float32:
      return Family::float32;
    case marker::float64:
      return Family::float64;
    case marker::uint8:
    case marker::uint16:
    case marker::uint32:
    case marker::uint64:
      return Family::unsigned_integer;
    case marker::int8:
    case marker::int16:
    case marker::int32:
    case marker::int64:
      return Family::signed_integer;
    case marker::str8:
    case marker::str16:
    case marker::str32:
      return Family::text;
    case marker::array16:
    case marker::array32:
      return Family::array;
    case marker::map16:
    case marker::map32:
      return Family::map;
    default:
      return Family::extension;  // C7-C9, D4-D8
  }
}

// Every reader starts with this nesting budget: a container is refused when the budget stands
// at one, so at most 1,023 containers are open at once.
inline constexpr std::uint16_t kNestingBudget = 1024;

// A list reserves room for at most this many bytes of elements before they arrive, whatever
// count its header declares; longer lists grow as their elements are read.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

}  // namespace tavlo::records::msgpack
