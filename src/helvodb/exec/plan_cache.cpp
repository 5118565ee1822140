/*
 * Builds keys from a statement, its parameters and the generations of what it reads, and stores
 * plans under them in two tiers. StatementKeys maps a source text straight to an earlier key,
 * provided the generations still match. PlanCache looks in a hash-selected shard first and falls
 * back to the warm list and its index, copying a warm hit back into its shard in get. Both tiers
 * share one CachedPlan object per insert, so a reuse count raised through either is seen by both.
 * Each lock is released before the next is taken.
 */
#include "helvodb/exec/plan_cache.h"

#include <xxhash.h>

#include <array>
#include <mutex>

#include "base/random.h"
#include "helvodb/core/json_values.h"
#include "helvodb/helvoql/ast/forms.h"

namespace helvodb::exec {
namespace {

// The first byte ends up most significant: bytes 01 02 03 04 05 06 07 08 give 0x0102030405060708.
std::uint64_t random_seed() {
  std::array<std::uint8_t, 8> bytes{};
  tavlo::fill_random_bytes(bytes);
  std::uint64_t seed = 0;
  for (std::uint8_t b : bytes) seed = (seed << 8) | b;
  return seed;
}

}  // namespace

bool PlanCacheKey::operator==(const PlanCacheKey& other) const {
  if (bound != other.bound || schema_generation != other.schema_generation ||
      text_hash != other.text_hash || write_generations != other.write_generations ||
      stats_generations != other.stats_generations) {
    return false;
  }
  // Keys that share one text object match without reading it. A null text equals only another null
  // text.
  if (text == other.text) return true;
  if (!text || !other.text) return false;
  return *text == *other.text;
}

PlanCacheKey make_plan_cache_key(const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters,
                                 std::uint64_t schema_generation,
                                 const GenerationLookup& generations) {
  auto text = helvoql::plan_cache_key_text(query);
  PlanCacheKey key;
  key.text_hash = text.hash;
  if (parameters.empty()) {
    key.text = std::move(text.text);
  } else {
    // A plan is made for the bound statement: its parameters' values are part of the key.
    std::string bound = *text.text;
    bound.push_back('\x1f');
    // Marks where the JSON begins, so the size limit and the hash below cover the parameter values
    // alone: exactly 1024 bytes are still keyed, 1025 are not.
    const std::size_t at = bound.size();
    write_json_value(JsonValue(parameters), bound);
    if (bound.size() - at > kMaxKeyedParameterBytes) {
      // A statement with a large value (a query vector) shares one entry for all its values,
      // which keeps no plan: entries stay small however many vectors are searched.
      key.text = std::move(text.text);
      key.bound = false;
    } else {
      // Seeding with the statement's hash makes the result depend on both halves while only the
      // parameter bytes are read again.
      key.text_hash = XXH3_64bits_withSeed(bound.data() + at, bound.size() - at, text.hash);
      key.text = std::make_shared<const std::string>(std::move(bound));
    }
  }
  key.schema_generation = schema_generation;
  const auto names = helvoql::collect_query_collections(query);
  key.write_generations.reserve(names.size());
  key.stats_generations.reserve(names.size());
  // Both lists get one number per name, in this order; StatementKeys::find later compares them by
  // index.
  for (const auto& name : names) {
    const auto [write, stats] =
        generations ? generations(name) : std::pair<std::uint64_t, std::uint64_t>{0, 0};
    key.write_generations.push_back(write);
    key.stats_generations.push_back(stats);
  }
  return key;
}

std::size_t PlanCacheKeyHash::operator()(const PlanCacheKey& key) const {
  // The text is already hashed: mix its hash with the generations (each list with its length).
  std::vector<std::uint64_t> words;
  words.reserve(4 + key.write_generations.size() + key.stats_generations.size());
  words.push_back(key.text_hash);
  words.push_back(key.schema_generation ^ (key.bound ? 0 : 0x9e3779b97f4a7c15ULL));
  // The lengths keep the lists apart: writes {5} with no stats gives 1, 5, 0, while no writes with
  // stats {5} gives 0, 1, 5.
  words.push_back(key.write_generations.size());
  words.insert(words.end(), key.write_generations.begin(), key.write_generations.end());
  words.push_back(key.stats_generations.size());
  words.insert(words.end(), key.stats_generations.begin(), key.stats_generations.end());
  return static_cast<std::size_t>(
      XXH3_64bits_withSeed(words.data(), words.size() * sizeof(std::uint64_t), seed));
}

// Applies the same separator and size limit as make_plan_cache_key, so a text is produced just
// when the canonical key would be bound.
std::optional<std::string> StatementKeys::statement_text(
    std::string_view source, const helvoql::QueryParameters& parameters) {
  std::string text(source);
  if (parameters.empty()) return text;
  text.push_back('\x1f');
  const std::size_t at = text.size();
  write_json_value(JsonValue(parameters), text);
  if (text.size() - at > kMaxKeyedParameterBytes) return std::nullopt;
  return text;
}

// Taking a string_view lets find probe the map without building a std::string.
std::size_t StatementKeys::TextHash::operator()(std::string_view text) const {
  return static_cast<std::size_t>(XXH3_64bits(text.data(), text.size()));
}

std::shared_ptr<const PlanCacheKey> StatementKeys::find(std::string_view statement,
                                                        std::uint64_t schema_generation,
                                                        const GenerationLookup& generations) const {
  std::shared_ptr<const PlanCacheKey> key;
  const std::vector<std::string>* names = nullptr;
  {
    std::shared_lock lock(lock_);
    const auto it = map_.find(statement);
    if (it == map_.end()) return nullptr;
    key = it->second.key;
    // Points into the map entry, so it may be used only while the lock is held. The key is a
    // shared_ptr copy and outlives the lock.
    names = &it->second.collections;
    if (key->schema_generation != schema_generation) return nullptr;
    for (std::size_t i = 0; i < names->size(); ++i) {
      // The lookup runs under this object's shared lock, so it must not call insert on the same
      // object.
      const auto [write, stats] =
          generations ? generations((*names)[i]) : std::pair<std::uint64_t, std::uint64_t>{0, 0};
      if (write != key->write_generations[i] || stats != key->stats_generations[i]) {
        return nullptr;
      }
    }
  }
  return key;
}

// The names must match the key's generation lists in length and order, since find indexes those
// lists by name position. With 1000 entries held, a new statement empties the map and leaves one
// entry, while a known statement is replaced in place.
void StatementKeys::insert(std::string statement, std::shared_ptr<const PlanCacheKey> key,
                           std::vector<std::string> collections) {
  std::unique_lock lock(lock_);
  if (map_.size() >= kCapacity && !map_.contains(statement)) map_.clear();
  map_.insert_or_assign(std::move(statement), Entry{std::move(key), std::move(collections)});
}

std::size_t StatementKeys::size() const {
  std::shared_lock lock(lock_);
  return map_.size();
}

PlanCache::PlanCache(std::size_t hot_capacity, std::size_t warm_capacity)
    : hot_capacity_(hot_capacity),
      warm_capacity_(warm_capacity),
      hasher_{random_seed()},
      warm_index_(0, hasher_) {
  // The shards were default-constructed with a zero seed; each map is replaced while empty so that
  // it hashes with the random one.
  for (auto& shard : shards_) shard.map = HotMap(0, hasher_);
}

// With a 64-bit hash whose top byte is 0xA7 (167), the shard is 167 % 16 = 7.
PlanCache::Shard& PlanCache::shard_of(const PlanCacheKey& /*key*/, std::size_t hash) {
  // The low bits pick the bucket inside a shard's map; the high bits pick the shard.
  return shards_[(hash >> 56) % kShards];
}

const PlanCache::Shard& PlanCache::shard_of(const PlanCacheKey& /*key*/, std::size_t hash) const {
  return shards_[(hash >> 56) % kShards];
}

bool PlanCache::contains(const PlanCacheKey& key) const { return find(key) != nullptr; }

std::shared_ptr<CachedPlan> PlanCache::find(const PlanCacheKey& key) const {
  const std::size_t hash = hasher_(key);
  {
    const Shard& shard = shard_of(key, hash);
    std::shared_lock lock(shard.lock);
    if (auto it = shard.map.find(key); it != shard.map.end()) return it->second;
  }
  std::shared_lock lock(warm_lock_);
  if (auto it = warm_index_.find(key); it != warm_index_.end()) return it->second->second;
  return nullptr;
}

// The hot copy goes in first. Should the capacity pass drop it again at once, the warm insert
// below still files the entry.
void PlanCache::insert(const PlanCacheKey& key, std::shared_ptr<CachedPlan> entry) {
  const std::size_t hash = hasher_(key);
  {
    Shard& shard = shard_of(key, hash);
    std::unique_lock lock(shard.lock);
    shard.map.insert_or_assign(key, entry);
  }
  enforce_hot_capacity();
  std::unique_lock lock(warm_lock_);
  if (auto it = warm_index_.find(key); it != warm_index_.end()) {
    // The list node goes first because its iterator is read from the index entry erased next.
    warm_order_.erase(it->second);
    warm_index_.erase(it);
  } else if (warm_index_.size() >= warm_capacity_ && !warm_order_.empty()) {
    // The index is erased by a key that lives in the list's front node, so the node must be popped
    // afterwards.
    warm_index_.erase(warm_order_.front().first);
    warm_order_.pop_front();
  }
  warm_order_.emplace_back(key, std::move(entry));
  warm_index_.emplace(key, std::prev(warm_order_.end()));
}

std::shared_ptr<CachedPlan> PlanCache::get(const PlanCacheKey& key) {
  const std::size_t hash = hasher_(key);
  std::shared_ptr<CachedPlan> entry;
  {
    const Shard& shard = shard_of(key, hash);
    std::shared_lock lock(shard.lock);
    if (auto it = shard.map.find(key); it != shard.map.end()) entry = it->second;
  }
  if (!entry) {
    {
      std::unique_lock lock(warm_lock_);
      auto it = warm_index_.find(key);
      if (it == warm_index_.end()) {
        misses_.fetch_add(1);
        return nullptr;
      }
      // Most recently used: moved to the end (splice keeps the iterator valid).
      warm_order_.splice(warm_order_.end(), warm_order_, it->second);
      entry = it->second->second;
    }
    {
      // The entry is promoted after the warm lock is released. The local shared_ptr keeps it alive
      // even if another thread drops it from both tiers meanwhile.
      Shard& shard = shard_of(key, hash);
      std::unique_lock lock(shard.lock);
      shard.map.insert_or_assign(key, entry);
    }
    enforce_hot_capacity();
  }
  hits_.fetch_add(1);
  entry->reuse_count.fetch_add(1);
  return entry;
}

// Takes the shard locks itself, so callers must hold none. With a capacity of 1000 and 1003
// entries counted, the first three keys met from shard 0 onward are removed. Shards are counted
// one after another while others may insert, hence the repeated passes. Warm entries are
// untouched, so a removed key can still be found there.
void PlanCache::enforce_hot_capacity() {
  for (int pass = 0; pass < 10; ++pass) {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
      std::shared_lock lock(shard.lock);
      total += shard.map.size();
    }
    if (total <= hot_capacity_) return;
    std::size_t surplus = total - hot_capacity_;
    std::vector<PlanCacheKey> victims;
    victims.reserve(surplus);
    for (const auto& shard : shards_) {
      if (surplus == 0) break;
      std::shared_lock lock(shard.lock);
      for (const auto& [key, entry] : shard.map) {
        if (surplus == 0) break;
        // The key is copied because the shard is unlocked before the erase, and a pointer into its
        // map could dangle by then.
        victims.push_back(key);
        --surplus;
      }
    }
    for (const auto& key : victims) {
      Shard& shard = shard_of(key, hasher_(key));
      std::unique_lock lock(shard.lock);
      // Does nothing if another thread has already removed the key.
      shard.map.erase(key);
    }
  }
}

// The shards are locked in turn, so under concurrent inserts the sum may match no single moment.
std::size_t PlanCache::hot_size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.lock);
    total += shard.map.size();
  }
  return total;
}

std::size_t PlanCache::warm_size() const {
  std::shared_lock lock(warm_lock_);
  return warm_index_.size();
}

}  // namespace helvodb::exec
