#pragma once
// The sampling scan behind ANALYZE and the planner: counts from the configuration, null and
// distinct counts and payload sizes from the first 1,000 stored payloads, 64-bucket histograms
// from the first 10,000, index sizes, and the cost factors calibrated from all of it. Its work
// is bounded by the two samples whatever the size of the collection.

#include <cstdint>
#include <functional>
#include <vector>

#include "helvodb/core/clock.h"
#include "helvodb/core/error.h"
#include "helvodb/filter/statistics.h"
#include "helvodb/storage/mmap_storage.h"
#include "helvodb/storage/payload_storage.h"

namespace helvodb {

inline constexpr std::size_t kStatsSizeSample = 1000;
inline constexpr std::size_t kStatsHistogramSample = 10000;
inline constexpr std::size_t kStatsHistogramBuckets = 64;

// What the scan reads of a collection. Each source takes its own lock for just its read, so
// writers may run between them and the figures need not describe one instant.
struct StatisticsSources {
  std::function<std::uint64_t()> point_count;  // the configuration's point count
  const LogPayloadStorage* payloads = nullptr;
  // Point ids the vector index maps, summed over its shards.
  std::function<std::uint64_t()> vector_index_entries;
  // Documents of the full-text index; none when the collection has no text index.
  std::function<std::uint64_t()> text_index_documents;
  WallClock wall_clock = system_wall_clock();
};

// Reads only. Payloads that are missing or unreadable are skipped but use up their place in a
// sample.
HelvoResult<CollectionStats> compute_collection_stats(const StatisticsSources& sources);

// Every point id once, ascending: the vector store's ids, then those of the payload store (so
// points with only a payload are included). Each store is read under its own lock in turn.
std::vector<std::uint64_t> sorted_point_ids(const VectorStorage& vectors,
                                            const LogPayloadStorage& payloads);

}  // namespace helvodb
