#pragma once
// The agent memory of one database: semantic, episodic and procedural memory, each in its system
// collection ("_semantic_memory", "_episodic_memory", "_procedural_memory"; Cosine, Full), the
// expiry registry they share, the housekeeping run (expiry, consolidation of old episodes into
// facts, eviction of weak procedures) and, once a manager is attached, snapshot files.
//
// One per database, shared by reference; every operation may run on any thread. The clock is
// injected (tests); everything the memory times (expiry, timestamps of procedures,
// consolidation's cut-off) reads it.
//
// Loading a snapshot reads and checks the whole file and every section against its collection
// (the registry's bytes included) before anything is replaced, so a snapshot that cannot be
// restored leaves the memory as it was.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helvodb/agent/agent_memory_error.h"
#include "helvodb/agent/episodic_memory.h"
#include "helvodb/agent/memory_query.h"
#include "helvodb/agent/memory_ttl.h"
#include "helvodb/agent/procedural_memory.h"
#include "helvodb/agent/semantic_memory.h"
#include "helvodb/agent/snapshot_file.h"
#include "helvodb/core/clock.h"

namespace helvodb {
class Database;
}

namespace helvodb::agent {

inline constexpr std::size_t kDefaultMemoryDimension = 384;
inline constexpr std::uint64_t kConsolidationAgeSecs = 604800;
inline constexpr std::uint64_t kConsolidationBatchLimit = 1000;
inline constexpr float kEvictionThreshold = 0.1f;

struct AutoExpireReport {
  std::uint64_t semantic_expired = 0;
  std::uint64_t episodic_expired = 0;
  std::uint64_t procedural_expired = 0;
  std::uint64_t episodic_consolidated = 0;
  std::uint64_t procedural_evicted = 0;
  bool consolidation_truncated = false;
  bool operator==(const AutoExpireReport&) const = default;
};

class AgentMemory {
 public:
  // Opens or creates the three collections, in the order semantic, episodic, procedural; the
  // first error ends construction (collections created before it stay).
  static MemoryResult<std::shared_ptr<AgentMemory>> create(
      std::shared_ptr<Database> database, std::size_t dimension = kDefaultMemoryDimension,
      WallClock clock = system_wall_clock());

  // Attaches snapshot files in `directory`, keeping `keep` versions; an earlier manager is
  // dropped.
  void attach_snapshots(std::filesystem::path directory, std::size_t keep);

  SemanticMemory& semantic() { return *semantic_; }
  EpisodicMemory& episodic() { return *episodic_; }
  ProceduralMemory& procedural() { return *procedural_; }
  MemoryTtl& ttl() { return *ttl_; }
  const std::shared_ptr<Database>& database() const { return database_; }

  void set_ttl(MemoryKind kind, std::uint64_t id, std::uint64_t ttl_seconds) {
    ttl_->set(kind, id, ttl_seconds);
  }
  // Procedures below `threshold` (strictly; NaN evicts nothing) deleted in list order.
  MemoryResult<std::uint64_t> evict_low_confidence(float threshold);
  MemoryResult<AutoExpireReport> auto_expire();
  // Stores an episode as a fact without expiry under its id, or one past the largest fact id
  // when that id is taken; answers the id used. Fails when the largest fact id leaves no next.
  MemoryResult<std::uint64_t> consolidate_episode(std::uint64_t id, std::string_view description,
                                                  std::span<const float> embedding);

  // HelvoQL over one memory's collection (memory_query.h), with the memory's kind of expiry.
  MemoryResult<std::vector<SearchResult>> query_semantic(std::string_view text,
                                                         const JsonObject& parameters);
  MemoryResult<std::vector<SearchResult>> query_episodic(std::string_view text,
                                                         const JsonObject& parameters);
  MemoryResult<std::vector<SearchResult>> query_procedural(std::string_view text,
                                                           const JsonObject& parameters);

  MemoryResult<std::uint64_t> snapshot();
  MemoryResult<std::uint64_t> load_latest_snapshot();
  MemoryResult<void> load_snapshot_version(std::uint64_t version);
  MemoryResult<std::vector<std::uint64_t>> list_snapshot_versions();
  // Checks every section, then replaces semantic, episodic and procedural memory and the
  // registry in that order. An empty memory section leaves that memory as it is; an empty TTL
  // section clears the registry.
  MemoryResult<void> restore_snapshot(const MemorySnapshotSections& sections);

 private:
  AgentMemory() = default;
  MemoryResult<std::shared_ptr<SnapshotManager>> manager() const;

  std::shared_ptr<Database> database_;
  std::shared_ptr<MemoryTtl> ttl_;
  std::unique_ptr<SemanticMemory> semantic_;
  std::unique_ptr<EpisodicMemory> episodic_;
  std::unique_ptr<ProceduralMemory> procedural_;
  mutable std::mutex snapshots_lock_;
  std::shared_ptr<SnapshotManager> snapshots_;  // guarded by snapshots_lock_
  // Orders the choice of a fact id with its store, so two runs never pick the same new id.
  std::mutex consolidation_lock_;
  // Parsed statements of each memory's queries, one cache per memory collection.
  exec::ParsedQueryCache semantic_queries_;
  exec::ParsedQueryCache episodic_queries_;
  exec::ParsedQueryCache procedural_queries_;
  // Restores run one at a time.
  std::mutex restore_lock_;
};

}  // namespace helvodb::agent
