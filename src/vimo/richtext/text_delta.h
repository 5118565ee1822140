#pragma once
// The delta of a text with style attributes: values are text (an owned string or a slice of a
// shared text arena), positions count Unicode scalar values, and attributes map style keys to
// values, a later entry replacing an earlier one of the same key (a null value included).

#include <cstddef>
#include <map>
#include <string>

#include "vimo/core/string_slice.h"
#include "vimo/core/value.h"
#include "vimo/richtext/delta_rope.h"

namespace vimo {

using TextMeta = std::map<std::string, VimoValue>;

struct TextDeltaTraits {
  using Value = StringSlice;
  using Attr = TextMeta;

  // Room for typing to join an inserted value without reallocating.
  static constexpr std::size_t kEmptyCapacity = 32;

  static std::size_t value_len(const StringSlice& v) { return v.len_unicode(); }
  static StringSlice empty_value() {
    StringSlice v{std::string()};
    v.reserve(kEmptyCapacity);
    return v;
  }
  static StringSlice split_value(StringSlice& v, std::size_t at) { return v.split_at_unicode(at); }
  // Owned text joins within the left one's capacity; arena slices when contiguous in one storage.
  static bool can_join(const StringSlice& left, const StringSlice& right) {
    if (left.as_owned() != nullptr && right.as_owned() != nullptr) {
      return left.len_bytes() + right.len_bytes() <= left.capacity();
    }
    const ArenaSlice* l = left.as_arena();
    const ArenaSlice* r = right.as_arena();
    return l != nullptr && r != nullptr && l->can_join(*r);
  }
  static void join(StringSlice& left, StringSlice&& right) {
    if (left.as_owned() != nullptr) {
      (void)left.try_insert(left.len_unicode(), std::move(right));
      return;
    }
    right.merge_left(left);
    left = std::move(right);
  }
  static bool try_insert(StringSlice& v, std::size_t at, const StringSlice& other) {
    return !v.try_insert(at, other).has_value();
  }
  static bool attr_empty(const TextMeta& a) { return a.empty(); }
  static void attr_compose(TextMeta& earlier, const TextMeta& later) {
    for (const auto& [key, value] : later) earlier.insert_or_assign(key, value);
  }
};

using TextDeltaRope = DeltaRope<TextDeltaTraits>;

}  // namespace vimo
