#pragma once
// Events: a description with a caller-chosen id, a signed timestamp (read as seconds since the
// Unix epoch by consolidation) and an embedding, one point of "_episodic_memory" each (kind 1),
// payload exactly {"description": text, "timestamp": t}. Beside the collection the memory keeps
// an `EpisodeTimeIndex`, so the newest events and those before a time are answered without a
// scan. The index follows this memory's own records, deletes and imports; changes made to the
// collection by other means are seen at the next open.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helvodb/agent/episode_time_index.h"
#include "helvodb/agent/memory_collection.h"
#include "helvodb/agent/memory_export.h"

namespace helvodb::agent {

struct Episode {
  std::uint64_t id = 0;
  std::string description;
  std::int64_t timestamp = 0;
  bool operator==(const Episode&) const = default;
};

struct ScoredEpisode {
  std::uint64_t id = 0;
  std::string description;
  std::int64_t timestamp = 0;
  float score = 0.0f;
};

struct StoredEpisode {
  std::string description;
  std::int64_t timestamp = 0;
  std::vector<float> vector;
};

// (description, timestamp) when the payload has a string "description" and an integer
// "timestamp" within the signed 64-bit range.
std::optional<std::pair<std::string, std::int64_t>> read_episode_payload(const JsonValue* payload);

class EpisodicMemory {
 public:
  static MemoryResult<std::unique_ptr<EpisodicMemory>> open(std::shared_ptr<Database> database,
                                                            std::size_t dimension,
                                                            std::shared_ptr<MemoryTtl> ttl);

  MemoryResult<void> record(std::uint64_t id, std::int64_t timestamp, std::string_view description,
                            std::span<const float> embedding);
  // The newest live events with timestamp > since; expired and unreadable events are replaced
  // by further candidates while the index has them.
  MemoryResult<std::vector<Episode>> recent(std::size_t limit, std::optional<std::int64_t> since);
  // The oldest live events with timestamp < before.
  MemoryResult<std::vector<Episode>> older_than(std::int64_t before, std::size_t limit);
  MemoryResult<std::vector<ScoredEpisode>> recall_similar(std::span<const float> embedding,
                                                          std::size_t top_k);
  MemoryResult<std::optional<StoredEpisode>> get(std::uint64_t id);
  MemoryResult<void> remove(std::uint64_t id);
  MemoryResult<std::string> serialize() const;
  MemoryResult<void> deserialize(std::string_view bytes);
  // Replaces the collection's content with a checked document (prepare_memory_import), then
  // rebuilds the index from the document's timestamps.
  MemoryResult<void> apply_import(Collection& collection, MemorySnapshot document);

  std::size_t dimension() const { return core_.dimension; }
  const MemoryCore& core() const { return core_; }
  const EpisodeTimeIndex& index() const { return index_; }

 private:
  explicit EpisodicMemory(MemoryCore core) : core_(std::move(core)) {}
  template <class Candidates>
  MemoryResult<std::vector<Episode>> read_candidates(std::size_t limit, Candidates&& candidates);

  MemoryCore core_;
  EpisodeTimeIndex index_;
};

}  // namespace helvodb::agent
