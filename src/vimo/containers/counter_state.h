/*
 * Declares two container states with the same interface and very different behavior. The counter
 * folds increments and diffs into one double, from which its value, events and encoding are
 * derived. The unknown state carries nothing beyond its container index, so it answers queries
 * with fixed results and leaves operations and diffs to fault.
 */
#pragma once
// The counter (one float that peers add increments to; merging is plain addition) and the state
// of container kinds this version does not know (no content, never empty).

#include <memory>

#include "vimo/containers/container_state.h"

namespace vimo {

class CounterState final : public ContainerState {
 public:
  // A new counter starts at 0 unless a decoded or cloned value is passed in.
  explicit CounterState(ContainerIdx idx, double value = 0) : ContainerState(idx), value_(value) {}

  double value() const { return value_; }

  StateKind kind() const override { return StateKind::counter; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext& ctx) const override;
  VimoValue get_value() const override { return VimoValue::from_double(value_); }
  // Stays false even when the value is 0, so a counter whose increments cancel out (+2, then -2)
  // still counts as having content.
  bool is_empty() const override { return false; }
  // A counter has no children, so the lookup fails for any id.
  std::optional<ChildIndex> get_child_index(const ContainerID&) const override {
    return std::nullopt;
  }
  // Always the 8 bytes of the value; the state part is empty.
  void encode_value(std::vector<std::uint8_t>& out) const override;
  // Writes nothing, which matches decode_counter_state: it rejects a record whose state part has
  // any bytes.
  void encode_state(std::vector<std::uint8_t>&) const override {}

 private:
  // The sum of the starting value and the deltas applied since; the individual increments are not
  // kept here.
  double value_;
};

// The value part of a counter record: empty (0.0) or exactly 8 bytes, little-endian.
VimoResult<double> decode_counter_value(std::span<const std::uint8_t> bytes);
// Expects `value` to hold a double, as decode_counter_value produces, and `state` to be empty.
VimoResult<std::unique_ptr<CounterState>> decode_counter_state(ContainerIdx idx,
                                                               const VimoValue& value,
                                                               std::span<const std::uint8_t> state);

// Callers must not route operations or diffs here: apply_local_op, check_diff, apply_diff and
// apply_diff_and_convert all fault.
class UnknownState final : public ContainerState {
 public:
  using ContainerState::ContainerState;
  StateKind kind() const override { return StateKind::unknown; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext&) const override { return UnknownEventDiff{}; }
  VimoValue get_value() const override { return VimoValue::null(); }
  bool is_empty() const override { return false; }
  std::optional<ChildIndex> get_child_index(const ContainerID&) const override {
    return std::nullopt;
  }
  // Both encoders leave `out` untouched, so encoding this state yields no bytes to rebuild a
  // container from.
  void encode_value(std::vector<std::uint8_t>&) const override {}
  void encode_state(std::vector<std::uint8_t>&) const override {}
};

}  // namespace vimo
