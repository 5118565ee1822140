#pragma once
// The delta of a list or movable list: values are up to eight list elements held inline, so a
// delta needs no allocation per element, and the attribute says whether the elements arrived by
// a move. The element type is the caller's (a value, or a handle on a child container).

#include <array>
#include <cstddef>
#include <utility>

#include "vimo/richtext/delta_rope.h"

namespace vimo {

inline constexpr std::size_t kListDeltaValueCap = 8;

// At most kListDeltaValueCap elements in place; more is an internal fault (every join and
// insertion checks the room first).
template <class E>
class ArrayVec {
 public:
  ArrayVec() = default;
  ArrayVec(std::initializer_list<E> elems) {
    for (const E& e : elems) push_back(e);
  }

  std::size_t size() const { return size_; }
  const E& operator[](std::size_t i) const { return items_[i]; }
  const E* begin() const { return items_.data(); }
  const E* end() const { return items_.data() + size_; }

  void push_back(E e) {
    if (size_ == kListDeltaValueCap) internal_fault("internal error: entered unreachable code");
    items_[size_++] = std::move(e);
  }
  // Keeps [0, at) and answers the rest.
  ArrayVec split(std::size_t at) {
    ArrayVec rest;
    for (std::size_t i = at; i < size_; ++i) rest.push_back(std::move(items_[i]));
    for (std::size_t i = at; i < size_; ++i) items_[i] = E{};
    size_ = at;
    return rest;
  }
  void insert(std::size_t at, const ArrayVec& other) {
    if (size_ + other.size_ > kListDeltaValueCap) {
      internal_fault("internal error: entered unreachable code");
    }
    for (std::size_t i = size_; i-- > at;) items_[i + other.size_] = std::move(items_[i]);
    for (std::size_t i = 0; i < other.size_; ++i) items_[at + i] = other.items_[i];
    size_ += other.size_;
  }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a.items_[i] == b.items_[i])) return false;
    }
    return true;
  }

 private:
  std::array<E, kListDeltaValueCap> items_{};
  std::size_t size_ = 0;
};

struct ListDeltaMeta {
  bool from_move = false;
  friend bool operator==(const ListDeltaMeta&, const ListDeltaMeta&) = default;
};

template <class E>
struct ListDeltaTraits {
  using Value = ArrayVec<E>;
  using Attr = ListDeltaMeta;

  static std::size_t value_len(const Value& v) { return v.size(); }
  static Value empty_value() { return {}; }
  static Value split_value(Value& v, std::size_t at) { return v.split(at); }
  static bool can_join(const Value& left, const Value& right) {
    return left.size() + right.size() <= kListDeltaValueCap;
  }
  static void join(Value& left, Value&& right) { left.insert(left.size(), right); }
  static bool try_insert(Value& v, std::size_t at, const Value& other) {
    if (v.size() + other.size() > kListDeltaValueCap || at > v.size()) return false;
    v.insert(at, other);
    return true;
  }
  static bool attr_empty(const ListDeltaMeta& a) { return !a.from_move; }
  static void attr_compose(ListDeltaMeta& earlier, const ListDeltaMeta& later) {
    earlier.from_move = earlier.from_move || later.from_move;
  }
};

template <class E>
using ListDeltaRope = DeltaRope<ListDeltaTraits<E>>;

}  // namespace vimo
