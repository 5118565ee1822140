#pragma once
// Secondary payload indexes: for one top-level payload field, an ordered map from the field's
// value (a key) to the ids of the points that carry it, so equality filters on the field find
// their points without a scan. They live in memory only; the collection lists the indexed fields
// in its configuration and rebuilds each index from the payloads when it opens.
//
// A key exists for texts, numbers (any JSON number as the nearest double, so 30 and 30.0 share
// one key) and booleans; null, arrays, objects and missing fields give none and leave the point
// out of that index. Keys order Bool < Number < Text; numbers by the IEEE total order, texts by
// their bytes. A key whose list of ids becomes empty is removed.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "helvodb/collection/index_listing.h"
#include "helvodb/core/json_values.h"
#include "helvodb/storage/payload_storage.h"

namespace helvodb {

class SecondaryIndexes;
void backfill_secondary_index(const LogPayloadStorage& payloads, SecondaryIndexes& indexes,
                              std::string_view field);

class SecondaryIndexKey {
 public:
  explicit SecondaryIndexKey(bool value) : value_(value) {}
  explicit SecondaryIndexKey(double value) : value_(value) {}
  explicit SecondaryIndexKey(std::string value) : value_(std::move(value)) {}

  bool is_bool() const { return value_.index() == 0; }
  bool is_number() const { return value_.index() == 1; }
  bool is_text() const { return value_.index() == 2; }
  bool as_bool() const { return std::get<bool>(value_); }
  double as_number() const { return std::get<double>(value_); }
  const std::string& as_text() const { return std::get<std::string>(value_); }

  std::strong_ordering operator<=>(const SecondaryIndexKey& other) const;
  bool operator==(const SecondaryIndexKey& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }

 private:
  std::variant<bool, double, std::string> value_;
};

// The key of `field` (a literal top-level member name, never a path) in `payload`, or nothing.
std::optional<SecondaryIndexKey> secondary_key_of(const JsonValue* payload, std::string_view field);

// One field's index behind its own reader-writer lock.
class SecondaryIndex {
 public:
  using Entries = std::map<SecondaryIndexKey, std::vector<std::uint64_t>>;

  // Drops every occurrence of `id` from the key's list (and the key once its list is empty).
  void remove(const SecondaryIndexKey& key, std::uint64_t id);
  // Appends `id` to the key's list unless the list holds it already.
  void insert(const SecondaryIndexKey& key, std::uint64_t id);
  // The ids under `key`, in list order (empty when the key is absent).
  std::vector<std::uint64_t> ids(const SecondaryIndexKey& key) const;
  // The number of distinct keys.
  std::size_t key_count() const;
  Entries entries() const;
  // Runs `fn` on the entries under the index's read lock (the query paths' scans).
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::shared_lock lock(lock_);
    return fn(static_cast<const Entries&>(entries_));
  }

 private:
  friend void backfill_secondary_index(const LogPayloadStorage& payloads, SecondaryIndexes& indexes,
                                       std::string_view field);
  mutable std::shared_mutex lock_;
  Entries entries_;
};

// A collection's indexes by field name, behind the map's reader-writer lock: held for reading
// during point upkeep and the listing, for writing only to add or remove an index.
class SecondaryIndexes {
 public:
  // A written point moves from the key of its old payload to that of its new one, index by
  // index (removal first, so an unchanged key ends with the id once, last in its list).
  void update(std::uint64_t id, const JsonValue* old_payload, const JsonValue* new_payload) const;
  // A deleted point leaves every index its old payload had a key in.
  void remove_point(std::uint64_t id, const JsonValue* old_payload) const;

  // Adds an empty index for `field` when it has none; answers whether one existed.
  bool ensure(std::string_view field);
  // Removes the field's index; answers whether there was one.
  bool drop(std::string_view field);
  std::shared_ptr<SecondaryIndex> find(std::string_view field) const;
  bool empty() const;
  // The indexed field names (a copy).
  std::set<std::string> names() const;
  // One "secondary" listing row per index: its field, "hash", its number of keys, memory 0.
  void append_listing_rows(std::vector<IndexInfo>& rows) const;

 private:
  friend void backfill_secondary_index(const LogPayloadStorage& payloads, SecondaryIndexes& indexes,
                                       std::string_view field);
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<SecondaryIndex>> map_;
};

// The point-write upkeep under its own name: SecondaryIndexes::update.
inline void update_secondary_indexes(const SecondaryIndexes& indexes, std::uint64_t id,
                                     const JsonValue* old_payload, const JsonValue* new_payload) {
  indexes.update(id, old_payload, new_payload);
}
// The delete upkeep: nothing without an old payload, else SecondaryIndexes::remove_point.
inline void remove_from_secondary_indexes(const SecondaryIndexes& indexes, std::uint64_t id,
                                          const JsonValue* old_payload) {
  indexes.remove_point(id, old_payload);
}

// Creates the field's index when missing and fills it from every stored payload (absent or
// unreadable ones skipped); every list ends sorted without repeats. Rebuilding an existing index
// is logged at debug level. The caller holds the payload store's read lock for the whole call,
// so point writes wait for it. Never fails.
void backfill_secondary_index(const LogPayloadStorage& payloads, SecondaryIndexes& indexes,
                              std::string_view field);

}  // namespace helvodb
