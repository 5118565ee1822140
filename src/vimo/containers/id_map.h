#pragma once
// A hash map from IdLp to a small value, open addressing with linear probing and backward-shift
// removal (no tombstones). The movable list keeps a million-entry index from ids to items and
// elements; a node-based map pays an allocation and a cache miss per entry there.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vimo/core/ids.h"

namespace vimo {

template <class V>
class IdMap {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* find(IdLp key) {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.is(key)) return &s.value;
    }
  }
  const V* find(IdLp key) const { return const_cast<IdMap*>(this)->find(key); }
  bool contains(IdLp key) const { return find(key) != nullptr; }

  // Inserts or replaces.
  void set(IdLp key, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key.peer, key.lamport, true, std::move(value)};
        ++size_;
        return;
      }
      if (s.is(key)) {
        s.value = std::move(value);
        return;
      }
    }
  }

  // The value of `key`, inserting `value` first when the key is absent; true when inserted.
  std::pair<V*, bool> try_insert(IdLp key, V value) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    for (std::size_t i = home(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{key.peer, key.lamport, true, std::move(value)};
        ++size_;
        return {&s.value, true};
      }
      if (s.is(key)) return {&s.value, false};
    }
  }

  // Removes the key; answers its value.
  std::optional<V> erase(IdLp key) {
    if (slots_.empty()) return std::nullopt;
    std::size_t i = home(key);
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i].used) return std::nullopt;
      if (slots_[i].is(key)) break;
    }
    std::optional<V> out(std::move(slots_[i].value));
    // Shift later members of the probe run back over the hole.
    for (std::size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      Slot& s = slots_[j];
      if (!s.used) break;
      const std::size_t h = home(s.key());
      // s may fill the hole at i when its home is not in (i, j] (cyclically).
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        slots_[i] = std::move(s);
        i = j;
      }
    }
    slots_[i].used = false;
    --size_;
    return out;
  }

  template <class F>
  void for_each(F&& visit) const {
    for (const Slot& s : slots_) {
      if (s.used) visit(s.key(), s.value);
    }
  }

 private:
  // Laid out to take 24 bytes with an 8-byte value.
  struct Slot {
    PeerID peer = 0;
    Lamport lamport = 0;
    bool used = false;
    V value{};
    IdLp key() const { return {peer, lamport}; }
    bool is(IdLp id) const { return peer == id.peer && lamport == id.lamport; }
  };

  std::size_t mask() const { return slots_.size() - 1; }
  // Runs of 16 consecutive lamports of one peer land side by side (a peer's ops come in lamport
  // order, so inserts and rehashes touch few cache lines); the runs themselves are scattered.
  std::size_t home(IdLp key) const {
    std::uint64_t h = key.peer * 0x9E37'79B9'7F4A'7C15ull ^
                      (std::uint64_t{key.lamport >> 4} * 0xC2B2'AE3D'27D4'EB4Full);
    h ^= h >> 32;
    h *= 0xD6E8'FEB8'6659'FD93ull;
    h ^= h >> 32;
    return (static_cast<std::size_t>(h) + (key.lamport & 15)) & mask();
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    size_ = 0;
    for (Slot& s : old) {
      if (s.used) set(s.key(), std::move(s.value));
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace vimo
