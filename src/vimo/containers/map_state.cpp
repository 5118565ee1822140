/*
 * Stores map entries together with a child index and a count of present values, and turns them
 * into events, plain values and bytes and back. Local ops, diffs and decoding all write through
 * set_entry, which overwrites without comparing; writes are compared in apply, and there for
 * import modes only. A deletion stays as an entry with an absent value, whereas remove_entry, used
 * for checkout diffs, takes the key out altogether. Entries are visited in ascending key bytes in
 * both storage forms, and the state encoding leans on that order, because its peer and lamport
 * records carry no key.
 */
#include "vimo/containers/map_state.h"

#include <algorithm>

#include "vimo/containers/list_delta.h"
#include "vimo/core/fault.h"
#include "vimo/core/mergeable.h"
#include "vimo/core/value_forms.h"
#include "vimo/encoding/encoding_arenas.h"
#include "vimo/encoding/scalar_codec.h"

namespace vimo {

namespace {

const ContainerID* container_of(const MapValue& value) {
  return value.value ? value.value->as_container() : nullptr;
}

// Finds the first entry whose key is not below `key`, which is also where an insertion keeps the
// array sorted. With a and c stored, b answers the position of c, so callers still have to compare
// the key.
auto small_find(std::vector<std::pair<std::string, MapValue>>& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& entry, std::string_view k) { return entry.first < k; });
}

const MapDelta& map_diff(const StateDiff& diff) {
  const auto* map = std::get_if<MapDelta>(&diff);
  if (!map) internal_fault("internal error: entered unreachable code");
  return *map;
}

}  // namespace

void MapState::add_child(const ContainerID& child, std::string_view key) {
  if (big_children_) {
    big_children_map_[child] = std::string(key);
    return;
  }
  // The scan has to come before the append: otherwise a known child would get a second pair, and
  // lookups would keep finding the old key first.
  for (auto& [id, k] : small_children_) {
    if (id == child) {
      k = std::string(key);
      return;
    }
  }
  if (small_children_.size() < kInlineEntries) {
    small_children_.emplace_back(child, std::string(key));
    return;
  }
  for (auto& [id, k] : small_children_) big_children_map_.emplace(id, std::move(k));
  small_children_.clear();
  big_children_ = true;
  big_children_map_[child] = std::string(key);
}

void MapState::remove_child(const ContainerID& child) {
  if (!big_children_) {
    std::erase_if(small_children_, [&](const auto& pair) { return pair.first == child; });
    return;
  }
  big_children_map_.erase(child);
  // Five pairs less one fit the array again. They arrive in hash order, which does not matter, as
  // the array is scanned and not searched by order.
  if (big_children_map_.size() <= kInlineEntries) {
    for (auto& [id, k] : big_children_map_) small_children_.emplace_back(id, std::move(k));
    big_children_map_.clear();
    big_children_ = false;
  }
}

// Answers nullopt only if the key had no entry at all; a deleted key answers an entry whose value
// is absent. Storing an absent value keeps the key, so the tree never turns back into an array
// here, only in remove_entry.
std::optional<MapValue> MapState::set_entry(std::string_view key, MapValue value) {
  const ContainerID* new_child = container_of(value);
  if (new_child) add_child(*new_child, key);
  const bool present = value.value.has_value();
  std::optional<MapValue> old;
  if (!big_form_) {
    auto at = small_find(small_, key);
    if (at != small_.end() && at->first == key) {
      old = std::exchange(at->second, std::move(value));
    } else if (small_.size() < kInlineEntries) {
      small_.emplace(at, std::string(key), std::move(value));
    } else {
      // Only a new key forces the move: with a, b, c and d stored, overwriting d stays in the
      // array, while adding e builds a tree of five entries.
      for (auto& [k, v] : small_) big_.emplace(std::move(k), std::move(v));
      small_.clear();
      big_form_ = true;
      big_.emplace(std::string(key), std::move(value));
    }
  } else {
    auto at = big_.find(key);
    if (at != big_.end()) {
      old = std::exchange(at->second, std::move(value));
    } else {
      big_.emplace(std::string(key), std::move(value));
    }
  }
  if (old) {
    const ContainerID* old_child = container_of(*old);
    // The same child set again keeps its pair: it is still held under this key.
    if (old_child && !(new_child && *new_child == *old_child)) remove_child(*old_child);
  }
  // present_ counts values, not keys. Deleting a present value lowers it and reviving a deleted
  // key raises it; deleting a key that was never set adds an entry but leaves the count alone.
  const bool was_present = old && old->value.has_value();
  if (present && !was_present) ++present_;
  if (!present && was_present) --present_;
  return old;
}

std::optional<MapValue> MapState::remove_entry(std::string_view key) {
  std::optional<MapValue> old;
  if (!big_form_) {
    auto at = small_find(small_, key);
    if (at == small_.end() || at->first != key) return std::nullopt;
    old = std::move(at->second);
    small_.erase(at);
  } else {
    auto at = big_.find(key);
    if (at == big_.end()) return std::nullopt;
    old = std::move(at->second);
    big_.erase(at);
    // The tree is walked in ascending key order, so plain appends give a sorted array. small_ is
    // empty at this point, since set_entry cleared it when the tree form began.
    if (big_.size() <= kInlineEntries) {
      for (auto& [k, v] : big_) small_.emplace_back(k, std::move(v));
      big_.clear();
      big_form_ = false;
    }
  }
  if (old->value) {
    --present_;
    if (const ContainerID* child = container_of(*old)) remove_child(*child);
  }
  return old;
}

// Null means that the key has no entry; a deleted key answers an entry with an absent value. The
// pointer leads into the container's own storage, so a later set_entry or remove_entry can leave
// it dangling.
const MapValue* MapState::get(std::string_view key) const {
  if (!big_form_) {
    auto at =
        std::lower_bound(small_.begin(), small_.end(), key,
                         [](const auto& entry, std::string_view k) { return entry.first < k; });
    return at != small_.end() && at->first == key ? &at->second : nullptr;
  }
  auto at = big_.find(key);
  return at != big_.end() ? &at->second : nullptr;
}

std::unique_ptr<ContainerState> MapState::clone() const {
  auto copy = std::make_unique<MapState>(idx());
  copy->big_form_ = big_form_;
  copy->small_ = small_;
  copy->big_ = big_;
  copy->big_children_ = big_children_;
  copy->small_children_ = small_children_;
  copy->big_children_map_ = big_children_map_;
  copy->present_ = present_;
  return copy;
}

// Stores the write without comparing it with the stored one and answers the child it pushed out,
// at most one. The answer is empty if the key was new or deleted, held no child, or is set to the
// same child again.
VimoResult<std::vector<ContainerID>> MapState::apply_local_op(const Op& op, IdFull id,
                                                              StateContext& ctx) {
  const auto* set = std::get_if<MapSet>(&op.content.v);
  if (!set) internal_fault("internal error: entered unreachable code");
  std::vector<ContainerID> replaced;
  auto old = set_entry(set->key.as_str(), MapValue{set->value, id.lamport, id.peer});
  if (!old || !old->value) return replaced;
  // A mergeable child sits in its entry as a placeholder, which names the child as surely as a
  // container value does.
  std::optional<ContainerID> own;
  const auto child_of = [&](const VimoValue& value) -> std::optional<ContainerID> {
    if (const ContainerID* child = value.as_container()) return *child;
    if (value.as_binary() == nullptr) return std::nullopt;
    if (!own) own = ctx.arena.idx_to_id(idx());
    if (!own || own->container_type() != ContainerType::map()) return std::nullopt;
    const auto type = check_mergeable_placeholder(*own, set->key.as_str(), value);
    if (!type) return std::nullopt;
    // The child's id follows from the parent's id, the key and the type, so equal placeholders
    // under this key name the same child and count as no replacement.
    return new_mergeable_child(*own, set->key.as_str(), *type);
  };
  const std::optional<ContainerID> old_child = child_of(*old->value);
  if (!old_child) return replaced;
  const std::optional<ContainerID> new_child =
      set->value ? child_of(*set->value) : std::optional<ContainerID>();
  if (!(new_child && *new_child == *old_child)) replaced.push_back(*old_child);
  return replaced;
}

VimoResult<void> MapState::check_diff(const StateDiff& diff, StateContext&) const {
  map_diff(diff);
  return {};
}

void MapState::apply(const MapDelta& diff, DiffMode mode, StateContext& ctx, MapEventDelta* event) {
  std::optional<ContainerID> own;
  if (event) own = ctx.arena.idx_to_id(idx());
  for (const auto& [key, update] : diff.updates) {
    // An empty update takes the key out entirely. It differs from an update whose value is absent:
    // that one is a deleting write, and its lamport and peer stay stored for later comparisons.
    if (!update) {
      if (mode != DiffMode::checkout) internal_fault("assertion failed: mode == Checkout");
      auto removed = remove_entry(key);
      if (event) {
        event->updated[key] =
            MapEventEntry{std::nullopt, removed ? removed->lamp : 0, removed ? removed->peer : 0};
      }
      continue;
    }
    // An older write is dropped and leaves no trace in the event. Stored deletions take part too:
    // if the key was deleted at lamport 7, an imported value written at lamport 5 does not bring
    // it back. The very same write is not less than itself and is stored again.
    if (is_import_mode(mode)) {
      if (const MapValue* stored = get(key);
          stored && lamport_peer_less(update->lamp, update->peer, stored->lamp, stored->peer)) {
        continue;
      }
    }
    set_entry(key, *update);
    if (!event) continue;
    MapEventEntry entry{std::nullopt, update->lamp, update->peer};
    if (update->value) {
      VimoValue value = *update->value;
      if (own) value = resolve_mergeable_value(*own, key, std::move(value));
      entry.value = to_event_value(ctx.arena, std::move(value));
    }
    event->updated[key] = std::move(entry);
  }
}

VimoResult<void> MapState::apply_diff(const StateDiff& diff, DiffMode mode, StateContext& ctx) {
  apply(map_diff(diff), mode, ctx, nullptr);
  return {};
}

VimoResult<EventDiff> MapState::apply_diff_and_convert(const StateDiff& diff, DiffMode mode,
                                                       StateContext& ctx) {
  MapEventDelta event;
  apply(map_diff(diff), mode, ctx, &event);
  return EventDiff{std::move(event)};
}

// Deleted keys are listed as well, without a value but with the lamport and peer of the deleting
// write, so the event holds entry_count() keys and not size().
EventDiff MapState::to_diff(StateContext& ctx) const {
  MapEventDelta event;
  const std::optional<ContainerID> own = ctx.arena.idx_to_id(idx());
  for_each([&](std::string_view key, const MapValue& value) {
    MapEventEntry entry{std::nullopt, value.lamp, value.peer};
    if (value.value) {
      VimoValue v = *value.value;
      if (own) v = resolve_mergeable_value(*own, key, std::move(v));
      entry.value = to_event_value(ctx.arena, std::move(v));
    }
    event.updated.emplace(std::string(key), std::move(entry));
  });
  return event;
}

// Leaves deleted keys out and hands values on as stored: unlike to_diff, it resolves no mergeable
// placeholder.
VimoValue MapState::get_value() const {
  VimoMap out;
  out.reserve(present_);
  for_each([&](std::string_view key, const MapValue& value) {
    if (value.value) out.emplace(std::string(key), *value.value);
  });
  return VimoValue::map(std::move(out));
}

std::optional<ChildIndex> MapState::get_child_index(const ContainerID& child) const {
  if (big_children_) {
    auto at = big_children_map_.find(child);
    if (at == big_children_map_.end()) return std::nullopt;
    return ChildIndex{InternalString(at->second)};
  }
  for (const auto& [id, key] : small_children_) {
    if (id == child) return ChildIndex{InternalString(key)};
  }
  return std::nullopt;
}

void MapState::encode_value(std::vector<std::uint8_t>& out) const {
  write_uleb128(out, std::uint64_t{present_});
  for_each([&](std::string_view key, const MapValue& value) {
    if (!value.value) return;
    write_portable_string(out, key);
    write_portable_value(out, *value.value);
  });
}

// Take a written by peer 7 at lamport 3, b deleted by peer 9 at lamport 5, and c written by peer 7
// at lamport 6. The output is the count 1, the key b, the peers 7 and 9 in order of first
// appearance, then the pairs (0, 3), (1, 5) and (0, 6).
void MapState::encode_state(std::vector<std::uint8_t>& out) const {
  write_uleb128(out, std::uint64_t{entry_count() - present_});
  for_each([&](std::string_view key, const MapValue& value) {
    if (!value.value) write_portable_string(out, key);
  });
  std::vector<PeerID> peers;
  std::unordered_map<PeerID, std::size_t> peer_index;
  for_each([&](std::string_view, const MapValue& value) {
    if (peer_index.emplace(value.peer, peers.size()).second) peers.push_back(value.peer);
  });
  write_peer_table(out, peers);
  for_each([&](std::string_view, const MapValue& value) {
    write_uleb128(out, std::uint64_t{peer_index[value.peer]});
    write_uleb128(out, std::uint64_t{value.lamp});
  });
}

VimoResult<VimoValue> decode_map_value(std::span<const std::uint8_t>& in) {
  auto map = read_portable_map(in);
  if (!map) return std::unexpected(VimoError::decode("Decode map value failed"));
  return VimoValue::map(std::move(*map));
}

VimoResult<std::unique_ptr<MapState>> decode_map_state(ContainerIdx idx, const VimoValue& value,
                                                       std::span<const std::uint8_t> state) {
  static constexpr std::string_view kContext = "Decode map state failed";
  const VimoMap* values = value.as_map();
  if (!values) internal_fault("internal error: entered unreachable code");
  ByteCursor in(state);
  std::vector<std::string> deleted;
  {
    const auto count = in.read_count();
    if (!count) return std::unexpected(VimoError::decode("Decode map keys_with_none_value failed"));
    deleted.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
      const auto key = in.read_text();
      if (!key) {
        return std::unexpected(VimoError::decode("Decode map keys_with_none_value failed"));
      }
      deleted.emplace_back(*key);
    }
  }
  const auto peers = read_peer_table(in, kContext);
  if (!peers) return std::unexpected(peers.error());
  // (key, deleted) in ascending key bytes; a key in both lists takes a record for each.
  std::vector<std::pair<std::string_view, bool>> keys;
  // Sorting restores the order in which encode_state wrote the records. The views point into
  // `values` and `deleted`, so neither may change from here on.
  keys.reserve(values->size() + deleted.size());
  for (const auto& [key, v] : *values) keys.emplace_back(key, false);
  for (const auto& key : deleted) keys.emplace_back(key, true);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string_view> deleted_sorted(deleted.begin(), deleted.end());
  std::sort(deleted_sorted.begin(), deleted_sorted.end());
  auto state_out = std::make_unique<MapState>(idx);
  const auto invalid_integer = [&] {
    return VimoError::decode(std::string(kContext) + ": invalid integer");
  };
  for (const auto& [key, is_deleted] : keys) {
    const auto peer_index = in.read_uleb64();
    if (!peer_index) return std::unexpected(invalid_integer());
    const auto lamport = in.read_uleb64();
    if (!lamport) return std::unexpected(invalid_integer());
    // The lamport is read as 64 bits and tested before the cast, which would turn 0x1'0000'0000
    // into 0.
    if (*lamport > 0xFFFF'FFFFull) {
      return std::unexpected(VimoError::decode(std::string(kContext) + ": lamport overflow"));
    }
    if (*peer_index >= peers->size()) {
      return std::unexpected(
          VimoError::decode(std::string(kContext) + ": peer index out of range"));
    }
    MapValue entry{std::nullopt, static_cast<Lamport>(*lamport),
                   (*peers)[static_cast<std::size_t>(*peer_index)]};
    // The deleted list wins: a key on it gets an absent value even if `value` holds it too. For
    // the others at() finds the key, since it came from `values`.
    if (!std::binary_search(deleted_sorted.begin(), deleted_sorted.end(), key)) {
      entry.value = values->at(std::string(key));
    }
    state_out->set_entry(key, std::move(entry));
  }
  if (!in.at_end()) return std::unexpected(VimoError::decode(std::string(kContext)));
  return state_out;
}

}  // namespace vimo
