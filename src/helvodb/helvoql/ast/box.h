#pragma once
// An owned, never-null, deep-copied value on the heap: the link of the query tree's recursive
// nodes (a condition under AND, a subquery inside a value, the statement under EXPLAIN). Copies
// copy the pointee and equality compares pointees, so trees behave as plain values.

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace helvodb::helvoql {

template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: a box is its value
  // Anything the boxed type is built from (a condition's alternative, say).
  template <class U>
  requires(!std::same_as<std::remove_cvref_t<U>, Box> && !std::same_as<std::remove_cvref_t<U>, T> &&
           std::constructible_from<T, U&&>) Box(U&& value)
      : p_(std::make_unique<T>(std::forward<U>(value))) {}  // NOLINT: implicit
  Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
  // A moved-from box is empty and may only be assigned to or destroyed.
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = std::make_unique<T>(*other.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& get() { return *p_; }
  const T& get() const { return *p_; }

  friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace helvodb::helvoql
