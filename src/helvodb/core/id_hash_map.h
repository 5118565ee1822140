#pragma once
// An open-addressing hash map from 64-bit ids to small values: one probe sequence over one flat
// array instead of a node allocation per entry. The graph's hot paths (a snapshot's row lookup, a
// traversal's visited nodes and parents) and the stores' id indexes use it; a million-entry map
// is one allocation, walked front to back when listed, and a batch removal frees nothing.
//
// Linear probing at most three quarters full, removal by backward shift (no tombstones, so a
// map that loses most of its entries probes as fast as a fresh one). The all-ones id marks an
// empty slot; that id itself, should a caller store it, is kept beside the array. Keys are hashed
// with a fixed integer mixer: the keys are ids, not outside text. Iteration is in slot order, which
// depends on the history of inserts and removals.

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace helvodb {

// The 64-bit finaliser every id hash here ends with: each output bit depends on every input bit.
// Its values decide slots and shards only in memory, never a stored byte.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

template <class V>
class IdHashMap {
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t key = kEmpty;
    V value{};
  };

 public:
  IdHashMap() = default;
  explicit IdHashMap(std::size_t expected) { reserve(expected); }
  IdHashMap(std::initializer_list<std::pair<std::uint64_t, V>> entries) {
    reserve(entries.size());
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
  }

  // Walks the entries in slot order; an entry reads as {key, value} (a structured binding takes
  // it apart as a pair's would).
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = const Slot*;
    using reference = const Slot&;

    const_iterator() = default;
    reference operator*() const { return at_ < map_->slots_.size() ? map_->slots_[at_] : spare(); }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++at_;
      settle();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class IdHashMap;
    const_iterator(const IdHashMap* map, std::size_t at) : map_(map), at_(at) { settle(); }
    // Past empty slots; the place past the array is the all-ones id's when it is held.
    void settle() {
      const std::size_t n = map_->slots_.size();
      while (at_ < n && map_->slots_[at_].key == kEmpty) ++at_;
      if (at_ == n && !map_->spare_) ++at_;
    }
    const Slot& spare() const {
      spare_view_ = Slot{kEmpty, *map_->spare_};
      return spare_view_;
    }
    const IdHashMap* map_ = nullptr;
    std::size_t at_ = 0;
    mutable Slot spare_view_{};
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size() + 1); }

  // Equal entries, whatever their order.
  bool operator==(const IdHashMap& o) const {
    if (size_ != o.size_) return false;
    for (const Slot& s : *this) {
      const V* other = o.find(s.key);
      if (other == nullptr || !(*other == s.value)) return false;
    }
    return true;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots in the array (what the map's memory is sized by).
  std::size_t capacity() const { return slots_.size(); }

  // Room for `n` entries without growing.
  void reserve(std::size_t n) {
    const std::size_t want = capacity_for(n);
    if (want > slots_.size()) rehash(want);
  }

  const V* find(std::uint64_t key) const {
    if (key == kEmpty) return spare_ ? &*spare_ : nullptr;
    if (slotted() == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (s.key == kEmpty) return nullptr;
    }
  }
  V* find(std::uint64_t key) {
    return const_cast<V*>(static_cast<const IdHashMap&>(*this).find(key));
  }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  // Inserts `value` under `key` unless the key is present; answers the entry and whether it
  // was inserted.
  std::pair<V*, bool> try_emplace(std::uint64_t key, V value) {
    if (key == kEmpty) {
      if (spare_) return {&*spare_, false};
      spare_.emplace(std::move(value));
      ++size_;
      return {&*spare_, true};
    }
    if ((slotted() + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = home(key);
    for (; slots_[i].key != kEmpty; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
    }
    slots_[i] = Slot{key, std::move(value)};
    ++size_;
    return {&slots_[i].value, true};
  }

  // Sets the value of `key`, inserting it when absent; true when inserted.
  bool insert_or_assign(std::uint64_t key, V value) {
    auto [at, inserted] = try_emplace(key, value);
    if (!inserted) *at = std::move(value);
    return inserted;
  }

  // Removes `key`; answers its value, or nothing when it was absent.
  std::optional<V> take(std::uint64_t key) {
    if (key == kEmpty) {
      if (!spare_) return std::nullopt;
      std::optional<V> out = std::move(spare_);
      spare_.reset();
      --size_;
      return out;
    }
    if (slotted() == 0) return std::nullopt;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) break;
      if (slots_[i].key == kEmpty) return std::nullopt;
    }
    std::optional<V> out(std::move(slots_[i].value));
    // Later members of the probe run move back over the hole, each one that may: one whose home
    // is not cyclically in (hole, its slot].
    for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
      Slot& s = slots_[j];
      if (s.key == kEmpty) break;
      const std::size_t h = home(s.key);
      if (((j - h) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(s);
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    return out;
  }
  bool erase(std::uint64_t key) { return take(key).has_value(); }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
    spare_.reset();
  }

  // Whether the entries fill under an eighth of a larger than minimal array (after a large
  // removal), and a copy of the map in an array of the size they need.
  bool sparse() const { return slots_.size() > 16 && slotted() * 8 < slots_.size(); }
  IdHashMap fitted() const {
    IdHashMap out(size_);
    for_each([&](std::uint64_t key, const V& value) { out.try_emplace(key, value); });
    return out;
  }

  // f(key, value) for every entry, in slot order.
  template <class F>
  void for_each(F&& f) const {
    for_each_in_slots(0, slots_.size(), f);
    if (spare_) f(kEmpty, *spare_);
  }
  // f(key, value) for the entries in slots [begin, end) of the capacity(), in slot order; the
  // all-ones id, kept beside the slots, is in none of them (find it). Disjoint ranges may be
  // walked at once on several threads.
  template <class F>
  void for_each_in_slots(std::size_t begin, std::size_t end, F&& f) const {
    for (std::size_t i = begin; i < end && i < slots_.size(); ++i) {
      if (slots_[i].key != kEmpty) f(slots_[i].key, slots_[i].value);
    }
  }

  void swap(IdHashMap& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
    spare_.swap(other.spare_);
  }

 private:
  static std::uint64_t mix(std::uint64_t x) { return mix64(x); }
  static std::size_t capacity_for(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 < (n + 1) * 4) want *= 2;
    return want;
  }
  std::size_t home(std::uint64_t key) const { return static_cast<std::size_t>(mix(key)) & mask_; }
  std::size_t slotted() const { return size_ - (spare_ ? 1 : 0); }

  void rehash(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    const std::size_t mask = capacity - 1;
    for (Slot& s : slots_) {
      if (s.key == kEmpty) continue;
      std::size_t j = static_cast<std::size_t>(mix(s.key)) & mask;
      while (slots[j].key != kEmpty) j = (j + 1) & mask;
      slots[j] = std::move(s);
    }
    slots_ = std::move(slots);
    mask_ = mask;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::optional<V> spare_;  // the value of the all-ones id
};

}  // namespace helvodb
