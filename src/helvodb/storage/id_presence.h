#pragma once
// The ids of one id map as bits over the range they fill, kept beside the map by every call that
// changes it, so that "is this id stored?" for a million ids at once is a subtraction and a bit
// test each, from the first cache levels, without listing or probing the map. A map whose ids
// spread wider than 64 of range per id (plus 4,096) keeps no bits ("wide"): the bits would
// outgrow the map. A wide map is looked at again each time it doubles, and whenever it is
// rebuilt or emptied.
//
// The bits are over `id >> shift`: a shard that holds only ids with the same low bits keeps them
// as densely as a map of all ids would.
//
// Not synchronised: the owner changes and reads it under the same lock as its map.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace helvodb {

class IdPresence {
 public:
  explicit IdPresence(unsigned shift = 0) : shift_(shift) {}

  // Whether the bits are kept (and contains() answers).
  bool dense() const { return !wide_; }
  // Whether `id` is among the map's ids; only meaningful while dense().
  bool contains(std::uint64_t id) const {
    const std::uint64_t at = (id >> shift_) - base_;  // wraps past the end below the base
    return at / 64 < words_.size() && (words_[at / 64] >> (at % 64) & 1) != 0;
  }
  // Whether no id is held as a bit (an empty map, or a wide one).
  bool holds_none() const { return words_.empty(); }
  // The smallest and the largest id the bits can hold, while !holds_none().
  std::uint64_t low_id() const { return base_ << shift_; }
  std::uint64_t high_id() const {
    const std::uint64_t last = base_ + (std::uint64_t{words_.size()} * 64 - 1);
    return (last << shift_) | ((std::uint64_t{1} << shift_) - 1);
  }

  // After `map` gained `id` (or set it again).
  template <class Map>
  void added(std::uint64_t id, const Map& map) {
    if (wide_) {
      if (map.size() >= 2 * wide_at_) rebuild(map);
      return;
    }
    if (!place(id >> shift_, map.size())) {
      wide_ = true;
      wide_at_ = std::max<std::size_t>(map.size(), 1);
      words_ = {};
      base_ = 0;
    }
  }
  // After `map` lost `id`.
  template <class Map>
  void removed(std::uint64_t id, const Map& map) {
    if (map.empty()) {
      clear();
      return;
    }
    if (wide_) return;
    const std::uint64_t at = (id >> shift_) - base_;
    if (at / 64 < words_.size()) words_[at / 64] &= ~(std::uint64_t{1} << (at % 64));
  }
  // From the map's ids alone (after it was replaced or rebuilt).
  template <class Map>
  void rebuild(const Map& map) {
    clear();
    if (map.empty()) return;
    std::uint64_t low = UINT64_MAX, high = 0;
    for (const auto& entry : map) {
      low = std::min(low, entry.key >> shift_);
      high = std::max(high, entry.key >> shift_);
    }
    low &= ~std::uint64_t{63};
    if ((high - low) / 64 + 1 > limit_words(map.size())) {
      wide_ = true;
      wide_at_ = map.size();
      return;
    }
    base_ = low;
    words_.assign(static_cast<std::size_t>((high - low) / 64 + 1), 0);
    for (const auto& entry : map) set(entry.key >> shift_);
  }
  void clear() {
    wide_ = false;
    wide_at_ = 0;
    base_ = 0;
    words_ = {};
  }

 private:
  // The most words `count` ids may take.
  static std::uint64_t limit_words(std::size_t count) { return std::uint64_t{count} + 64; }
  void set(std::uint64_t key) {
    const std::uint64_t at = key - base_;
    words_[at / 64] |= std::uint64_t{1} << (at % 64);
  }
  // Sets `key`'s bit, growing the range when it lies outside; false when the range would grow
  // past the limit for `count` ids.
  bool place(std::uint64_t key, std::size_t count) {
    const std::uint64_t limit = limit_words(count);
    if (words_.empty()) {
      base_ = key & ~std::uint64_t{63};
      words_.assign(1, 0);
    } else if (key < base_) {
      // Grown downwards by at least the words held, so that ids arriving in falling order
      // move the words only as often as a vector growing at its end does.
      const std::uint64_t needed = (base_ - (key & ~std::uint64_t{63})) / 64;
      if (needed + words_.size() > limit) return false;
      std::uint64_t grow = std::max<std::uint64_t>(needed, words_.size());
      grow = std::min({grow, limit - words_.size(), base_ / 64});
      words_.insert(words_.begin(), static_cast<std::size_t>(grow), 0);
      base_ -= grow * 64;
    } else if ((key - base_) / 64 >= words_.size()) {
      const std::uint64_t needed = (key - base_) / 64 + 1;
      if (needed > limit) return false;
      words_.resize(static_cast<std::size_t>(needed), 0);
    }
    set(key);
    return true;
  }

  unsigned shift_;
  bool wide_ = false;
  std::size_t wide_at_ = 0;  // the map's size when it went wide
  std::uint64_t base_ = 0;   // the key of bit 0, a multiple of 64
  std::vector<std::uint64_t> words_;
  friend class IdMarks;
};

// The ids of a request that a map holds, each once, as bits over the range of the map's own (for
// a removal that walks the map once instead of taking each id out of it).
class IdMarks {
 public:
  // Nothing when `bits` keep no ids.
  static std::optional<IdMarks> of(const IdPresence& bits, std::span<const std::uint64_t> ids) {
    if (!bits.dense() || bits.holds_none()) return std::nullopt;
    IdMarks out;
    out.shift_ = bits.shift_;
    out.base_ = bits.base_;
    out.words_.resize(bits.words_.size());
    for (std::uint64_t id : ids) {
      if (!bits.contains(id)) continue;
      const std::uint64_t at = (id >> out.shift_) - out.base_;
      std::uint64_t& word = out.words_[at / 64];
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      if ((word & bit) != 0) continue;
      word |= bit;
      out.low_bits_ = id & ((std::uint64_t{1} << out.shift_) - 1);
      ++out.count_;
    }
    return out;
  }
  // Only for ids of the map (whose low bits below the shift all agree).
  bool holds(std::uint64_t id) const {
    const std::uint64_t at = (id >> shift_) - base_;
    return at / 64 < words_.size() && (words_[at / 64] >> (at % 64) & 1) != 0;
  }
  std::size_t count() const { return count_; }
  // The marked ids, ascending.
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    out.reserve(count_);
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t key =
            base_ + w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        out.push_back(key << shift_ | low_bits_);
      }
    }
    return out;
  }

 private:
  unsigned shift_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t low_bits_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace helvodb
