/*
 * Derives ordered keys from payload fields and keeps the ids under each key in step with point
 * writes and deletes. SecondaryIndexes holds its map lock while it calls into a SecondaryIndex,
 * which takes its own lock, so the order is map first, then index; the backfill follows it too.
 * Upkeep and backfill both get their keys from secondary_key_of, so a removal finds the entry of
 * an earlier insert when it is given the payload that was indexed.
 */
#include "helvodb/collection/secondary_index.h"

#include <algorithm>
#include <bit>
#include <mutex>

#include "helvodb/core/log.h"

namespace helvodb {
namespace {

// The IEEE-754 total order of a double as a signed integer (negative values with their low 63
// bits inverted): -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int64_t number_order_key(double value) {
  // The arithmetic shift spreads the sign bit over the whole word and the unsigned shift then
  // clears the top bit, so the mask is 0 for positive values and 0x7FFFFFFFFFFFFFFF for negative
  // ones. -0.0 (only the sign bit set) becomes -1, just below the 0 of +0.0.
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

std::strong_ordering SecondaryIndexKey::operator<=>(const SecondaryIndexKey& other) const {
  // Different types are ordered by their place in the variant, so true < 0.0 < "". Past this line
  // both sides hold the same alternative, which the as_* calls need because std::get throws on
  // another one.
  if (value_.index() != other.value_.index()) return value_.index() <=> other.value_.index();
  switch (value_.index()) {
    case 0:
      return as_bool() <=> other.as_bool();
    case 1:
      // Comparing the doubles directly gives only a partial order, in which NaN is unordered and
      // would break the map's ordering. With the integer keys, -0.0 and +0.0 are two separate
      // keys.
      return number_order_key(as_number()) <=> number_order_key(other.as_number());
    default:
      return as_text().compare(other.as_text()) <=> 0;
  }
}

std::optional<SecondaryIndexKey> secondary_key_of(const JsonValue* payload,
                                                  std::string_view field) {
  // A null payload yields no key, so update can pass on a missing old or new payload without a
  // check of its own.
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const JsonValue* value = payload->as_object().find(field);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return SecondaryIndexKey(value->as_string());
  if (value->is_number()) return SecondaryIndexKey(value->number_as_double());
  if (value->is_bool()) return SecondaryIndexKey(value->as_bool());
  return std::nullopt;
}

void SecondaryIndex::remove(const SecondaryIndexKey& key, std::uint64_t id) {
  std::unique_lock lock(lock_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // An id that is not in the list changes nothing, so a repeated removal is harmless.
  std::erase(it->second, id);
  if (it->second.empty()) entries_.erase(it);
}

void SecondaryIndex::insert(const SecondaryIndexKey& key, std::uint64_t id) {
  std::unique_lock lock(lock_);
  auto& ids = entries_[key];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

std::vector<std::uint64_t> SecondaryIndex::ids(const SecondaryIndexKey& key) const {
  std::shared_lock lock(lock_);
  const auto it = entries_.find(key);
  // The list is copied while the lock is held, so the caller's vector is unaffected by later
  // writes.
  return it == entries_.end() ? std::vector<std::uint64_t>{} : it->second;
}

std::size_t SecondaryIndex::key_count() const {
  std::shared_lock lock(lock_);
  return entries_.size();
}

SecondaryIndex::Entries SecondaryIndex::entries() const {
  std::shared_lock lock(lock_);
  return entries_;
}

void SecondaryIndexes::update(std::uint64_t id, const JsonValue* old_payload,
                              const JsonValue* new_payload) const {
  std::shared_lock lock(lock_);
  for (const auto& [field, index] : map_) {
    // For a point going from {"age": 30} to {"age": 31}, the "age" index drops the id from key 30
    // and adds it to key 31. A field missing on one side skips that half.
    if (auto key = secondary_key_of(old_payload, field)) index->remove(*key, id);
    if (auto key = secondary_key_of(new_payload, field)) index->insert(*key, id);
  }
}

void SecondaryIndexes::remove_point(std::uint64_t id, const JsonValue* old_payload) const {
  if (old_payload == nullptr) return;
  std::shared_lock lock(lock_);
  for (const auto& [field, index] : map_) {
    if (auto key = secondary_key_of(old_payload, field)) index->remove(*key, id);
  }
}

bool SecondaryIndexes::ensure(std::string_view field) {
  std::unique_lock lock(lock_);
  const auto [it, inserted] = map_.try_emplace(std::string(field), nullptr);
  // The null placed by try_emplace is replaced before the write lock is released, so no reader
  // meets it. An existing index keeps its entries.
  if (inserted) it->second = std::make_shared<SecondaryIndex>();
  return !inserted;
}

bool SecondaryIndexes::drop(std::string_view field) {
  std::unique_lock lock(lock_);
  // Only the map's reference goes; a caller that got the index from find can go on reading it.
  return map_.erase(std::string(field)) > 0;
}

std::shared_ptr<SecondaryIndex> SecondaryIndexes::find(std::string_view field) const {
  std::shared_lock lock(lock_);
  const auto it = map_.find(std::string(field));
  return it == map_.end() ? nullptr : it->second;
}

bool SecondaryIndexes::empty() const {
  std::shared_lock lock(lock_);
  return map_.empty();
}

std::set<std::string> SecondaryIndexes::names() const {
  std::shared_lock lock(lock_);
  std::set<std::string> out;
  for (const auto& [field, index] : map_) out.insert(field);
  return out;
}

void SecondaryIndexes::append_listing_rows(std::vector<IndexInfo>& rows) const {
  std::shared_lock lock(lock_);
  for (const auto& [field, index] : map_) {
    // key_count takes the index's lock inside the map's, the same order as in update.
    rows.push_back({"secondary", field, "hash", index->key_count(), 0});
  }
}

void backfill_secondary_index(const LogPayloadStorage& payloads, SecondaryIndexes& indexes,
                              std::string_view field) {
  // ensure takes the map lock for writing and releases it on return. It has to run before the
  // shared lock below, since a std::shared_mutex must not be locked twice by one thread.
  const bool existed = indexes.ensure(field);
  const std::vector<std::uint64_t> ids = payloads.ids();
  std::shared_lock map_lock(indexes.lock_);
  const auto it = indexes.map_.find(std::string(field));
  // A drop between ensure and here leaves nothing to fill.
  if (it == indexes.map_.end()) return;
  SecondaryIndex& index = *it->second;
  // Held for the whole fill, so readers of this index wait and never see it half filled.
  std::unique_lock index_lock(index.lock_);
  for (std::uint64_t id : ids) {
    auto payload = payloads.retrieve(id);
    if (!payload || !*payload) continue;
    // Appends to entries_ directly, because insert would lock the same mutex again and search the
    // list for every id. Repeats are removed below: an existing list 7, 3 grows to 7, 3, 3, 7 and
    // ends as 3, 7.
    if (auto key = secondary_key_of(&**payload, field)) index.entries_[*key].push_back(id);
  }
  for (auto& [key, list] : index.entries_) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  if (existed) {
    log_debug("create_index: backfilled existing index (bulk insert recovery)", {{"field", field}});
  }
}

}  // namespace helvodb
