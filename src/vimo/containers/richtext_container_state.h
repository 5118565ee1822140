#pragma once
// The state of a text container behind the common ContainerState face: a thin layer over the
// rich-text container, which keeps the content unbuilt until something needs its tree. Local ops
// are the text kinds of list ops; diffs are raw text diffs in entities, and events report text
// deltas in Unicode positions with style attributes.

#include <memory>
#include <span>
#include <string_view>

#include "vimo/containers/container_state.h"
#include "vimo/richtext/richtext_container.h"

namespace vimo {

class RichtextContainerState final : public ContainerState {
 public:
  explicit RichtextContainerState(ContainerIdx idx, RichtextContainer content = {})
      : ContainerState(idx), content_(std::move(content)) {}

  const RichtextContainer& content() const { return content_; }
  RichtextContainer& content() { return content_; }

  StateKind kind() const override { return StateKind::richtext; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  // Refuses a diff whose retains or deletes run past the current text (DecodeDataCorruptionError:
  // only forged ops lead there).
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext& ctx) const override;
  VimoValue get_value() const override { return content_.get_value(); }
  // No characters and no anchors.
  bool is_empty() const override { return content_.len_entity() == 0; }
  std::optional<ChildIndex> get_child_index(const ContainerID&) const override {
    return std::nullopt;
  }
  void encode_value(std::vector<std::uint8_t>& out) const override;
  void encode_state(std::vector<std::uint8_t>& out) const override;

 private:
  RichtextContainer content_;
};

VimoResult<std::unique_ptr<RichtextContainerState>> decode_richtext_container_state(
    ContainerIdx idx, const VimoValue& value, std::span<const std::uint8_t> state);
// The same from the text value as it stands in the record, its UTF-8 checked already; with the
// `keeper` of the record's bytes, the state's text is those bytes (decode_richtext_loader_of_text).
VimoResult<std::unique_ptr<RichtextContainerState>> decode_richtext_container_state_of_text(
    ContainerIdx idx, std::string_view text, std::span<const std::uint8_t> state,
    std::shared_ptr<const void> keeper = nullptr);

}  // namespace vimo
