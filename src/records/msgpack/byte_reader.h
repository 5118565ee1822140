#pragma once
// Forward-only, bounds-checked reading of big-endian fields from a byte span. Every read that
// would pass the end of the span fails and leaves the position unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tavlo::records::msgpack {

class BigEndianReader {
 public:
  explicit BigEndianReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::optional<std::uint8_t> peek() const {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_];
  }

  // An unsigned number of `width` bytes (1 to 8).
  std::optional<std::uint64_t> read_uint(std::size_t width) {
    if (width > remaining()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += width;
    return v;
  }

  // The next `n` bytes, a view into the input.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  bool skip(std::size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;  // bytes consumed from the start of bytes_
};

}  // namespace tavlo::records::msgpack
