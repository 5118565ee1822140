// Creating and decoding states by container type.

#include "vimo/containers/container_state.h"
#include "vimo/containers/counter_state.h"
#include "vimo/containers/list_state.h"
#include "vimo/containers/map_state.h"
#include "vimo/containers/movable_list_state.h"
#include "vimo/containers/richtext_container_state.h"
#include "vimo/containers/tree_state.h"
#include "vimo/core/value_forms.h"
#include "vimo/richtext/richtext_codec.h"

namespace vimo {

StateKind state_kind_of(ContainerType type) {
  switch (type.kind()) {
    case ContainerKind::text:
      return StateKind::richtext;
    case ContainerKind::map:
      return StateKind::map;
    case ContainerKind::list:
      return StateKind::list;
    case ContainerKind::movable_list:
      return StateKind::movable_list;
    case ContainerKind::tree:
      return StateKind::tree;
    case ContainerKind::counter:
      return StateKind::counter;
    case ContainerKind::unknown:
      break;
  }
  return StateKind::unknown;
}

std::unique_ptr<ContainerState> new_container_state(ContainerIdx idx, ContainerType type) {
  switch (state_kind_of(type)) {
    case StateKind::map:
      return std::make_unique<MapState>(idx);
    case StateKind::list:
      return std::make_unique<ListState>(idx);
    case StateKind::movable_list:
      return std::make_unique<MovableListState>(idx);
    case StateKind::tree:
      return std::make_unique<TreeState>(idx);
    case StateKind::counter:
      return std::make_unique<CounterState>(idx);
    case StateKind::richtext:
      return std::make_unique<RichtextContainerState>(idx);
    case StateKind::unknown:
      break;
  }
  return std::make_unique<UnknownState>(idx);
}

VimoResult<VimoValue> decode_container_value(ContainerType type,
                                             std::span<const std::uint8_t>& in) {
  switch (state_kind_of(type)) {
    case StateKind::list:
    case StateKind::movable_list:
      return decode_list_value(in);
    case StateKind::richtext: {
      auto text = read_portable_string(in);
      if (!text) return std::unexpected(VimoError::decode("Decode list value failed"));
      return VimoValue::string(std::move(*text));
    }
    case StateKind::map:
      return decode_map_value(in);
    case StateKind::counter: {
      // The counter's value is the rest of the record; its state part is empty.
      const double value = TAVLO_TRY(decode_counter_value(in));
      in = in.subspan(in.size());
      return VimoValue::from_double(value);
    }
    case StateKind::tree:
    case StateKind::unknown:
      break;
  }
  return VimoValue::null();
}

VimoResult<std::unique_ptr<ContainerState>> decode_container_state(
    ContainerIdx idx, ContainerType type, const VimoValue& value,
    std::span<const std::uint8_t> state) {
  switch (state_kind_of(type)) {
    case StateKind::list:
      return TAVLO_TRY(decode_list_state(idx, value, state));
    case StateKind::movable_list:
      return TAVLO_TRY(decode_movable_list_state(idx, value, state));
    case StateKind::map:
      return TAVLO_TRY(decode_map_state(idx, value, state));
    case StateKind::tree:
      return TAVLO_TRY(decode_tree_state(idx, state));
    case StateKind::counter:
      return TAVLO_TRY(decode_counter_state(idx, value, state));
    case StateKind::richtext:
      return TAVLO_TRY(decode_richtext_container_state(idx, value, state));
    case StateKind::unknown:
      break;
  }
  return std::make_unique<UnknownState>(idx);
}

namespace {

VimoResult<std::string_view> record_text(std::span<const std::uint8_t>& in) {
  auto text = read_portable_string_view(in);
  if (!text) return std::unexpected(VimoError::decode("Decode list value failed"));
  return *text;
}

}  // namespace

VimoResult<std::unique_ptr<ContainerState>> decode_container_record(
    ContainerIdx idx, ContainerType type, std::span<const std::uint8_t> in,
    std::shared_ptr<const void> keeper) {
  if (state_kind_of(type) == StateKind::richtext) {
    const std::string_view text = TAVLO_TRY(record_text(in));
    return TAVLO_TRY(decode_richtext_container_state_of_text(idx, text, in, std::move(keeper)));
  }
  const VimoValue value = TAVLO_TRY(decode_container_value(type, in));
  return decode_container_state(idx, type, value, in);
}

VimoResult<void> check_container_record(ContainerType type, std::span<const std::uint8_t> in) {
  if (state_kind_of(type) == StateKind::richtext) {
    const std::string_view text = TAVLO_TRY(record_text(in));
    return check_richtext_state_of_text(text, in);
  }
  const VimoValue value = TAVLO_TRY(decode_container_value(type, in));
  return check_container_state(type, value, in);
}

VimoResult<std::optional<RichtextContainer>> check_container_record_building_text(
    ContainerType type, std::span<const std::uint8_t> in, std::shared_ptr<const void> keeper) {
  if (state_kind_of(type) != StateKind::richtext) {
    TAVLO_TRY(check_container_record(type, in));
    return std::nullopt;
  }
  const std::string_view text = TAVLO_TRY(record_text(in));
  RichtextLoader loader = TAVLO_TRY(decode_richtext_loader_of_text(text, in, std::move(keeper)));
  return RichtextContainer(std::move(loader));
}

VimoResult<void> check_container_state(ContainerType type, const VimoValue& value,
                                       std::span<const std::uint8_t> state) {
  if (state_kind_of(type) == StateKind::richtext) return check_richtext_state(value, state);
  // The index only names the state; a probe of the type's kind serves.
  const ContainerIdx probe = ContainerIdx::from_index_and_type(0, type);
  TAVLO_TRY(decode_container_state(probe, type, value, state));
  return {};
}

}  // namespace vimo
