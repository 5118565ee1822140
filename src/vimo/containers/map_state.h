#pragma once
// A map container: a last-writer-wins register per key. Every key ever set keeps its latest
// write, deletions included (an absent value), so that concurrent writes can be ordered against
// it by (lamport, peer).
//
// Up to 4 keys live in one sorted array; a fifth moves them into an ordered tree, and a removal
// that leaves fewer than 5 moves them back. The child index (child container -> key) likewise is
// a short array of up to 4 pairs and a hash map beyond. Setting a key to the very child it holds
// keeps that child's pair: the child stays reachable.

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vimo/containers/container_state.h"

namespace vimo {

class MapState final : public ContainerState {
 public:
  static constexpr std::size_t kInlineEntries = 4;

  explicit MapState(ContainerIdx idx) : ContainerState(idx) {}

  // Stores the entry without a conflict check; answers the previous one.
  std::optional<MapValue> set_entry(std::string_view key, MapValue value);
  // Takes the key out; answers the removed entry.
  std::optional<MapValue> remove_entry(std::string_view key);
  const MapValue* get(std::string_view key) const;
  // Keys with a present value.
  std::size_t size() const { return present_; }
  // Every key, deleted ones included.
  std::size_t entry_count() const { return is_inline() ? small_.size() : big_.size(); }
  bool is_inline() const { return !big_form_; }
  // Visits every entry in ascending key bytes.
  template <class F>
  void for_each(F&& visit) const {
    if (is_inline()) {
      for (const auto& [key, value] : small_) visit(std::string_view(key), value);
    } else {
      for (const auto& [key, value] : big_) visit(std::string_view(key), value);
    }
  }

  StateKind kind() const override { return StateKind::map; }
  std::unique_ptr<ContainerState> clone() const override;
  VimoResult<std::vector<ContainerID>> apply_local_op(const Op& op, IdFull id,
                                                      StateContext& ctx) override;
  VimoResult<void> check_diff(const StateDiff& diff, StateContext& ctx) const override;
  VimoResult<void> apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) override;
  VimoResult<EventDiff> apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                               StateContext& ctx) override;
  EventDiff to_diff(StateContext& ctx) const override;
  VimoValue get_value() const override;
  bool is_empty() const override { return entry_count() == 0; }
  std::optional<ChildIndex> get_child_index(const ContainerID& child) const override;
  void encode_value(std::vector<std::uint8_t>& out) const override;
  void encode_state(std::vector<std::uint8_t>& out) const override;

 private:
  void add_child(const ContainerID& child, std::string_view key);
  void remove_child(const ContainerID& child);
  // Applies the diff; builds the event only when `event` is given.
  void apply(const MapDelta& diff, DiffMode mode, StateContext& ctx, MapEventDelta* event);

  bool big_form_ = false;
  std::vector<std::pair<std::string, MapValue>> small_;
  std::map<std::string, MapValue, std::less<>> big_;
  bool big_children_ = false;
  std::vector<std::pair<ContainerID, std::string>> small_children_;
  std::unordered_map<ContainerID, std::string> big_children_map_;
  std::size_t present_ = 0;
};

// The value part of a map record (count, then key and portable value per entry).
VimoResult<VimoValue> decode_map_value(std::span<const std::uint8_t>& in);
// The state part: the LEB128 count and the keys (portable strings) whose value was deleted; the
// peer table; then per key, present and deleted alike in ascending key bytes, the LEB128 peer
// index and lamport of the write that holds it.
VimoResult<std::unique_ptr<MapState>> decode_map_state(ContainerIdx idx, const VimoValue& value,
                                                       std::span<const std::uint8_t> state);

}  // namespace vimo
