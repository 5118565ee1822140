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
    if (want > keys_.size()) rehash(want);
  }

  const V* find(std::uint64_t key) const {
    if (size_ == 0) return nullptr;
    for (std::size_t i = slot(key);; i = (i + 1) & mask_) {
      if (!used_[i]) return nullptr;
      if (keys_[i] == key) return &values_[i];
    }
  }
  V* find(std::uint64_t key) {
    return const_cast<V*>(static_cast<const IdHashMap&>(*this).find(key));
  }
  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  // Inserts `value` under `key` unless the key is present; answers the entry and whether it
  // was inserted.
  std::pair<V*, bool> try_emplace(std::uint64_t key, V value) {
    if ((size_ + 1) * 2 > keys_.size()) rehash(keys_.empty() ? 16 : keys_.size() * 2);
    std::size_t i = slot(key);
    for (; used_[i]; i = (i + 1) & mask_) {
      if (keys_[i] == key) return {&values_[i], false};
    }
    used_[i] = 1;
    keys_[i] = key;
    values_[i] = std::move(value);
    ++size_;
    return {&values_[i], true};
  }

  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (used_[i]) f(keys_[i], values_[i]);
    }
  }

 private:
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
    std::vector<std::uint64_t> keys(capacity);
    std::vector<V> values(capacity);
    std::vector<std::uint8_t> used(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!used_[i]) continue;
      std::size_t j = static_cast<std::size_t>(mix(keys_[i])) & mask;
      while (used[j]) j = (j + 1) & mask;
      used[j] = 1;
      keys[j] = keys_[i];
      values[j] = std::move(values_[i]);
    }
    keys_ = std::move(keys);
    values_ = std::move(values);
    used_ = std::move(used);
    mask_ = mask;
  }

  std::vector<std::uint64_t> keys_;
  std::vector<V> values_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace helvodb
