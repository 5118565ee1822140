#pragma once
// Building blocks for container-state tests: an arena, container indexes, ops as a transaction
// would hand them over, and the record round trip of a state.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vimo/containers/container_state.h"
#include "vimo/core/arena.h"
#include "vimo/core/container_id.h"
#include "vimo/core/op.h"

namespace vimo::testing {

class StateFixture : public ::testing::Test {
 protected:
  ContainerIdx idx_of(ContainerType type, std::string_view name = "c") {
    return arena_.register_container(ContainerID::root(InternalString(name), type));
  }
  Op op_of(OpContent content, ContainerIdx container, Counter counter = 0) {
    return Op{std::move(content), counter, container};
  }
  // A list insert whose values sit in the arena's value table.
  Op insert_op(std::vector<VimoValue> values, std::size_t pos, ContainerIdx container) {
    const auto [start, end] = arena_.alloc_values(std::move(values));
    return op_of(
        list_op::Insert{
            SliceRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}, pos},
        container);
  }
  Op delete_op(std::int64_t pos, std::int64_t signed_len, ContainerIdx container) {
    return op_of(list_op::Delete{DeleteSpanWithId{ID{}, DeleteSpan{pos, signed_len}}}, container);
  }

  SharedArena arena_;
  StateContext ctx_{arena_};
};

inline VimoValue i64(std::int64_t n) { return VimoValue::from_i64(n); }
inline VimoValue str(std::string_view s) { return VimoValue::string(s); }

// The value part and state part of a state, and the state decoded back from them.
struct RoundTrip {
  std::vector<std::uint8_t> value_part;
  std::vector<std::uint8_t> state_part;
  VimoResult<std::unique_ptr<ContainerState>> decoded;
};

inline RoundTrip round_trip(const ContainerState& state, ContainerType type) {
  RoundTrip out{{}, {}, std::unique_ptr<ContainerState>()};
  state.encode_value(out.value_part);
  state.encode_state(out.state_part);
  std::span<const std::uint8_t> value_in(out.value_part);
  auto value = decode_container_value(type, value_in);
  if (!value) {
    out.decoded = std::unexpected(value.error());
    return out;
  }
  EXPECT_TRUE(value_in.empty());
  out.decoded = decode_container_state(state.idx(), type, *value, out.state_part);
  return out;
}

// Decodes a record's value part followed by its state part.
inline VimoResult<std::unique_ptr<ContainerState>> decode_record(
    ContainerType type, std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> in = bytes;
  auto value = decode_container_value(type, in);
  if (!value) return std::unexpected(value.error());
  return decode_container_state(ContainerIdx::from_index_and_type(0, type), type, *value, in);
}

// The text of a decode error, or the display text of any other error; "<ok>" on success.
template <class T>
std::string error_text(const VimoResult<T>& result) {
  if (result) return "<ok>";
  if (const auto* decode = result.error().template get_if<err::DecodeError>()) return decode->text;
  return result.error().message();
}

}  // namespace vimo::testing
