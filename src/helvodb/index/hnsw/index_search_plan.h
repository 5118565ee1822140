#pragma once
// The index's one search entry for a collection: a query, k and the plan of how to walk the
// graph (the index's own Balanced search, a quality, a candidate width, exact reranking, or a
// walk inside the ids a filter allows). The collection's caller chooses; this only runs it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "helvodb/core/error.h"
#include "helvodb/core/options.h"
#include "helvodb/index/hnsw/hnsw_index.h"
#include "helvodb/storage/bitmap.h"

namespace helvodb {

struct IndexSearchPlan {
  enum class Walk : std::uint8_t {
    Balanced,           // the index's own search at Balanced width; never fails
    Quality,            // `quality`'s width (Perfect: exact over the stored rows)
    Width,              // the candidate list `ef` wide
    Rerank,             // `rerank` candidates at `quality`, rescored exactly, best k
    AllowedCandidates,  // graph candidates at width max(`ef`, k), those `allowed` refuses dropped
    AllowedExact,       // every id `allowed` admits scored exactly
    AllowedGraph,       // the graph walk restricted to `allowed`, at `quality`
  };
  Walk walk = Walk::Balanced;
  SearchQuality quality = quality::Balanced{};
  std::size_t ef = 0;
  std::size_t rerank = 0;
  const Bitmap* allowed = nullptr;  // the Allowed walks; null admits nothing
};

// At most k hits, best first for the index's metric.
HelvoResult<std::vector<ScoredPoint>> search_index(const HnswIndex& index,
                                                   std::span<const float> query, std::size_t k,
                                                   const IndexSearchPlan& plan);

}  // namespace helvodb
