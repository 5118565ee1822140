#pragma once
// A generational arena: values live in slots of one vector and are named by an ArenaIndex, the
// slot's number together with the generation the slot had when the value was put there. Removing
// a value bumps the slot's generation, so every index handed out for it is refused from then on,
// even after the slot holds a new value. Looking up a refused index answers nothing; it never
// reads another value or freed memory.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace vimo {

struct ArenaIndex {
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t slot = kNoSlot;
  // Generations start at 1, so a default index is refused by every arena.
  std::uint32_t generation = 0;

  friend bool operator==(const ArenaIndex&, const ArenaIndex&) = default;
  friend auto operator<=>(const ArenaIndex&, const ArenaIndex&) = default;
};

template <class T>
class GenArena {
 public:
  GenArena() = default;
  GenArena(const GenArena&) = default;
  GenArena& operator=(const GenArena&) = default;
  // A moved-from arena is empty and usable again.
  GenArena(GenArena&& other) noexcept
      : slots_(std::exchange(other.slots_, {})),
        free_head_(std::exchange(other.free_head_, ArenaIndex::kNoSlot)),
        live_(std::exchange(other.live_, 0)) {}
  GenArena& operator=(GenArena&& other) noexcept {
    slots_ = std::exchange(other.slots_, {});
    free_head_ = std::exchange(other.free_head_, ArenaIndex::kNoSlot);
    live_ = std::exchange(other.live_, 0);
    return *this;
  }

  ArenaIndex insert(T value) { return emplace(std::move(value)); }

  // insert() of the value made from `args` where it is stored.
  template <class... Args>
  ArenaIndex emplace(Args&&... args) {
    std::uint32_t slot;
    if (free_head_ != ArenaIndex::kNoSlot) {
      slot = free_head_;
      free_head_ = slots_[slot].next_free;
    } else {
      slot = static_cast<std::uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.value.emplace(std::forward<Args>(args)...);
    s.next_free = ArenaIndex::kNoSlot;
    ++live_;
    return ArenaIndex{slot, s.generation};
  }

  // Room for `more` values beyond the live ones without moving the slots (free slots count).
  void reserve(std::size_t more) {
    const std::size_t free = slots_.size() - live_;
    if (more > free) slots_.reserve(slots_.size() + (more - free));
  }

  // The value, taken out of the arena; nothing when the index is stale.
  std::optional<T> remove(ArenaIndex index) {
    if (!contains(index)) return std::nullopt;
    std::optional<T> out = std::move(slots_[index.slot].value);
    release(index.slot);
    return out;
  }

  bool contains(ArenaIndex index) const {
    return index.slot < slots_.size() && slots_[index.slot].generation == index.generation &&
           slots_[index.slot].value.has_value();
  }

  T* get(ArenaIndex index) { return contains(index) ? &*slots_[index.slot].value : nullptr; }
  const T* get(ArenaIndex index) const {
    return contains(index) ? &*slots_[index.slot].value : nullptr;
  }

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Removes every value; all indexes handed out so far become stale.
  void clear() {
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].value) release(slot);
    }
  }

  // Access by slot number for owners that track which slots are live themselves (a tree keeps
  // slot numbers in its nodes and checks generations only where handles come in from outside).
  T& at_slot(std::uint32_t slot) { return *slots_[slot].value; }
  const T& at_slot(std::uint32_t slot) const { return *slots_[slot].value; }
  bool slot_live(std::uint32_t slot) const {
    return slot < slots_.size() && slots_[slot].value.has_value();
  }
  ArenaIndex index_of_slot(std::uint32_t slot) const {
    return ArenaIndex{slot, slots_[slot].generation};
  }
  T take_slot(std::uint32_t slot) {
    T out = std::move(*slots_[slot].value);
    release(slot);
    return out;
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::uint32_t generation = 1;
    std::uint32_t next_free = ArenaIndex::kNoSlot;
  };

  void release(std::uint32_t slot) {
    Slot& s = slots_[slot];
    s.value.reset();
    --live_;
    // A slot whose generation would wrap is retired for good: reusing it could make a very old
    // index valid again.
    if (s.generation == std::numeric_limits<std::uint32_t>::max()) return;
    ++s.generation;
    s.next_free = free_head_;
    free_head_ = slot;
  }

  std::vector<Slot> slots_;
  std::uint32_t free_head_ = ArenaIndex::kNoSlot;
  std::size_t live_ = 0;
};

}  // namespace vimo
