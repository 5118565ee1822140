/*
 * Keeps a running double and moves it between operations, diffs, events and bytes. Local
 * increments and incoming diffs both end as an addition to value_, and the converting variant also
 * reports the delta it added. On load, decode_counter_value turns the stored bytes into a number,
 * and decode_counter_state builds the state from such a number. The state for unknown kinds can be
 * cloned, but faults on operations and diffs.
 */
#include "vimo/containers/counter_state.h"

#include <bit>
#include <cstring>

#include "base/little_endian.h"
#include "vimo/core/fault.h"

namespace vimo {

namespace {

// A diff of another kind is a caller error, so it faults instead of returning a VimoError. The
// dereference relies on internal_fault not returning.
const CounterDiff& counter_diff(const StateDiff& diff) {
  const auto* counter = std::get_if<CounterDiff>(&diff);
  if (!counter) internal_fault("internal error: entered unreachable code");
  return *counter;
}

}  // namespace

std::unique_ptr<ContainerState> CounterState::clone() const {
  return std::make_unique<CounterState>(idx(), value_);
}

// The returned list is empty because a counter holds no child containers that an operation could
// remove.
VimoResult<std::vector<ContainerID>> CounterState::apply_local_op(const Op& op, IdFull,
                                                                  StateContext&) {
  const auto* future = std::get_if<FutureOp>(&op.content.v);
  const auto* increment = future ? std::get_if<CounterIncrement>(future) : nullptr;
  if (!increment) internal_fault("internal error: entered unreachable code");
  value_ += increment->delta;
  return std::vector<ContainerID>{};
}

// Checks only that the diff is a counter diff; no delta is rejected for its size or sign.
VimoResult<void> CounterState::check_diff(const StateDiff& diff, StateContext&) const {
  counter_diff(diff);
  return {};
}

VimoResult<void> CounterState::apply_diff(const StateDiff& diff, DiffMode, StateContext&) {
  value_ += counter_diff(diff).delta;
  return {};
}

VimoResult<EventDiff> CounterState::apply_diff_and_convert(const StateDiff& diff, DiffMode,
                                                           StateContext&) {
  const double delta = counter_diff(diff).delta;
  value_ += delta;
  return EventDiff{CounterEventDiff{delta}};
}

// Reports the whole value as one delta, so a receiver that starts at 0 ends at value_.
EventDiff CounterState::to_diff(StateContext&) const { return CounterEventDiff{value_}; }

void CounterState::encode_value(std::vector<std::uint8_t>& out) const {
  // Copying the bit pattern rather than formatting a number makes the round trip exact, including
  // -0.0.
  const auto bits = std::bit_cast<std::uint64_t>(value_);
  tavlo::le::append_u64(out, bits);
}

VimoResult<double> decode_counter_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0.0;
  if (bytes.size() != 8) return std::unexpected(VimoError::decode("Decode counter value failed"));
  return std::bit_cast<double>(tavlo::le::load_u64(bytes.data()));
}

VimoResult<std::unique_ptr<CounterState>> decode_counter_state(
    ContainerIdx idx, const VimoValue& value, std::span<const std::uint8_t> state) {
  if (!state.empty()) return std::unexpected(VimoError::decode("Decode counter state failed"));
  const double* number = value.as_double();
  // The value must already be a double, so another type is a fault, while leftover state bytes are
  // a decode error.
  if (!number) internal_fault("internal error: entered unreachable code");
  return std::make_unique<CounterState>(idx, *number);
}

std::unique_ptr<ContainerState> UnknownState::clone() const {
  return std::make_unique<UnknownState>(idx());
}

VimoResult<std::vector<ContainerID>> UnknownState::apply_local_op(const Op&, IdFull,
                                                                  StateContext&) {
  internal_fault("internal error: entered unreachable code");
}
VimoResult<void> UnknownState::check_diff(const StateDiff&, StateContext&) const {
  internal_fault("internal error: entered unreachable code");
}
VimoResult<void> UnknownState::apply_diff(const StateDiff&, DiffMode, StateContext&) {
  internal_fault("internal error: entered unreachable code");
}
VimoResult<EventDiff> UnknownState::apply_diff_and_convert(const StateDiff&, DiffMode,
                                                           StateContext&) {
  internal_fault("internal error: entered unreachable code");
}

}  // namespace vimo
