#include "base/uuid.h"

#include <chrono>
#include <mutex>

#include "base/hex.h"
#include "base/random.h"
#include "base/reproducible_run.h"

namespace tavlo {
namespace {

constexpr std::uint64_t kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

// The process-wide generator state. The counter is seeded randomly at each new millisecond with
// its top bit clear, leaving at least 2^41 increments before it would overflow into the next
// millisecond.
struct TimeUuidState {
  std::mutex mutex;
  std::uint64_t last_ms = 0;  // Unix ms of the newest UUID made (may run ahead of the clock)
  std::uint64_t counter = 0;  // 42-bit counter of that millisecond
};

TimeUuidState& time_uuid_state() {
  static TimeUuidState state;
  return state;
}

std::uint64_t random_counter_seed() {
  std::array<std::uint8_t, 8> r{};
  fill_random_bytes(r);
  std::uint64_t v = 0;
  for (auto b : r) v = (v << 8) | b;
  return v & (kCounterMax >> 1);
}

// Reads 32 hex digits, skipping hyphens at the four group boundaries when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_digit_value(text[pos]);
    const int lo = hex_digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return out;
}

// The time and counter fields of a version 7 UUID (its last four bytes left zero). Counter bits
// 41..30 fill the 12 bits after the version, bits 29..24 the 6 bits after the variant, bits 23..0
// the next three bytes.
Uuid time_uuid_of(std::uint64_t ms, std::uint64_t counter) {
  Uuid out;
  for (int i = 0; i < 6; ++i) out.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  out.bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  out.bytes[7] = static_cast<std::uint8_t>(counter >> 30);
  out.bytes[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  out.bytes[9] = static_cast<std::uint8_t>(counter >> 16);
  out.bytes[10] = static_cast<std::uint8_t>(counter >> 8);
  out.bytes[11] = static_cast<std::uint8_t>(counter);
  return out;
}

// Under a reproducible run: the run's time, its counter and bits mixed from both (SplitMix64's
// finaliser), the same on every run that set the same time.
Uuid reproducible_time_uuid(std::int64_t now_ms) {
  const std::uint64_t ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  const std::uint64_t counter = next_reproducible_uuid_counter() & kCounterMax;
  std::uint64_t z = ms * 0x9E3779B97F4A7C15ULL + counter;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  Uuid out = time_uuid_of(ms, counter);
  for (int i = 0; i < 4; ++i) out.bytes[12 + i] = static_cast<std::uint8_t>(z >> (8 * i));
  return out;
}

}  // namespace

std::string Uuid::to_text() const {
  const std::string hex = to_hex(bytes);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string Uuid::to_simple_text() const { return to_hex(bytes); }

std::uint64_t Uuid::unix_ms() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes[i];
  return ms;
}

Uuid new_time_uuid() {
  if (const std::optional<ReproducibleRun> run = reproducible_run()) {
    return reproducible_time_uuid(run->now_ms);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::uint64_t clock_ms = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);

  std::uint64_t ms = 0;
  std::uint64_t counter = 0;
  {
    auto& state = time_uuid_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (clock_ms > state.last_ms) {
      state.last_ms = clock_ms;
      state.counter = random_counter_seed();
    } else if (state.counter < kCounterMax) {
      // Same millisecond, or the clock stepped back: keep the newest time and count on.
      ++state.counter;
    } else {
      ++state.last_ms;  // counter exhausted: borrow the next millisecond
      state.counter = random_counter_seed();
    }
    ms = state.last_ms;
    counter = state.counter;
  }

  Uuid out = time_uuid_of(ms, counter);
  // The last four bytes are random.
  fill_random_bytes(std::span<std::uint8_t>(out.bytes).subspan(12));
  return out;
}

std::string new_time_uuid_text() { return new_time_uuid().to_text(); }

std::optional<Uuid> parse_uuid_text(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

bool is_lower_hyphenated_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tavlo
