#pragma once
// The plan cache of a database: per distinct bound SELECT (its text and parameter values) and
// per state of the data it reads, the plan its ordinary path runs and the EXPLAIN description
// of it. The dispatcher files a plan after a SELECT ran and its key was absent; the same
// statement then runs that plan without planning again. EXPLAIN looks it up and reports the
// hit and how often EXPLAIN found it.
//
// A key carries the statement's canonical text with its parameters and the generation counters
// of the database and of every collection the statement reads, so a schema change, a write or
// new statistics makes older entries unreachable; they age out by capacity.
//
// Two tiers: a hot tier of independently locked shards for light lookups, and a warm tier, an
// insertion-ordered map behind one lock, that is the least-recently-used store of record. No
// operation holds a shard lock while it takes the warm lock, or the reverse.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helvodb/helvoql/ast/plan.h"
#include "helvodb/helvoql/ast/query_tree.h"
#include "helvodb/helvoql/ast/values.h"

namespace helvodb::exec {

struct PlanCacheKey {
  std::shared_ptr<const std::string> text;  // canonical compact form of the statement
  std::uint64_t text_hash = 0;
  std::uint64_t schema_generation = 0;
  std::vector<std::uint64_t> write_generations;  // one per collection, sorted names' order
  std::vector<std::uint64_t> stats_generations;
  // Whether the key names the statement with its parameter values, so its entry may keep the
  // bound statement and plan; parameters larger than `kMaxKeyedParameterBytes` (a query vector)
  // are left out and the entry keeps the EXPLAIN description alone.
  bool bound = true;

  // Generations and lists first, the full text last.
  bool operator==(const PlanCacheKey& other) const;
};

struct PlannedSelect;

// Parameter values up to this many bytes of JSON text become part of a plan-cache key.
inline constexpr std::size_t kMaxKeyedParameterBytes = 1024;

struct CachedPlan {
  helvoql::QueryPlan plan;
  std::shared_ptr<const PlannedSelect> select;  // none for statements without one or unbound keys
  std::vector<std::string> collections;         // sorted, without repeats
  std::chrono::steady_clock::time_point created_at;
  std::atomic<std::uint64_t> reuse_count{0};
};

// The write and statistics generations of one collection name; (0, 0) when no open collection
// has it.
using GenerationLookup =
    std::function<std::pair<std::uint64_t, std::uint64_t>(std::string_view name)>;

// The statement's key: its canonical text and the parameters' JSON text with their hash (when
// at most `kMaxKeyedParameterBytes`; else the text alone, not bound), the database's schema
// generation, and the generations of every collection it reads (FROM, JOINs,
// compound branches) in name order.
PlanCacheKey make_plan_cache_key(const helvoql::Query& query,
                                 const helvoql::QueryParameters& parameters,
                                 std::uint64_t schema_generation,
                                 const GenerationLookup& generations);

// The key's hash under a per-cache random seed: the text's hash, the schema generation and both
// lists with their lengths (the text itself is not hashed again).
struct PlanCacheKeyHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const PlanCacheKey& key) const;
};

// The first level in front of the plan cache: a statement's source text (with its parameters'
// JSON text) to the canonical key it had, so a repeated text skips building its canonical form.
// An entry answers only while the schema generation and every collection's generations still
// equal the ones its key holds; otherwise the caller builds the key again and files it anew.
// Texts that differ only in spelling (spacing, keyword case) have entries of their own that
// name the same canonical key. At capacity the level is emptied and fills again.
class StatementKeys {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // The source text with the parameters' JSON text, or nothing when that JSON passes
  // `kMaxKeyedParameterBytes` (such statements are keyed without their values and skip this
  // level).
  static std::optional<std::string> statement_text(std::string_view source,
                                                   const helvoql::QueryParameters& parameters);

  std::shared_ptr<const PlanCacheKey> find(std::string_view statement,
                                           std::uint64_t schema_generation,
                                           const GenerationLookup& generations) const;
  void insert(std::string statement, std::shared_ptr<const PlanCacheKey> key,
              std::vector<std::string> collections);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const PlanCacheKey> key;
    std::vector<std::string> collections;  // the key's generations' names, in their order
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
  };
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> map_;  // guarded by lock_
};

class PlanCache {
 public:
  static constexpr std::size_t kHotCapacity = 1000;
  static constexpr std::size_t kWarmCapacity = 10000;
  static constexpr std::size_t kShards = 16;

  explicit PlanCache(std::size_t hot_capacity = kHotCapacity,
                     std::size_t warm_capacity = kWarmCapacity);
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // Hot tier, then warm tier; moves nothing and counts nothing.
  bool contains(const PlanCacheKey& key) const;
  std::shared_ptr<CachedPlan> find(const PlanCacheKey& key) const;
  // Into the hot tier (replacing the key's entry), then the warm tier's end; a warm tier at
  // capacity first drops its least recently used entry.
  void insert(const PlanCacheKey& key, std::shared_ptr<CachedPlan> entry);
  // EXPLAIN's lookup: a warm hit moves to the warm tier's end and into the hot tier; any hit
  // adds one to the entry's reuse count. Counts hits and misses.
  std::shared_ptr<CachedPlan> get(const PlanCacheKey& key);
  // At most ten passes removing the surplus over the hot capacity, in the hot tier's order.
  void enforce_hot_capacity();

  std::size_t hot_size() const;
  std::size_t warm_size() const;
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }

 private:
  using KeyHash = PlanCacheKeyHash;
  using HotMap = std::unordered_map<PlanCacheKey, std::shared_ptr<CachedPlan>, KeyHash>;
  struct Shard {
    mutable std::shared_mutex lock;
    HotMap map;
  };
  using WarmList = std::list<std::pair<PlanCacheKey, std::shared_ptr<CachedPlan>>>;

  Shard& shard_of(const PlanCacheKey& key, std::size_t hash);
  const Shard& shard_of(const PlanCacheKey& key, std::size_t hash) const;

  const std::size_t hot_capacity_;
  const std::size_t warm_capacity_;
  const KeyHash hasher_;
  std::array<Shard, kShards> shards_;
  mutable std::shared_mutex warm_lock_;
  WarmList warm_order_;  // least recently used first; guarded by warm_lock_
  std::unordered_map<PlanCacheKey, WarmList::iterator, KeyHash> warm_index_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace helvodb::exec
