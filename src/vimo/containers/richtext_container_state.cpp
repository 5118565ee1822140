#include "vimo/containers/richtext_container_state.h"

#include "vimo/core/fault.h"
#include "vimo/richtext/richtext_codec.h"

namespace vimo {

namespace {

const RichtextRawDiff& text_diff(const StateDiff& diff) {
  const auto* text = std::get_if<RichtextRawDiff>(&diff);
  if (!text) internal_fault("internal error: entered unreachable code");
  return *text;
}

}  // namespace

std::unique_ptr<ContainerState> RichtextContainerState::clone() const {
  return std::make_unique<RichtextContainerState>(idx(), content_);
}

VimoResult<std::vector<ContainerID>> RichtextContainerState::apply_local_op(const Op& op, IdFull id,
                                                                            StateContext&) {
  const ListOpContent* list = op.content.as_list();
  if (!list) internal_fault("internal error: entered unreachable code");
  content_.apply_local_op(*list, id);
  return std::vector<ContainerID>{};
}

VimoResult<void> RichtextContainerState::check_diff(const StateDiff& diff, StateContext&) const {
  // Diffs from recorded history always fit; one that does not comes from forged ops.
  if (!content_.diff_fits(text_diff(diff))) {
    return std::unexpected(VimoError(err::DecodeDataCorruptionError{}));
  }
  return {};
}

VimoResult<void> RichtextContainerState::apply_diff(const StateDiff& diff, DiffMode,
                                                    StateContext&) {
  content_.apply_delta(text_diff(diff));
  return {};
}

VimoResult<EventDiff> RichtextContainerState::apply_diff_and_convert(const StateDiff& diff,
                                                                     DiffMode, StateContext&) {
  return EventDiff{TextEventDiff{content_.apply_delta_and_convert(text_diff(diff))}};
}

EventDiff RichtextContainerState::to_diff(StateContext&) const {
  return TextEventDiff{content_.to_diff()};
}

// A text whose merges wait for its tree is written from the element list they left.
void RichtextContainerState::encode_value(std::vector<std::uint8_t>& out) const {
  if (const auto* elements = content_.deferred_elements()) {
    encode_richtext_value(*elements, out);
  } else {
    encode_richtext_value(content_.view(), out);
  }
}

void RichtextContainerState::encode_state(std::vector<std::uint8_t>& out) const {
  if (const auto* elements = content_.deferred_elements()) {
    encode_richtext_state(*elements, out);
  } else {
    encode_richtext_state(content_.view(), out);
  }
}

VimoResult<std::unique_ptr<RichtextContainerState>> decode_richtext_container_state(
    ContainerIdx idx, const VimoValue& value, std::span<const std::uint8_t> state) {
  RichtextLoader loader = TAVLO_TRY(decode_richtext_loader(value, state));
  return std::make_unique<RichtextContainerState>(idx, RichtextContainer(std::move(loader)));
}

VimoResult<std::unique_ptr<RichtextContainerState>> decode_richtext_container_state_of_text(
    ContainerIdx idx, std::string_view text, std::span<const std::uint8_t> state,
    std::shared_ptr<const void> keeper) {
  RichtextLoader loader = TAVLO_TRY(decode_richtext_loader_of_text(text, state, std::move(keeper)));
  return std::make_unique<RichtextContainerState>(idx, RichtextContainer(std::move(loader)));
}

}  // namespace vimo
