#pragma once
// The two byte forms of VimoValue.
//
// Compact form (inside change blocks): a kind byte and its payload; map keys are indexes into the
// block's key table, and a container value holds only its type, its id coming from the op that
// owns the value (the op's peer and counter; item i of a top-level list takes counter + i).
//
// Portable form (inside container states): self-contained; keys are texts and containers carry
// their whole id.
//
// Readers take untrusted bytes: they walk nested lists and maps with an explicit stack, refuse
// nesting deeper than kMaxValueDepth, and reserve no more room than the remaining input can
// fill. Writers walk iteratively too; a value nested deeper than kMaxValueDepth is written but
// no reader accepts it, so the layers that take values from callers refuse such values
// (nesting_depth).

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/errors.h"
#include "vimo/core/value.h"

namespace vimo {

// At most this many items or entries in one compact list or map.
inline constexpr std::uint64_t kMaxCompactValueCount = std::uint64_t{1} << 28;

// Reads one compact value from the front of `input` and advances past it. `keys` is the block's
// key table; `peer` and `counter` name the op that owns the value. Every failure is
// DecodeDataCorruptionError.
VimoResult<VimoValue> read_compact_value(std::span<const std::uint8_t>& input,
                                         std::span<const InternalString> keys, PeerID peer,
                                         Counter counter);

// Appends the compact form; `key_index` registers a map key in the block's key table and answers
// its index. Map entries are written in key order, so one value always gives the same bytes.
void write_compact_value(std::vector<std::uint8_t>& out, const VimoValue& value,
                         const std::function<std::uint64_t(std::string_view)>& key_index);

// The failures of the portable form. The container-state decoders report their own messages for
// them; this kind only tells them apart.
enum class PortableValueError : std::uint8_t {
  unexpected_end,
  malformed_varint,
  invalid_bool,
  invalid_utf8,
  unknown_variant,
  too_deep,  // lists and maps nested deeper than kMaxValueDepth
};

template <class T>
using PortableResult = std::expected<T, PortableValueError>;

// Each reader takes its item from the front of `input` and advances past it.
PortableResult<VimoValue> read_portable_value(std::span<const std::uint8_t>& input);
// A count and that many values: the value of list and movable-list states.
PortableResult<VimoList> read_portable_list(std::span<const std::uint8_t>& input);
// A count and that many (key, value) entries: the value of map states.
PortableResult<VimoMap> read_portable_map(std::span<const std::uint8_t>& input);
// A length and that many bytes of UTF-8: the value of rich-text states.
PortableResult<std::string> read_portable_string(std::span<const std::uint8_t>& input);
// read_portable_string's checks, answering the bytes where they stand in `input`.
PortableResult<std::string_view> read_portable_string_view(std::span<const std::uint8_t>& input);
PortableResult<ContainerID> read_portable_container_id(std::span<const std::uint8_t>& input);

void write_portable_value(std::vector<std::uint8_t>& out, const VimoValue& value);
void write_portable_list(std::vector<std::uint8_t>& out, const VimoList& items);
void write_portable_map(std::vector<std::uint8_t>& out, const VimoMap& entries);
void write_portable_string(std::vector<std::uint8_t>& out, std::string_view text);
void write_portable_container_id(std::vector<std::uint8_t>& out, const ContainerID& id);

}  // namespace vimo
