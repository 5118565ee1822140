/*
 * Keeps the expiry times of memory entries in one hash map and turns that map into bytes and back.
 * Writers take the lock exclusively and readers share it; the clock is read before the lock is
 * taken. Expiry is a comparison made when asked, so no method here drops an entry because its time
 * has come. decode builds a separate map and touches no registry, which lets a caller reject bad
 * bytes before replace_with installs the result.
 */
#include "helvodb/agent/memory_ttl.h"

#include <chrono>
#include <limits>
#include <mutex>

#include "base/little_endian.h"
#include "helvodb/core/id_hash_map.h"

namespace helvodb::agent {

namespace {

// Does no bounds check: the caller must ensure that at + 8 does not pass the end of the bytes.
std::uint64_t get_le64(std::string_view bytes, std::size_t at) {
  return tavlo::le::load_u64(bytes.data() + at);
}

}  // namespace

std::size_t TtlKeyHash::operator()(const TtlKey& key) const {
  // A 64-bit mix of the id with the kind folded into the top bits.
  return static_cast<std::size_t>(mix64(key.id ^ (static_cast<std::uint64_t>(key.kind) << 62)));
}

std::uint64_t clock_seconds(const WallClock& clock) {
  const auto since = clock().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a huge time and make nearly every entry look
  // expired.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void MemoryTtl::set(MemoryKind kind, std::uint64_t id, std::uint64_t ttl_seconds) {
  const std::uint64_t now = now_seconds();
  std::uint64_t expires = 0;
  // Without saturation, now = 1000 with a ttl of 2^64 - 1 would wrap to 999 and be expired at
  // once.
  if (__builtin_add_overflow(now, ttl_seconds, &expires)) {
    expires = std::numeric_limits<std::uint64_t>::max();
  }
  std::unique_lock lock(lock_);
  entries_[TtlKey{kind, id}] = TtlEntry{expires, now};
}

void MemoryTtl::insert(MemoryKind kind, std::uint64_t id, std::uint64_t expires_at,
                       std::uint64_t set_at) {
  std::unique_lock lock(lock_);
  entries_[TtlKey{kind, id}] = TtlEntry{expires_at, set_at};
}

bool MemoryTtl::is_expired(MemoryKind kind, std::uint64_t id) const {
  const std::uint64_t now = now_seconds();
  std::shared_lock lock(lock_);
  const auto it = entries_.find(TtlKey{kind, id});
  // An entry with expires_at 100 is live at 99 and expired at 100.
  return it != entries_.end() && now >= it->second.expires_at;
}

std::vector<TtlKey> MemoryTtl::expired_entries() const {
  const std::uint64_t now = now_seconds();
  std::vector<TtlKey> out;
  std::shared_lock lock(lock_);
  for (const auto& [key, entry] : entries_) {
    if (now >= entry.expires_at) out.push_back(key);
  }
  return out;
}

std::size_t MemoryTtl::count_expired(MemoryKind kind) const {
  const std::uint64_t now = now_seconds();
  std::size_t n = 0;
  std::shared_lock lock(lock_);
  for (const auto& [key, entry] : entries_) {
    if (key.kind == kind && now >= entry.expires_at) ++n;
  }
  return n;
}

void MemoryTtl::remove(MemoryKind kind, std::uint64_t id) {
  std::unique_lock lock(lock_);
  entries_.erase(TtlKey{kind, id});
}

void MemoryTtl::clear() {
  std::unique_lock lock(lock_);
  entries_.clear();
}

void MemoryTtl::replace_with(TtlEntries entries) {
  std::unique_lock lock(lock_);
  entries_ = std::move(entries);
}

void MemoryTtl::replace_from(const MemoryTtl& other) {
  if (&other == this) return;
  // entries() releases the other registry's lock before replace_with takes this one, so two
  // registries copying from each other cannot deadlock.
  TtlEntries copy = other.entries();
  replace_with(std::move(copy));
}

std::optional<TtlEntry> MemoryTtl::entry(MemoryKind kind, std::uint64_t id) const {
  std::shared_lock lock(lock_);
  const auto it = entries_.find(TtlKey{kind, id});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryTtl::size() const {
  std::shared_lock lock(lock_);
  return entries_.size();
}

TtlEntries MemoryTtl::entries() const {
  std::shared_lock lock(lock_);
  return entries_;
}

std::string MemoryTtl::encode() const {
  std::shared_lock lock(lock_);
  std::string out;
  out.reserve(8 + kTtlEntryBytes * entries_.size());
  tavlo::le::append_u64(out, entries_.size());
  for (const auto& [key, entry] : entries_) {
    out.push_back(static_cast<char>(key.kind));
    tavlo::le::append_u64(out, key.id);
    tavlo::le::append_u64(out, entry.expires_at);
    tavlo::le::append_u64(out, entry.set_at);
  }
  return out;
}

std::optional<TtlEntries> MemoryTtl::decode(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint64_t count = get_le64(bytes, 0);
  // For 58 bytes the body is 50, so the declared count must be 2. Dividing the body, rather than
  // multiplying the count, keeps a huge count from overflowing.
  const std::size_t body = bytes.size() - 8;
  // The length check bounds the count by the input, so nothing is sized by a declared count.
  if (body % kTtlEntryBytes != 0 || body / kTtlEntryBytes != count) return std::nullopt;
  TtlEntries entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (std::size_t at = 8; at < bytes.size(); at += kTtlEntryBytes) {
    const auto kind = static_cast<unsigned char>(bytes[at]);
    // Checked before the cast, so that only the three declared kinds become keys.
    if (kind > 2) return std::nullopt;
    entries[TtlKey{static_cast<MemoryKind>(kind), get_le64(bytes, at + 1)}] =
        TtlEntry{get_le64(bytes, at + 9), get_le64(bytes, at + 17)};
  }
  return entries;
}

}  // namespace helvodb::agent
