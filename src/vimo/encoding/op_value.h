#pragma once
// The values of a change block's ops. The op table gives each op a value kind; the `values`
// section holds the payloads one after another, each without a kind byte of its own, in the
// layout its kind prescribes:
//
//   null, true, false, map delete, seq delete   nothing
//   i64                  SLEB128
//   f64                  8 bytes, big-endian IEEE 754
//   str, binary          LEB128 length, the bytes (str: UTF-8)
//   container ref        LEB128 index
//   int delta            SLEB128, 32 bits
//   value                one VimoValue in compact form
//   style start          info byte, LEB128 length (32 bits), LEB128 key index, compact value
//   tree move short      LEB128 target, flag byte, LEB128 position, LEB128 parent if flag is 0
//   move value           LEB128 from (32 bits), LEB128 peer index, LEB128 lamport (32 bits)
//   set value            LEB128 peer index, LEB128 lamport (32 bits), compact value
//   tree move full       LEB128 target peer index, LEB128 target counter (31 bits), LEB128
//                        position index, parent-absent byte, and if it is 0 LEB128 parent peer
//                        index and LEB128 parent counter (31 bits)
//   future (17-127)      LEB128 length, raw bytes

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/ids.h"
#include "vimo/core/internal_string.h"
#include "vimo/core/value.h"
#include "vimo/encoding/registers.h"

namespace vimo {

namespace op_value {
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct True {
  friend bool operator==(const True&, const True&) = default;
};
struct False {
  friend bool operator==(const False&, const False&) = default;
};
struct I64 {
  std::int64_t value = 0;
  friend bool operator==(const I64&, const I64&) = default;
};
struct F64 {
  double value = 0;
  friend bool operator==(const F64& a, const F64& b) {
    return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value);
  }
};
struct Str {
  std::string_view text;  // a view into the values section
  friend bool operator==(const Str&, const Str&) = default;
};
struct Binary {
  std::span<const std::uint8_t> bytes;  // a view into the values section
  friend bool operator==(const Binary& a, const Binary& b) {
    return std::ranges::equal(a.bytes, b.bytes);
  }
};
struct ContainerRef {
  std::uint64_t index = 0;
  friend bool operator==(const ContainerRef&, const ContainerRef&) = default;
};
struct MapDelete {
  friend bool operator==(const MapDelete&, const MapDelete&) = default;
};
struct SeqDelete {
  friend bool operator==(const SeqDelete&, const SeqDelete&) = default;
};
struct IntDelta {
  std::int32_t value = 0;
  friend bool operator==(const IntDelta&, const IntDelta&) = default;
};
struct Value {
  VimoValue value;
  friend bool operator==(const Value&, const Value&) = default;
};
struct StyleStart {
  std::uint8_t info = 0;
  std::uint32_t len = 0;
  InternalString key;
  VimoValue value;
  friend bool operator==(const StyleStart&, const StyleStart&) = default;
};
struct TreeMoveShort {
  std::uint64_t target = 0;
  std::uint8_t parent_is_none = 0;
  std::uint64_t position = 0;
  std::optional<std::uint64_t> parent;  // present when parent_is_none is 0
  friend bool operator==(const TreeMoveShort&, const TreeMoveShort&) = default;
};
struct MoveValue {
  std::uint32_t from = 0;
  std::uint64_t peer_index = 0;
  Lamport lamport = 0;
  friend bool operator==(const MoveValue&, const MoveValue&) = default;
};
struct SetValue {
  std::uint64_t peer_index = 0;
  Lamport lamport = 0;
  VimoValue value;
  friend bool operator==(const SetValue&, const SetValue&) = default;
};
// A value of a kind this version does not know: its code and its payload's bytes.
struct Future {
  std::uint8_t code = 0;
  std::span<const std::uint8_t> bytes;  // a view into the values section
  friend bool operator==(const Future& a, const Future& b) {
    return a.code == b.code && std::ranges::equal(a.bytes, b.bytes);
  }
};
struct TreeMoveFull {
  std::uint64_t target_peer = 0;
  Counter target_counter = 0;
  std::uint64_t position = 0;
  std::uint8_t parent_is_none = 0;
  std::uint64_t parent_peer = 0;  // meaningful when parent_is_none is 0
  Counter parent_counter = 0;
  friend bool operator==(const TreeMoveFull&, const TreeMoveFull&) = default;
};
}  // namespace op_value

// One op's value. The alternatives follow ValueKind, so index() is the kind's member number.
using OpValue =
    std::variant<op_value::Null, op_value::True, op_value::False, op_value::I64, op_value::F64,
                 op_value::Str, op_value::Binary, op_value::ContainerRef, op_value::MapDelete,
                 op_value::SeqDelete, op_value::IntDelta, op_value::Value, op_value::StyleStart,
                 op_value::TreeMoveShort, op_value::MoveValue, op_value::SetValue, op_value::Future,
                 op_value::TreeMoveFull>;

inline ValueKind kind_of(const OpValue& value) { return static_cast<ValueKind>(value.index()); }

// The kind byte the op table stores for `value`.
std::uint8_t kind_byte_of(const OpValue& value);

// Reads one value of `kind` from the front of `values` and moves past it. `keys` is the block's
// key list; `peer` and `counter` name the op (compact values take container ids from them). A
// failure of a nested compact value is returned as it is; every other failure (cut short, a
// number too large for its field, text that is not UTF-8, a key index outside `keys`) is
// DecodeDataCorruptionError.
VimoResult<OpValue> read_op_value(std::span<const std::uint8_t>& values, DecodedValueKind kind,
                                  std::span<const InternalString> keys, PeerID peer,
                                  Counter counter);

// The whole of read_str_payload, which answers from here for all but known valid texts shorter
// than 128 bytes.
std::optional<std::string_view> read_any_str_payload(std::span<const std::uint8_t>& values,
                                                     bool known_valid);

// Reads the payload of one str value (LEB128 length, UTF-8 bytes) from the front of `values`
// and moves past it; none (nothing moved) when it is cut short or not UTF-8. `known_valid`: the
// caller checked these very bytes before, which skips the UTF-8 check. read_op_value reads its
// str values with it. A known valid text whose length takes one byte, what a block's parse
// mostly meets, is read in line.
[[gnu::always_inline]] inline std::optional<std::string_view> read_str_payload(
    std::span<const std::uint8_t>& values, bool known_valid = false) {
  if (known_valid && !values.empty() && values[0] < 0x80 && values[0] < values.size()) {
    const std::size_t n = values[0];
    const std::string_view text(reinterpret_cast<const char*>(values.data() + 1), n);
    values = values.subspan(1 + n);
    return text;
  }
  return read_any_str_payload(values, known_valid);
}

// Appends the payload of `value`; `key_index` registers a key and answers its index.
void write_op_value(std::vector<std::uint8_t>& out, const OpValue& value,
                    const std::function<std::uint64_t(std::string_view)>& key_index);

}  // namespace vimo
