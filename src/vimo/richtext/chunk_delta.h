#pragma once
// The raw text diff while it is being built: a delta rope over rich-text elements (a text chunk
// counts its characters, an anchor 1), so that ops arriving one after the other in causal order
// compose into one diff in entities. Values are one element or nothing; consecutive chunks of
// one peer's typing join.

#include <cstddef>
#include <optional>
#include <utility>

#include "vimo/richtext/delta_rope.h"
#include "vimo/richtext/richtext_container.h"
#include "vimo/richtext/richtext_state.h"

namespace vimo {

struct ChunkDeltaMeta {
  friend bool operator==(const ChunkDeltaMeta&, const ChunkDeltaMeta&) = default;
};

struct ChunkDeltaTraits {
  using Value = std::optional<RichtextElement>;
  using Attr = ChunkDeltaMeta;

  static std::size_t value_len(const Value& v) { return v ? RichtextTraits::len(*v) : 0; }
  static Value empty_value() { return std::nullopt; }
  // An anchor moves whole to the side the cut leaves it on.
  static Value split_value(Value& v, std::size_t at) {
    const std::size_t len = value_len(v);
    if (at >= len) return std::nullopt;
    if (at == 0) return std::exchange(v, std::nullopt);
    return RichtextTraits::split(*v, at);
  }
  static bool can_join(const Value& left, const Value& right) {
    return left && right && RichtextTraits::can_merge(*left, *right);
  }
  static void join(Value& left, Value&& right) { RichtextTraits::merge(*left, std::move(*right)); }
  static bool try_insert(Value&, std::size_t, const Value&) { return false; }
  static bool attr_empty(const ChunkDeltaMeta&) { return true; }
  static void attr_compose(ChunkDeltaMeta&, const ChunkDeltaMeta&) {}
};

using ChunkDeltaRope = DeltaRope<ChunkDeltaTraits>;

// The rope's items as a raw text diff.
inline RichtextRawDiff to_raw_diff(const ChunkDeltaRope& rope) {
  RichtextRawDiff out;
  for (auto& item : rope.items()) {
    if (item.retain) {
      out.items.emplace_back(richtext_diff::Retain{item.len});
    } else {
      out.items.emplace_back(richtext_diff::Replace{std::move(item.value), item.del});
    }
  }
  return out;
}

}  // namespace vimo
