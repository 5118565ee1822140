#pragma once
// The expiry registry the three memories share: one entry per (kind, id) with the time it
// expires and the time it was written, both whole seconds since the Unix epoch, behind one
// reader-writer lock. Every operation takes the lock itself for its own work only.
//
// An entry is expired once the clock reads at or past `expires_at`; a missing entry never is.
// Reaching the time removes nothing: the expiry run deletes expired entries with their points.
// The registry lives in memory only; it is rebuilt at open from the payloads' stored expiry and
// travels in memory snapshots in this byte form (little-endian):
//   count u64, then per entry: kind u8 (0, 1, 2), id u64, expires_at u64, set_at u64
// exactly 8 + 25 x count bytes, entries in map order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/core/clock.h"

namespace helvodb::agent {

enum class MemoryKind : std::uint8_t { semantic = 0, episodic = 1, procedural = 2 };

inline constexpr std::size_t kTtlEntryBytes = 25;

struct TtlEntry {
  std::uint64_t expires_at = 0;
  std::uint64_t set_at = 0;
  bool operator==(const TtlEntry&) const = default;
};

struct TtlKey {
  MemoryKind kind = MemoryKind::semantic;
  std::uint64_t id = 0;
  bool operator==(const TtlKey&) const = default;
};

struct TtlKeyHash {
  std::size_t operator()(const TtlKey& key) const;
};

using TtlEntries = std::unordered_map<TtlKey, TtlEntry, TtlKeyHash>;

// Whole seconds since the Unix epoch by `clock`, 0 before the epoch.
std::uint64_t clock_seconds(const WallClock& clock);

class MemoryTtl {
 public:
  explicit MemoryTtl(WallClock clock = system_wall_clock()) : clock_(std::move(clock)) {}
  MemoryTtl(const MemoryTtl&) = delete;
  MemoryTtl& operator=(const MemoryTtl&) = delete;

  // The registry's clock, in whole seconds since the epoch (0 before it). Every memory reads
  // its time here, so one injected clock drives expiry, timestamps and consolidation.
  std::uint64_t now_seconds() const { return clock_seconds(clock_); }
  const WallClock& clock() const { return clock_; }

  // expires_at = now + ttl (saturating), set_at = now.
  void set(MemoryKind kind, std::uint64_t id, std::uint64_t ttl_seconds);
  void insert(MemoryKind kind, std::uint64_t id, std::uint64_t expires_at, std::uint64_t set_at);
  bool is_expired(MemoryKind kind, std::uint64_t id) const;
  // (kind, id) of every expired entry, in map order; removes nothing.
  std::vector<TtlKey> expired_entries() const;
  std::size_t count_expired(MemoryKind kind) const;
  void remove(MemoryKind kind, std::uint64_t id);
  void clear();
  // Clears this registry, then copies every entry of `entries`.
  void replace_with(TtlEntries entries);
  void replace_from(const MemoryTtl& other);
  std::optional<TtlEntry> entry(MemoryKind kind, std::uint64_t id) const;
  std::size_t size() const;
  TtlEntries entries() const;

  std::string encode() const;
  // The entries of a byte form, or nothing when it is malformed: shorter than 8 bytes, a length
  // other than 8 + 25 x count, or a kind above 2 anywhere. A later entry of the same key wins.
  static std::optional<TtlEntries> decode(std::string_view bytes);

 private:
  WallClock clock_;
  mutable std::shared_mutex lock_;
  TtlEntries entries_;  // guarded by lock_
};

}  // namespace helvodb::agent
