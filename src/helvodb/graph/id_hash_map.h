#pragma once
// An open-addressing hash map from 64-bit ids to small values, for the hot paths of the graph
// (a snapshot's row lookup, a traversal's visited nodes and parents): one probe sequence over
// flat arrays instead of a node allocation per entry. Keys are hashed with a fixed integer mixer:
// the keys are ids, not outside text.

#include <cstdint>
#include <utility>
#include <vector>

namespace helvodb {

template <class V>
class IdHashMap {
 public:
  IdHashMap() = default;
  explicit IdHashMap(std::size_t expected) { reserve(expected); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for `n` entries without growing.
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want / 2 < n + 1) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  const V* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  V* find(std::uint64_t key) {
    return const_cast<V*>(static_cast<const IdHashMap&>(*this).find(key));
  }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  // Inserts `value` under `key` unless the key is present; answers the entry and whether it
  // was inserted.
  std::pair<V*, bool> try_emplace(std::uint64_t key, V value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t i = slot(key);
    for (; slots_[i].used; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return {&slots_[i].value, false};
    }
    slots_[i] = Slot{key, std::move(value), true};
    ++size_;
    return {&slots_[i].value, true};
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    V value{};
    bool used = false;
  };

  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  std::size_t slot(std::uint64_t key) const { return static_cast<std::size_t>(mix(key)) & mask_; }

  void rehash(std::size_t capacity) {
    std::vector<Slot> slots(capacity);
    const std::size_t mask = capacity - 1;
    for (Slot& s : slots_) {
      if (!s.used) continue;
      std::size_t j = static_cast<std::size_t>(mix(s.key)) & mask;
      while (slots[j].used) j = (j + 1) & mask;
      slots[j] = std::move(s);
    }
    slots_ = std::move(slots);
    mask_ = mask;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace helvodb
