/*
 * Turns ids into keys and text, joins and intersects counter spans, and guards the reserved values
 * of the compact ids. Spans may run backwards, so the merge code works from start and direction,
 * while the overlap code first normalises both ranges to lowest and one past highest. can_merge
 * must have accepted a pair before merge is called, as merge checks nothing itself. Outside input
 * gets an empty optional; the library's own bad values raise an internal fault.
 */
#include "vimo/core/ids.h"

#include <cstdlib>

#include "vimo/core/fault.h"

namespace vimo {

std::array<std::uint8_t, 12> ID::to_bytes() const {
  std::array<std::uint8_t, 12> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(peer >> (56 - 8 * i));
  // Shifted as unsigned bits: counter -1 is written as four FF bytes, and from_bytes casts them
  // back to -1.
  const auto c = static_cast<std::uint32_t>(counter);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
  return out;
}

ID ID::from_bytes(const std::array<std::uint8_t, 12>& bytes) {
  ID id;
  for (int i = 0; i < 8; ++i) id.peer = (id.peer << 8) | bytes[i];
  std::uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c = (c << 8) | bytes[8 + i];
  id.counter = static_cast<Counter>(c);
  return id;
}

std::optional<ID> ID::try_from_bytes(std::span<const std::uint8_t> bytes) {
  // Must come before the copy, since the array below has room for exactly 12 bytes.
  if (bytes.size() != 12) return std::nullopt;
  std::array<std::uint8_t, 12> fixed{};
  std::copy(bytes.begin(), bytes.end(), fixed.begin());
  // An array matches the array overload exactly, so this does not call back into the span
  // overload.
  return from_bytes(fixed);
}

ID ID::from_bytes(std::span<const std::uint8_t> bytes) {
  auto id = try_from_bytes(bytes);
  if (!id) {
    internal_fault("Invalid ID bytes. Expected 12 bytes but got " + std::to_string(bytes.size()) +
                   " bytes");
  }
  return *id;
}

std::string ID::to_string() const { return std::to_string(counter) + "@" + std::to_string(peer); }

std::string IdLp::to_string() const {
  return "L" + std::to_string(lamport) + "@" + std::to_string(peer);
}

std::string IdFull::debug_string() const {
  return "IdFull { peer: " + std::to_string(peer) + ", counter: " + std::to_string(counter) +
         ", lamport: " + std::to_string(lamport) + " }";
}

// Clamping depends on direction: 2~8 with x = 10 becomes 8~8, and 8~2 with x = 0 becomes 2~2. A
// span emptied this way counts as forward from then on.
void CounterSpan::set_start(Counter x) {
  if (is_forward()) {
    start = std::min(x, end);
  } else {
    start = std::max(x, end);
  }
}

std::string CounterSpan::to_string() const {
  return std::to_string(start) + "~" + std::to_string(end);
}

namespace {

// Direction of a span of two or more counters: +1 forward, -1 backward.
int direction(const CounterSpan& span) { return span.end > span.start ? 1 : -1; }

}  // namespace

bool IdSpan::can_merge(const IdSpan& a, const IdSpan& b) {
  if (a.peer != b.peer) return false;
  const bool a_single = a.content_len() == 1;
  const bool b_single = b.content_len() == 1;
  // Widened so that the +1 and -1 below cannot overflow at the ends of the counter range.
  const auto a1 = static_cast<std::int64_t>(a.counter.start);
  const auto b1 = static_cast<std::int64_t>(b.counter.start);
  if (!a_single) {
    if (b.counter.start != a.counter.end) return false;
    return b_single || direction(a.counter) == direction(b.counter);
  }
  // Two single counters may join either way, so 5~6 accepts both 6~7 and 4~5.
  if (b_single) return b1 == a1 + 1 || b1 == a1 - 1;
  return b1 == a1 + direction(b.counter);
}

void IdSpan::merge(IdSpan& a, const IdSpan& b) {
  const bool a_single = a.content_len() == 1;
  const bool b_single = b.content_len() == 1;
  if (!b_single) {
    a.counter.end = b.counter.end;
  } else if (!a_single) {
    // A single b may be written forward even when a runs backwards, so its end is not used: 5~3
    // joined with 3~4 becomes 5~2.
    a.counter.end += direction(a.counter);
  } else if (b.counter.start == a.counter.start + 1) {
    a.counter.end = a.counter.start + 2;
  } else {
    // The end is excluded, so covering 5 and then 4 takes 5~3, two below the start.
    a.counter.end = a.counter.start - 2;
  }
}

std::optional<std::pair<Counter, Counter>> IdSpan::overlap_with(const IdSpan& a, const IdSpan& b) {
  if (a.peer != b.peer) return std::nullopt;
  const Counter low = std::max(a.counter.min(), b.counter.min());
  const Counter high = std::min(a.counter.norm_end(), b.counter.norm_end());
  // Spans that only touch share nothing: 2~4 and 4~6 give low = high = 4.
  if (low >= high) return std::nullopt;
  // For a = 2~6 and b = 9~3, which covers 4 to 9, this gives offsets 0 and 2.
  return std::pair{low - b.counter.min(), high - b.counter.min()};
}

std::string IdSpan::debug_string() const {
  return "IdSpan { peer: " + std::to_string(peer) + ", counter: " + counter.to_string() + " }";
}

std::optional<CompactId> CompactId::make(PeerID peer, Counter counter) {
  if (counter == kCompactCounterNone) return std::nullopt;
  return CompactId(peer, counter);
}

CompactId CompactId::inc(Counter n) const {
  // Summed in 64 bits so that the range check sees the true result; n may be negative, hence the
  // lower bound.
  const std::int64_t sum = static_cast<std::int64_t>(counter_) + n;
  check_invariant(sum < kCompactCounterNone && sum >= INT32_MIN,
                  "counter + n != COMPACT_COUNTER_NONE");
  return CompactId(peer_, static_cast<Counter>(sum));
}

std::string CompactId::debug_string() const {
  return "CompactId { peer: " + std::to_string(peer_) + ", counter: " + std::to_string(counter_) +
         " }";
}

std::optional<CompactIdLp> CompactIdLp::make(PeerID peer, Lamport lamport) {
  if (lamport == kCompactLamportNone) return std::nullopt;
  return CompactIdLp(peer, lamport);
}

CompactIdLp CompactIdLp::from(const IdLp& id) {
  check_invariant(id.lamport != kCompactLamportNone, "lamport != COMPACT_LAMPORT_NONE");
  return CompactIdLp(id.peer, id.lamport);
}

std::string CompactIdLp::debug_string() const {
  return "CompactIdLp { peer: " + std::to_string(peer_) + ", lamport: " + std::to_string(lamport_) +
         " }";
}

std::string TreeID::debug_string() const {
  return "TreeID { peer: " + std::to_string(peer) + ", counter: " + std::to_string(counter) + " }";
}

}  // namespace vimo
