#pragma once
// Bytes: an immutable byte buffer shared by reference counting, seen through a window. Keys,
// values, blocks and import bodies are handed around as Bytes, so a slice is a view of the same
// buffer, never a copy.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vimo {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> bytes)
      : buffer_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
        size_(buffer_->size()) {}
  static Bytes copy_of(std::span<const std::uint8_t> bytes) {
    return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static Bytes copy_of(std::string_view text) {
    return Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  const std::uint8_t* data() const { return buffer_ ? buffer_->data() + offset_ : nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  // What keeps the bytes alive, for a view of them that outlives this handle.
  std::shared_ptr<const void> owner() const { return buffer_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // The bytes from `from` to `to` (clamped to the window), sharing this buffer.
  Bytes slice(std::size_t from, std::size_t to) const {
    to = std::min(to, size_);
    from = std::min(from, to);
    Bytes out = *this;
    out.offset_ = offset_ + from;
    out.size_ = to - from;
    return out;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return std::ranges::equal(a.span(), b.span());
  }
  // Bytewise, a prefix first: the order of keys in the stores.
  friend std::strong_ordering operator<=>(const Bytes& a, const Bytes& b) {
    return std::lexicographical_compare_three_way(a.span().begin(), a.span().end(),
                                                  b.span().begin(), b.span().end());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vimo
