/*
 * Implements the set on a CRoaring handle that each Bitmap owns, and checks serialized bytes
 * before the library parses them. check_portable_bitmap walks the input once, front to back,
 * through a Cursor: cookie, run flags, container headers, offsets, then the containers.
 * deserialize runs that walk first and calls the library only when it succeeds. Failures of the
 * input come back as a DecodeError, either ended or malformed, while a failed allocation that
 * passes through must becomes std::bad_alloc.
 */
#include "helvodb/storage/bitmap.h"

#include <roaring/roaring.h>

#include <bit>
#include <new>

#include "base/little_endian.h"

namespace helvodb {
namespace {

// The first cookie is compared with all 32 bits, the second with the low 16 only, because the high
// half then carries the container count.
constexpr std::uint32_t kCookieNoRuns = 12346;
constexpr std::uint32_t kCookieRuns = 12347;
constexpr std::size_t kNoOffsetThreshold = 4;
constexpr std::size_t kMaxArrayCardinality = 4096;

std::unexpected<DecodeError> malformed(std::string message) {
  return std::unexpected(DecodeError{DecodeFailure::malformed, std::move(message)});
}
std::unexpected<DecodeError> ended(std::string message) {
  return std::unexpected(DecodeError{DecodeFailure::input_ended, std::move(message)});
}

// The readers do not check bounds themselves, so has must cover the bytes before u16 or u32 is
// called. The subtraction in has cannot wrap as long as pos stays within data.
struct Cursor {
  std::string_view data;
  std::size_t pos = 0;
  bool has(std::size_t n) const { return data.size() - pos >= n; }
  std::uint16_t u16() {
    const std::uint16_t v = tavlo::le::load_u16(data.data() + pos);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = tavlo::le::load_u32(data.data() + pos);
    pos += 4;
    return v;
  }
};

roaring_bitmap_t* must(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

}  // namespace

std::expected<std::size_t, DecodeError> check_portable_bitmap(std::string_view bytes) {
  Cursor c{bytes};
  if (!c.has(4)) return ended("bitmap ended before its cookie");
  const std::uint32_t cookie = c.u32();
  std::size_t size = 0;
  bool has_runs = false;
  std::string_view run_flags;
  if ((cookie & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    // The count is stored less one. A cookie of 0x0002303B has 12347 in its low half and 2 above
    // it, so it announces 3 containers, whose flags take (3 + 7) / 8 = 1 byte.
    size = (cookie >> 16) + 1;
    const std::size_t flag_bytes = (size + 7) / 8;
    if (!c.has(flag_bytes)) return ended("bitmap ended in its run flags");
    run_flags = bytes.substr(c.pos, flag_bytes);
    c.pos += flag_bytes;
  } else if (cookie == kCookieNoRuns) {
    if (!c.has(4)) return ended("bitmap ended before its container count");
    const std::uint32_t n = c.u32();
    // There are only 65536 possible 16-bit keys, so a larger count cannot be valid. Together with
    // the length check below, this bounds the header vector before it is allocated.
    if (n > 65536) return malformed("bitmap has " + std::to_string(n) + " containers");
    size = n;
  } else {
    return malformed("bitmap cookie " + std::to_string(cookie) + " is unknown");
  }
  if (!c.has(size * 4)) return ended("bitmap ended in its container headers");
  std::vector<std::pair<std::uint16_t, std::uint32_t>> headers(size);  // key, cardinality
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint16_t key = c.u16();
    // Cardinality is stored less one, so 0xFFFF means 65536 and an empty container cannot be
    // expressed.
    const std::uint32_t card = static_cast<std::uint32_t>(c.u16()) + 1;
    if (i > 0 && key <= headers[i - 1].first) return malformed("bitmap keys are not increasing");
    headers[i] = {key, card};
  }
  // Offsets are left out only when the run cookie is used and there are fewer than 4 containers.
  // They are stepped over here, since the walk below finds each container from the end of the one
  // before.
  if (!has_runs || size >= kNoOffsetThreshold) {
    if (!c.has(size * 4)) return ended("bitmap ended in its offsets");
    c.pos += size * 4;
  }
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t card = headers[i].second;
    const bool is_run =
        has_runs && (static_cast<std::uint8_t>(run_flags[i / 8]) >> (i % 8) & 1) != 0;
    if (is_run) {
      if (!c.has(2)) return ended("bitmap ended in a run container");
      const std::uint16_t runs = c.u16();
      if (runs == 0) return malformed("bitmap run container has no runs");
      if (!c.has(std::size_t{runs} * 4)) return ended("bitmap ended in a run container");
      std::uint64_t total = 0;
      // Starting at -1 lets the first run begin at 0.
      std::int64_t previous_end = -1;
      for (std::uint16_t r = 0; r < runs; ++r) {
        const std::uint32_t start = c.u16();
        const std::uint32_t length = c.u16();
        // The length is stored less one: start 10 with length 4 covers 10 to 14, which is 5
        // values, and the next run must start at 15 or later. The sum is taken in 32 bits, so
        // passing 0xFFFF is detected, not wrapped.
        if (static_cast<std::int64_t>(start) <= previous_end || start + length > 0xFFFF) {
          return malformed("bitmap runs overlap or are out of order");
        }
        previous_end = start + length;
        total += length + 1;
      }
      if (total != card) return malformed("bitmap run container cardinality differs");
    } else if (card <= kMaxArrayCardinality) {
      if (!c.has(std::size_t{card} * 2)) return ended("bitmap ended in an array container");
      std::int32_t previous = -1;
      for (std::uint32_t k = 0; k < card; ++k) {
        const std::uint16_t v = c.u16();
        if (static_cast<std::int32_t>(v) <= previous)
          return malformed("bitmap array is not sorted");
        previous = v;
      }
    } else {
      if (!c.has(8192)) return ended("bitmap ended in a bitmap container");
      std::uint64_t ones = 0;
      for (std::size_t w = 0; w < 1024; ++w) {
        std::uint64_t word = 0;
        // Assembling the word from single bytes makes the read independent of alignment and of the
        // host's byte order.
        for (int b = 0; b < 8; ++b)
          word |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes[c.pos + w * 8 + b]))
                  << (8 * b);
        ones += static_cast<std::uint64_t>(std::popcount(word));
      }
      if (ones != card) return malformed("bitmap container cardinality differs");
      c.pos += 8192;
    }
  }
  // The length consumed, which may be less than bytes.size().
  return c.pos;
}

Bitmap::Bitmap() : r_(must(roaring_bitmap_create())) {}
Bitmap::~Bitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}
Bitmap::Bitmap(const Bitmap& other) : r_(must(roaring_bitmap_copy(other.r_))) {}
Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    // The copy is made before the old set is freed, so when must throws, this bitmap still holds
    // its former values.
    roaring_bitmap_t* copy = must(roaring_bitmap_copy(other.r_));
    roaring_bitmap_free(r_);
    r_ = copy;
  }
  return *this;
}
Bitmap::Bitmap(Bitmap&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {
  // A moved-from bitmap is empty, not broken.
  other.r_ = roaring_bitmap_create();
}
Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  // The other bitmap receives this one's former set, which lives until that object is assigned to
  // or destroyed. A self-move changes nothing.
  std::swap(r_, other.r_);
  return *this;
}

void Bitmap::add(std::uint32_t value) { roaring_bitmap_add(r_, value); }
void Bitmap::add_many(std::span<const std::uint32_t> values) {
  roaring_bitmap_add_many(r_, values.size(), values.data());
}
void Bitmap::remove(std::uint32_t value) { roaring_bitmap_remove(r_, value); }
bool Bitmap::empty() const { return roaring_bitmap_is_empty(r_); }
void Bitmap::intersect_with(const Bitmap& other) { roaring_bitmap_and_inplace(r_, other.r_); }
void Bitmap::unite_with(const Bitmap& other) { roaring_bitmap_or_inplace(r_, other.r_); }
bool Bitmap::contains(std::uint32_t value) const { return roaring_bitmap_contains(r_, value); }
std::uint64_t Bitmap::cardinality() const { return roaring_bitmap_get_cardinality(r_); }
std::vector<std::uint32_t> Bitmap::values() const {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(cardinality()));
  // An empty vector may have a null data(), so the library is not called for it. Otherwise the
  // values come out in ascending order.
  if (!out.empty()) roaring_bitmap_to_uint32_array(r_, out.data());
  return out;
}
void Bitmap::run_optimize() { roaring_bitmap_run_optimize(r_); }

std::string Bitmap::serialize() const {
  // The size depends on the containers as they are now, so run_optimize has to come before this
  // call for the output to benefit from it.
  std::string out(roaring_bitmap_portable_size_in_bytes(r_), '\0');
  roaring_bitmap_portable_serialize(r_, out.data());
  return out;
}

std::expected<Bitmap, DecodeError> Bitmap::deserialize(std::string_view bytes) {
  auto checked = check_portable_bitmap(bytes);
  if (!checked) return std::unexpected(checked.error());
  roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
  if (r == nullptr) return malformed("bitmap could not be read");
  // The private constructor takes ownership of r, and the destructor frees it.
  return Bitmap(r);
}

// Equality is about the values held: a set compares equal to its copy after run_optimize, though
// the containers may differ.
bool Bitmap::operator==(const Bitmap& other) const { return roaring_bitmap_equals(r_, other.r_); }

}  // namespace helvodb
