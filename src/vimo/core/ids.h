#pragma once
// Identifiers of operations, changes and tree nodes: who made it (PeerID), where it sits in that
// peer's sequence (Counter) and its logical clock (Lamport). Plain values, compared field by
// field; their text forms appear in error messages, the 12-byte ID key in the change store.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vimo/core/fault.h"

namespace vimo {

using PeerID = std::uint64_t;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

// Reserved: never a document's peer.
inline constexpr PeerID kPeerIdMax = 0xFFFF'FFFF'FFFF'FFFFull;
// The counter and lamport values an optional compact id uses to mean "none".
inline constexpr Counter kCompactCounterNone = 0x7FFF'FFFF;
inline constexpr Lamport kCompactLamportNone = 0xFFFF'FFFFu;

struct ID {
  PeerID peer = 0;
  Counter counter = 0;

  friend auto operator<=>(const ID&, const ID&) = default;

  // 8 bytes of peer then 4 of counter, both big-endian: byte order follows counter order within
  // one peer, so these keys sort a peer's blocks by counter.
  std::array<std::uint8_t, 12> to_bytes() const;
  static ID from_bytes(const std::array<std::uint8_t, 12>& bytes);
  // For keys the library wrote itself: any length but 12 is an internal fault.
  static ID from_bytes(std::span<const std::uint8_t> bytes);
  // For keys read from outside: nothing unless exactly 12 bytes.
  static std::optional<ID> try_from_bytes(std::span<const std::uint8_t> bytes);

  // "counter@peer", e.g. "-1@7".
  std::string to_string() const;
};

struct IdLp {
  PeerID peer = 0;
  Lamport lamport = 0;

  friend auto operator<=>(const IdLp&, const IdLp&) = default;
  // "Llamport@peer".
  std::string to_string() const;
};

struct IdFull {
  PeerID peer = 0;
  Counter counter = 0;
  Lamport lamport = 0;

  friend auto operator<=>(const IdFull&, const IdFull&) = default;
  ID id() const { return {peer, counter}; }
  IdLp idlp() const { return {peer, lamport}; }
  std::string debug_string() const;
};

// A run of counters from `start` (included) to `end` (excluded). It may run backwards: start >
// end covers start, start - 1, ..., end + 1. A span of length 1 has no direction of its own.
struct CounterSpan {
  Counter start = 0;
  Counter end = 0;

  friend auto operator<=>(const CounterSpan&, const CounterSpan&) = default;

  std::size_t content_len() const {
    return static_cast<std::size_t>(end >= start ? std::int64_t{end} - start
                                                 : std::int64_t{start} - end);
  }
  bool is_forward() const { return end >= start; }
  // The lowest counter covered and one past the highest, whatever the direction.
  Counter min() const { return is_forward() ? start : end + 1; }
  Counter norm_end() const { return is_forward() ? end : start + 1; }
  bool contains(Counter counter) const { return counter >= min() && counter < norm_end(); }
  // The part between offsets from and to, counted from start along the span's direction;
  // from > to or to - from beyond the length is an internal fault.
  // Inline: the trackers slice a delete's removed ids once per replayed piece.
  CounterSpan slice(std::size_t from, std::size_t to) const {
    check_invariant(from <= to, "from <= to");
    check_invariant(to - from <= content_len(), "len <= self.content_len()");
    // Bounded by content_len, so the sums stay within the counter range.
    check_invariant(to <= content_len(), "to <= self.content_len()");
    const auto f = static_cast<std::int64_t>(from);
    const auto t = static_cast<std::int64_t>(to);
    if (is_forward()) return {static_cast<Counter>(start + f), static_cast<Counter>(start + t)};
    return {static_cast<Counter>(start - f), static_cast<Counter>(start - t)};
  }
  // Moves start to x, never past end.
  void set_start(Counter x);
  // "start~end".
  std::string to_string() const;
};

struct IdSpan {
  PeerID peer = 0;
  CounterSpan counter;

  friend auto operator<=>(const IdSpan&, const IdSpan&) = default;

  std::size_t content_len() const { return counter.content_len(); }
  // Run-length joining: whether b continues a, and joining b into a.
  static bool can_merge(const IdSpan& a, const IdSpan& b);
  static void merge(IdSpan& a, const IdSpan& b);
  // The part of a inside b as offsets (lower, upper) from b's lowest counter; nothing for other
  // peers or disjoint ranges.
  static std::optional<std::pair<Counter, Counter>> overlap_with(const IdSpan& a, const IdSpan& b);
  std::string debug_string() const;
};

// An id whose counter is never kCompactCounterNone, so that an optional one costs no more room.
class CompactId {
 public:
  // Nothing for the reserved counter.
  static std::optional<CompactId> make(PeerID peer, Counter counter);
  PeerID peer() const { return peer_; }
  Counter counter() const { return counter_; }
  ID id() const { return {peer_, counter_}; }
  // Adds n; reaching the reserved value is an internal fault.
  CompactId inc(Counter n) const;
  friend auto operator<=>(const CompactId&, const CompactId&) = default;
  std::string debug_string() const;

 private:
  CompactId(PeerID peer, Counter counter) : peer_(peer), counter_(counter) {}
  PeerID peer_;
  Counter counter_;
};

class CompactIdLp {
 public:
  // Nothing for the reserved lamport.
  static std::optional<CompactIdLp> make(PeerID peer, Lamport lamport);
  // The reserved lamport is an internal fault (for ids the library made itself).
  static CompactIdLp from(const IdLp& id);
  PeerID peer() const { return peer_; }
  Lamport lamport() const { return lamport_; }
  IdLp idlp() const { return {peer_, lamport_}; }
  friend auto operator<=>(const CompactIdLp&, const CompactIdLp&) = default;
  std::string debug_string() const;

 private:
  CompactIdLp(PeerID peer, Lamport lamport) : peer_(peer), lamport_(lamport) {}
  PeerID peer_;
  Lamport lamport_;
};

struct TreeID {
  PeerID peer = 0;
  Counter counter = 0;

  friend auto operator<=>(const TreeID&, const TreeID&) = default;
  // "TreeID { peer: 1, counter: 2 }".
  std::string debug_string() const;
};

}  // namespace vimo

template <>
struct std::hash<vimo::ID> {
  std::size_t operator()(const vimo::ID& id) const noexcept {
    return std::hash<std::uint64_t>()(id.peer * 0x9E37'79B9'7F4A'7C15ull ^
                                      static_cast<std::uint32_t>(id.counter));
  }
};
