#pragma once
// A compressed set of 32-bit unsigned integers (CRoaring), with the portable serialization that
// the property and range index files store. Reading checks the bytes itself first (cookie,
// container count, increasing keys, lengths, sorted arrays, runs), so the library only ever sees
// well-formed input.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/core/compact_codec.h"

struct roaring_bitmap_s;

namespace helvodb {

class Bitmap {
 public:
  Bitmap();
  ~Bitmap();
  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;

  void add(std::uint32_t value);
  // Adds every value; fastest for ascending values.
  void add_many(std::span<const std::uint32_t> values);
  void remove(std::uint32_t value);
  bool empty() const;
  // Keeps only the values `other` holds too.
  void intersect_with(const Bitmap& other);
  // Adds every value `other` holds.
  void unite_with(const Bitmap& other);
  bool contains(std::uint32_t value) const;
  std::uint64_t cardinality() const;
  std::vector<std::uint32_t> values() const;
  // Turns runs of values into run containers where they are smaller.
  void run_optimize();

  // The portable serialization (cookie 12346, or 12347 when run containers are held).
  std::string serialize() const;
  // Checks `bytes` completely, then builds the set; bytes after the last container are ignored.
  static std::expected<Bitmap, DecodeError> deserialize(std::string_view bytes);

  bool operator==(const Bitmap& other) const;

 private:
  explicit Bitmap(roaring_bitmap_s* r) : r_(r) {}
  roaring_bitmap_s* r_;
};

// The checks of deserialize, alone: answers the serialized length or the failure.
std::expected<std::size_t, DecodeError> check_portable_bitmap(std::string_view bytes);

}  // namespace helvodb
